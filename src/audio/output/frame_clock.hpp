// Maps moments on the monotonic clock to output frames: the frame that is
// heard at a moment, so that a click is placed to be heard at its moment.
#pragma once

#include "audio/output/line_fit.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace kw::audio {

// The mixing thread records when each buffer's first frame is heard (as the
// output times it: by the device's playback position where it has one) and
// fits a line through the latest buffers; any thread reads the line, without
// a lock, so that the mixer may place a sound by it as it mixes.
class FrameClock {
public:
    using Clock = std::chrono::steady_clock;

    // How many recent buffers the fit looks at: long enough to average out
    // scheduling jitter and bursts, short enough to follow a device clock
    // that drifts (docs/TIMING.md).
    static constexpr std::size_t window = 256;

    // From the mixing thread only, at the start of each buffer: `firstFrame`
    // is the index of the buffer's first frame, `heardAt` when it is heard.
    // Never blocks, never allocates.
    void record(std::int64_t firstFrame, Clock::time_point heardAt) noexcept;

    // The output frame heard at moment `t`, or nothing before the first
    // recorded buffer (or since the last reset). Any thread; never blocks.
    std::optional<std::int64_t> frameAt(Clock::time_point t) const noexcept;

    // Forgets the history: the timeline changed. From the mixing thread only.
    void reset() noexcept;

private:
    void fitAndPublish() noexcept;

    // The mixing thread's own.
    std::array<TimedFrame, window> samples_{};
    std::size_t count_ = 0; // valid samples, at most `window`
    std::size_t next_ = 0;  // where the next sample goes

    // The published line: frame = lineFrame_ + (t - lineNanos_) / nanosPerFrame_,
    // read under a sequence count that is odd while it is written.
    mutable std::atomic<std::uint32_t> sequence_{0};
    std::atomic<bool> known_{false};
    std::atomic<std::int64_t> lineFrame_{0};
    std::atomic<std::int64_t> lineNanos_{0};
    std::atomic<double> nanosPerFrame_{0};
};

} // namespace kw::audio
