// The mixer: adds the sound of every source in the mix into one output
// buffer, counts the frames it has produced and keeps the frame clock that a
// sound placed by its moment is resolved to a frame by. Whoever drives the
// output calls mix().
#pragma once

#include "audio/output/frame_clock.hpp"
#include "platform/atomic_wait.hpp"
#include "util/error.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace kw::audio {

// Frames per buffer, the most one mix makes: a sound server that asks for
// more gets it in several (the PulseAudio stream keeps two of them queued),
// and smaller ones underran through PulseAudio.
inline constexpr int defaultBufferFrames = 2048;

// What the mixer needs of a sound in the mix.
class MixSource {
public:
    struct MixResult {
        bool wantsRefill = false; // the read-ahead runs low
        bool ended = false;       // the last frame of the sound was taken
        // The sound waits for another one in this mix to end: the mixer asks
        // again once the others have been mixed.
        bool blocked = false;
    };

    // From the audio thread: adds this sound for the frames starting at
    // output frame `firstFrame` into `mix` (interleaved stereo). Never
    // blocks, never allocates.
    virtual MixResult mixInto(std::span<std::int32_t> mix, std::int64_t firstFrame) noexcept = 0;
    // From the audio thread, before the first mix of another driver: what
    // was mixed before went elsewhere (the silent output, or a device that
    // stopped), so a sound under way cannot be heard whole any more. True
    // when the sound gives up its rest and has ended.
    virtual bool timelineChanged(std::int64_t firstFrame) noexcept = 0;
    // From the audio thread, after a mix that ended the sound has counted its
    // frames.
    virtual void finishSound() noexcept = 0;
    // From the refill thread: tops up the read-ahead if it asked to.
    virtual void refillFromOutput() = 0;

protected:
    ~MixSource() = default;
};

class Mixer {
public:
    // Sources that can be in the mix at once.
    static constexpr std::size_t maxSources = 8;
    static constexpr int fullVolume = 100;

    // `volumePercent` (0 to 100) scales the whole mix linearly.
    explicit Mixer(int bufferFrames, int volumePercent = fullVolume);
    Mixer(const Mixer&) = delete;
    Mixer& operator=(const Mixer&) = delete;

    FrameClock& clock() noexcept { return clock_; }
    const FrameClock& clock() const noexcept { return clock_; }
    int bufferFrames() const noexcept { return bufferFrames_; }
    // Frames mixed so far: the index of the next frame the mixer produces.
    std::int64_t frameCount() const noexcept { return frames_.load(std::memory_order_acquire); }

    // Membership of the mix. After removeSource returns the mixer no longer
    // touches the source.
    Status addSource(MixSource& source);
    void removeSource(MixSource& source);
    // Returns once no mix that was under way at the call is still running:
    // a source that stopped taking part before the call is then no longer
    // read by the mixer.
    void waitForMixToPass() const noexcept;

    // The one mixing function, whoever drives it: silence plus every source,
    // scaled by the volume, saturated to 16 bits. `producer` names the
    // driver; a change of driver resets the frame clock and tells every
    // source (the timeline changes). Callers must not run it concurrently.
    // Never blocks, never allocates.
    // With `holdStarts`, no sound placed by a moment begins in this buffer:
    // its timing is in doubt.
    void mix(std::span<std::int16_t> out, FrameClock::Clock::time_point now, int producer,
             bool holdStarts = false) noexcept;
    // From the audio thread, inside a mix: whether it holds back new sounds.
    bool startsHeld() const noexcept { return startsHeld_; }

    // Tops up every source whose read-ahead runs low.
    void refillSources();
    // Refill requests so far; waitForRefillRequest(seen) blocks until a mix
    // (or wakeRefill) has asked again since `seen` was read.
    std::uint32_t refillRequests() const noexcept {
        return refillSeq_.load(std::memory_order_acquire);
    }
    void waitForRefillRequest(std::uint32_t seen) const noexcept {
        platform::waitWhileEqual(refillSeq_, seen);
    }
    void wakeRefill() noexcept;

private:
    void store(std::span<const std::int32_t> acc, std::int16_t* dest) const noexcept;
    // Sources that ended in the mix under way, each once, to be told at its end.
    struct Ended {
        std::array<MixSource*, maxSources> sources{};
        std::size_t count = 0;
        void add(MixSource* source) noexcept;
    };

    const int bufferFrames_;
    const int volumePercent_; // 0..100; at 100 the scaling is skipped
    FrameClock clock_;
    std::atomic<std::int64_t> frames_{0};
    std::array<std::atomic<MixSource*>, maxSources> sources_{};
    std::vector<std::int32_t> accumulator_;
    int lastProducer_ = -1;
    bool startsHeld_ = false; // the mixing thread's, for the mix under way
    // Odd while a mix runs.
    mutable std::atomic<std::uint32_t> mixSeq_{0};
    std::atomic<std::uint32_t> refillSeq_{0};
    // Held while changing membership or refilling, never by the mixer.
    std::mutex membershipMutex_;
};

} // namespace kw::audio
