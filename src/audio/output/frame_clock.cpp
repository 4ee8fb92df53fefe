#include "audio/output/frame_clock.hpp"

#include "audio/format.hpp"

#include <cmath>

namespace kw::audio {

namespace {

constexpr double nominalNanosPerFrame = 1e9 / outputRate;

// Below this many samples a fitted slope is mostly jitter: keep the nominal
// rate and fit only the offset.
constexpr std::size_t minSamplesForSlope = 16;

// A fitted slope further than this from nominal means the history is
// degenerate (e.g. one burst of buffers at a single moment), not a real clock.
constexpr double maxSlopeDeviation = 0.05;

std::int64_t toNanos(FrameClock::Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

} // namespace

void FrameClock::record(std::int64_t firstFrame, Clock::time_point mixedAt) noexcept {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
        return;
    }
    const std::uint64_t epoch = epoch_.load(std::memory_order_acquire);
    if (epoch != seenEpoch_) {
        count_ = 0;
        next_ = 0;
        seenEpoch_ = epoch;
    }
    samples_[next_] = Sample{firstFrame, toNanos(mixedAt)};
    next_ = (next_ + 1) % window;
    if (count_ < window) {
        ++count_;
    }
}

std::optional<std::int64_t> FrameClock::frameAt(Clock::time_point t) const {
    std::lock_guard lock(mutex_);
    if (count_ == 0 || seenEpoch_ != epoch_.load(std::memory_order_acquire)) {
        return std::nullopt;
    }
    // Everything relative to the newest sample: absolute nanoseconds since
    // boot do not survive the squares of a least-squares fit in a double.
    const Sample& ref = samples_[(next_ + window - 1) % window];
    double sumX = 0;
    double sumY = 0;
    for (std::size_t i = 0; i < count_; ++i) {
        sumX += static_cast<double>(samples_[i].frame - ref.frame);
        sumY += static_cast<double>(samples_[i].nanos - ref.nanos);
    }
    const double n = static_cast<double>(count_);
    const double meanX = sumX / n;
    const double meanY = sumY / n;

    double slope = nominalNanosPerFrame;
    if (count_ >= minSamplesForSlope) {
        double sxx = 0;
        double sxy = 0;
        for (std::size_t i = 0; i < count_; ++i) {
            const double dx = static_cast<double>(samples_[i].frame - ref.frame) - meanX;
            const double dy = static_cast<double>(samples_[i].nanos - ref.nanos) - meanY;
            sxx += dx * dx;
            sxy += dx * dy;
        }
        if (sxx > 0) {
            const double fitted = sxy / sxx;
            if (std::abs(fitted / nominalNanosPerFrame - 1.0) <= maxSlopeDeviation) {
                slope = fitted;
            }
        }
    }
    // time = meanY + slope * (frame - meanX), solved for frame.
    const double y = static_cast<double>(toNanos(t) - ref.nanos);
    const double x = meanX + (y - meanY) / slope;
    return ref.frame + std::llround(x);
}

void FrameClock::reset() noexcept {
    epoch_.fetch_add(1, std::memory_order_acq_rel);
}

} // namespace kw::audio
