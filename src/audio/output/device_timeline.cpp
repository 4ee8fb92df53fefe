#include "audio/output/device_timeline.hpp"

#include "audio/format.hpp"
#include "util/steady_time.hpp"

#include <algorithm>
#include <cmath>

namespace kw::audio {

namespace {

using Clock = DeviceTimeline::Clock;

// Sound cards run within some tens of parts per million of the system's
// clock; a rate that says more is following the wander of a device's own
// estimate, and is held to this.
constexpr double maxRateDeviation = 200e-6;
// The reports of a line's first second are its anchor; the rate is taken
// from there to the mean of the latest reports once that lies a second
// further on, and grows surer the longer the line runs: a wander of the
// estimate that comes and goes over tens of seconds tilts it less and less,
// and a device whose clock runs off the system's is followed from the start.
constexpr std::int64_t anchorSpan = outputRate;
constexpr std::int64_t slopeSpan = outputRate;

bool offBy(std::int64_t a, std::int64_t b) {
    const std::int64_t limit = std::chrono::nanoseconds(DeviceTimeline::step).count();
    return a - b > limit || b - a > limit;
}

} // namespace

void DeviceTimeline::open() {
    position_ = 0;
    timedByRequest_ = false;
    restartLine();
}

void DeviceTimeline::restartLine() {
    count_ = 0;
    next_ = 0;
    fitted_ = false;
    offFirst_.reset();
    anchor_ = Anchor{};
}

std::optional<std::int64_t> DeviceTimeline::lineAt(std::int64_t position) const {
    if (!fitted_) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(
        std::llround(fitHeard_ + fitSlope_ * static_cast<double>(position - fitPosition_)));
}

// Keeps a report on the line and fits the line again, counted from the
// newest report so that the sums keep their precision: the median moment of
// the first few at the nominal rate; then the mean of the latest, at the rate
// from the anchor to them once they are far enough apart, the nominal rate
// until then.
void DeviceTimeline::keep(Report report) {
    if (anchor_.count == 0) {
        anchor_.first = report;
    }
    if (report.frame - anchor_.first.frame < anchorSpan) {
        anchor_.sumPosition += static_cast<double>(report.frame - anchor_.first.frame);
        anchor_.sumHeard += static_cast<double>(report.nanos - anchor_.first.nanos);
        ++anchor_.count;
    }
    reports_[next_] = report;
    next_ = (next_ + 1) % window;
    count_ = std::min(count_ + 1, window);
    fitPosition_ = report.frame;
    fitted_ = true;
    if (count_ < fitFrom) {
        std::array<double, fitFrom> at{};
        for (std::size_t i = 0; i < count_; ++i) {
            const Report& r = reports_[i];
            at[i] = static_cast<double>(r.nanos - report.nanos) -
                    nanosPerFrame * static_cast<double>(r.frame - report.frame);
        }
        const auto middle = at.begin() + static_cast<std::ptrdiff_t>(count_ / 2);
        std::nth_element(at.begin(), middle, at.begin() + static_cast<std::ptrdiff_t>(count_));
        fitHeard_ = static_cast<double>(report.nanos) + *middle;
        fitSlope_ = nanosPerFrame;
        return;
    }
    const Offset mean = meanFrom(std::span<const Report>(reports_.data(), count_), report);
    const double meanX = mean.frames;
    const double meanY = mean.nanos;
    double slope = nanosPerFrame;
    // The anchor's mean, counted from the newest report as the others are.
    const double anchorX = anchor_.sumPosition / static_cast<double>(anchor_.count) +
                           static_cast<double>(anchor_.first.frame - report.frame);
    const double anchorY = anchor_.sumHeard / static_cast<double>(anchor_.count) +
                           static_cast<double>(anchor_.first.nanos - report.nanos);
    if (meanX - anchorX >= static_cast<double>(slopeSpan)) {
        slope = std::clamp((meanY - anchorY) / (meanX - anchorX),
                           nanosPerFrame * (1 - maxRateDeviation),
                           nanosPerFrame * (1 + maxRateDeviation));
    }
    // The line at the newest report's position.
    fitHeard_ = static_cast<double>(report.nanos) + meanY - slope * meanX;
    fitSlope_ = slope;
}

DeviceTimeline::Timed DeviceTimeline::buffer(Clock::time_point now, HeardAt heardAt,
                                             std::int64_t frames) {
    const std::int64_t position = position_;
    position_ += frames;
    Timed timed;
    if (heardAt && *heardAt >= now && *heardAt - now <= longestDelay) {
        const Report report{position, toNanos(*heardAt)};
        const std::optional<std::int64_t> expected = lineAt(position);
        if (!expected || !offBy(report.nanos, *expected)) {
            offFirst_.reset();
            keep(report);
        } else if (offFirst_ &&
                   !offBy(report.nanos - offFirst_->nanos,
                          std::llround(nanosPerFrame *
                                       static_cast<double>(position - offFirst_->frame)))) {
            // Off the line again, where the last one went: the sound has
            // stepped, and the line starts anew from these reports.
            const Report first = *offFirst_;
            restartLine();
            keep(first);
            keep(report);
            timed.restartFit = true;
        } else {
            offFirst_ = report;
            timed.doubtful = true;
        }
        // A line that follows buffers timed by their requests is another
        // timeline than theirs.
        timed.restartFit = timed.restartFit || timedByRequest_;
    }
    if (const std::optional<std::int64_t> heard = lineAt(position)) {
        timed.at = fromNanos(*heard);
        timed.reach = std::chrono::nanoseconds(*heard - toNanos(now)) + framesToDuration(frames);
        timedByRequest_ = false;
    } else {
        // Nothing known of when it is heard: the request is all there is.
        timed.at = now;
        timedByRequest_ = true;
    }
    return timed;
}

} // namespace kw::audio
