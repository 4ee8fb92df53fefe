// Maps moments on the monotonic clock to output frames, so a click can be
// placed at the frame that sounds at the moment its tick asks for.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

namespace kw::audio {

class FrameClock {
public:
    using Clock = std::chrono::steady_clock;

    // How many recent buffers the fit looks at: enough to average out
    // scheduling jitter and bursts, few enough to follow a device clock that
    // drifts (docs/TIMING.md says why this many).
    static constexpr std::size_t window = 256;

    // From the audio thread, at the start of each buffer: `firstFrame` is the
    // index of the buffer's first frame, `mixedAt` the moment it is mixed (as
    // the output times it: by the device's playback position where it has
    // one).
    // Never blocks: a sample that meets a reader holding the history is
    // dropped.
    void record(std::int64_t firstFrame, Clock::time_point mixedAt) noexcept;

    // The output frame the mixer produces at moment `t`, or nothing before the
    // first recorded buffer (or since the last reset).
    std::optional<std::int64_t> frameAt(Clock::time_point t) const;

    // Forgets the history; lock-free, so the audio thread may call it when the
    // output changes devices.
    void reset() noexcept;

private:
    struct Sample {
        std::int64_t frame;
        std::int64_t nanos; // mixedAt since the clock's epoch
    };

    mutable std::mutex mutex_;
    std::array<Sample, window> samples_{};
    std::size_t count_ = 0; // valid samples, at most `window`
    std::size_t next_ = 0;  // where the next sample goes
    std::uint64_t seenEpoch_ = 0;
    std::atomic<std::uint64_t> epoch_{0};
};

} // namespace kw::audio
