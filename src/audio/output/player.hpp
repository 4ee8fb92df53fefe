// The click player: plays one PcmSource into the output's mix.
#pragma once

#include "audio/format.hpp"
#include "audio/output/mixer.hpp"
#include "audio/pcm_source.hpp"
#include "util/error.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace kw::audio {

// The mixer reaches the player only through MixSource, which the player
// keeps to itself.
class Player : private MixSource {
public:
    // Frames read ahead of the mixer: the mixer only ever takes sound from
    // memory, the source is read on other threads.
    static constexpr std::size_t readAheadFrames = 8192;

    // `mixer` and `source` must outlive the player.
    Player(Mixer& mixer, PcmSource& source);
    ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    // Starts the sound at the next frame the mixer produces. Nothing if
    // playing or closed.
    void play();
    // Starts the sound at output frame `startFrame`, or at once if the mixer
    // is already past it. Nothing if playing or closed. Until the mixer
    // reaches that frame the sound can be withdrawn.
    void playAt(std::int64_t startFrame);
    // Starts the sound to be heard at moment `heardAt`, by the output's frame
    // clock as it stands when the mixer reaches it: a timeline that changes
    // meanwhile (a device whose delay grew) moves the start with it. Never
    // before the end of the sound before (its own, or its partner's). A sound
    // that would start more than `lateBy` after its moment (the moment had
    // passed when the mixer came to it: a device that stalled, a mix that
    // came late) is not played at all: it counts as dropped late and the
    // player is paused as if it had played. Without a timeline yet it starts
    // at once. Nothing if playing or closed; until it begins, the sound can
    // be withdrawn.
    void playHeardAt(FrameClock::Clock::time_point heardAt,
                     std::chrono::nanoseconds lateBy = std::chrono::nanoseconds::max());
    // Makes this player and `other` take turns: neither begins a sound while
    // the other's sounds, nor before a sound of the other's placed for an
    // earlier moment, so two players over the same click can each hold the
    // next click placed while the other plays, and clicks never overlap.
    // Both must be in the same mix; call before either plays.
    void takeTurnsWith(Player& other);
    // Sounds not played because they would have started too late.
    std::uint64_t droppedLate() const noexcept { return droppedLate_.load(); }
    // Takes back a sound placed by playAt or playHeardAt that the mixer has
    // not begun: the player is paused as if it had played to the end. True
    // when it did; false when the sound has begun (it plays on), or none was
    // placed.
    bool withdraw();
    // True from a play that found sound until the mixer has taken its last
    // frame (or the sound was withdrawn). Any thread.
    bool isPlaying() const noexcept;
    // Blocks until not playing (end of the sound, or closed).
    void waitUntilDone() const;
    // The output frame right after the last one of the sound that ended
    // last, and how many frames it had from its first; nothing before a
    // sound has ended.
    struct Ended {
        std::int64_t endFrame;
        std::int64_t frames;
    };
    std::optional<Ended> lastEnded() const noexcept;
    // Back to the start of the sound; if it was playing it plays again from
    // the start. The source's new position or its error.
    Result<std::int64_t> rewind();
    // Leaves the mix for good; the first read error met while playing, if any.
    Status close();

private:
    // scheduled: placed, its first frame not yet mixed.
    enum State : int { paused, scheduled, playing, restarting, closed };

    // From the audio thread: adds this player's sound for the frames
    // starting at output frame `firstFrame` into `mix`.
    MixResult mixInto(std::span<std::int32_t> mix, std::int64_t firstFrame) noexcept override;
    // From the audio thread, after a mix that ended the sound has counted its
    // frames: the player stops playing and its waiters wake (to a frame count
    // that already includes the whole sound).
    void finishSound() noexcept override;
    // From the audio thread: a sound under way gives up its rest, which
    // would be heard without its beginning.
    bool timelineChanged(std::int64_t firstFrame) noexcept override;
    // From the audio thread: whether this player's sound must come first.
    bool holdsBack(const Player& later) const noexcept;
    // From the output's refill thread: tops up the read-ahead if it asked to.
    // Skips (and is asked again on the next buffer) if another thread holds
    // the player.
    void refillFromOutput() override;

    void startLocked(std::int64_t startFrame, std::optional<std::int64_t> heardAtNanos = {});
    void fillLocked();
    void closeLocked(bool leaveMix);
    void emptyReadAheadLocked();
    void setState(State state) noexcept;
    std::size_t bufferedBytes() const noexcept;

    Mixer& mixer_;
    PcmSource& source_;
    std::mutex mutex_; // held by every operation, never by the audio thread

    // Shared with the audio thread.
    std::atomic<int> state_{paused};
    std::atomic<bool> end_{false}; // the source reported its end
    std::atomic<std::int64_t> startFrame_{0};
    // When set, the sound starts at the frame heard then (nanoseconds of the
    // steady clock), resolved as the mixer reaches it.
    std::atomic<bool> startByMoment_{false};
    std::atomic<std::int64_t> startMoment_{0};
    std::atomic<std::int64_t> lateByNanos_{0};
    std::atomic<std::uint64_t> droppedLate_{0};
    Player* partner_ = nullptr;
    // The audio thread's (atomic only for the partner's reads, on that same
    // thread): a sound has begun and its last frame is still to come; the
    // sound under way gave up its rest; where it began.
    std::atomic<bool> sounding_{false};
    std::atomic<bool> abandoned_{false};
    std::int64_t begunAt_ = 0;
    std::atomic<std::int64_t> endedAt_{-1};
    std::atomic<std::int64_t> endedFrames_{0};
    // Single-producer (holder of mutex_) / single-consumer (audio thread)
    // ring of bytes; head_ and tail_ only grow.
    std::vector<std::byte> ring_;
    std::atomic<std::uint64_t> head_{0};
    std::atomic<std::uint64_t> tail_{0};
    // Where in the ring the sound under way begins.
    std::atomic<std::uint64_t> soundStart_{0};

    // Under mutex_.
    std::optional<Error> error_;
    bool joined_ = false;
};

} // namespace kw::audio
