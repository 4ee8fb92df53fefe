#include "audio/output/frame_clock.hpp"

#include "audio/format.hpp"
#include "util/steady_time.hpp"

#include <cmath>

namespace kw::audio {

namespace {

// Below this many samples a fitted slope is mostly jitter: keep the nominal
// rate and fit only the offset.
constexpr std::size_t minSamplesForSlope = 16;

// A fitted slope further than this from nominal means the history is
// degenerate (e.g. one burst of buffers at a single moment), not a real clock.
constexpr double maxSlopeDeviation = 0.05;

} // namespace

void FrameClock::record(std::int64_t firstFrame, Clock::time_point heardAt) noexcept {
    samples_[next_] = TimedFrame{firstFrame, toNanos(heardAt)};
    next_ = (next_ + 1) % window;
    if (count_ < window) {
        ++count_;
    }
    fitAndPublish();
}

void FrameClock::reset() noexcept {
    count_ = 0;
    next_ = 0;
    sequence_.fetch_add(1, std::memory_order_acq_rel);
    known_.store(false, std::memory_order_relaxed);
    sequence_.fetch_add(1, std::memory_order_release);
}

// The least-squares line through the history, everything relative to the
// newest sample: absolute nanoseconds since boot do not survive the squares of
// a fit in a double.
void FrameClock::fitAndPublish() noexcept {
    const TimedFrame& ref = samples_[(next_ + window - 1) % window];
    const std::span<const TimedFrame> points(samples_.data(), count_);
    const Offset mean = meanFrom(points, ref);
    const double meanX = mean.frames;
    const double meanY = mean.nanos;
    double slope = nanosPerFrame;
    if (count_ >= minSamplesForSlope) {
        const std::optional<double> fitted = leastSquaresSlope(points, ref, mean);
        if (fitted && std::abs(*fitted / nanosPerFrame - 1.0) <= maxSlopeDeviation) {
            slope = *fitted;
        }
    }
    // The line through the means, published as the moment of the newest
    // sample's frame.
    const double atRef = meanY - slope * meanX;
    sequence_.fetch_add(1, std::memory_order_acq_rel);
    lineFrame_.store(ref.frame, std::memory_order_relaxed);
    lineNanos_.store(ref.nanos + std::llround(atRef), std::memory_order_relaxed);
    nanosPerFrame_.store(slope, std::memory_order_relaxed);
    known_.store(true, std::memory_order_relaxed);
    sequence_.fetch_add(1, std::memory_order_release);
}

std::optional<std::int64_t> FrameClock::frameAt(Clock::time_point t) const noexcept {
    std::int64_t frame = 0;
    std::int64_t nanos = 0;
    double slope = 0;
    bool known = false;
    // A line being written (a few stores, on the mixing thread) is read
    // again once it is whole.
    for (;;) {
        const std::uint32_t before = sequence_.load(std::memory_order_acquire);
        if (before % 2 != 0) {
            continue;
        }
        known = known_.load(std::memory_order_relaxed);
        frame = lineFrame_.load(std::memory_order_relaxed);
        nanos = lineNanos_.load(std::memory_order_relaxed);
        slope = nanosPerFrame_.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (sequence_.load(std::memory_order_relaxed) == before) {
            break;
        }
    }
    if (!known) {
        return std::nullopt;
    }
    return frame + std::llround(static_cast<double>(toNanos(t) - nanos) / slope);
}

} // namespace kw::audio
