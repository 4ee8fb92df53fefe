#include "audio/output/device_timeline.hpp"

#include "audio/format.hpp"

#include <algorithm>

namespace kw::audio {

namespace {

using Clock = DeviceTimeline::Clock;

std::int64_t toNanos(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

Clock::time_point fromNanos(std::int64_t nanos) {
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(nanos)));
}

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
    line_.reset();
    offRun_ = 0;
}

std::optional<Clock::time_point> DeviceTimeline::medianLine() const {
    if (count_ == 0) {
        return std::nullopt;
    }
    std::array<std::int64_t, window> sorted = reports_;
    const auto end = sorted.begin() + static_cast<std::ptrdiff_t>(count_);
    const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(count_ / 2);
    std::nth_element(sorted.begin(), middle, end);
    return fromNanos(*middle);
}

void DeviceTimeline::keep(std::int64_t report) {
    if (count_ == window) {
        std::move(reports_.begin() + 1, reports_.end(), reports_.begin());
        --count_;
    }
    reports_[count_++] = report;
    line_ = medianLine();
}

DeviceTimeline::Timed DeviceTimeline::buffer(Clock::time_point now, UntilHeard untilHeard,
                                             std::int64_t frames) {
    const std::int64_t position = position_;
    position_ += frames;
    Timed timed;
    if (untilHeard && untilHeard->count() >= 0 && *untilHeard <= longestDelay) {
        // When the device's first frame was heard, by this report.
        const std::int64_t report =
            toNanos(now) + untilHeard->count() - framesToDuration(position).count();
        if (!line_ || !offBy(report, toNanos(*line_))) {
            offRun_ = 0;
            keep(report);
        } else if (offRun_ > 0 && !offBy(report, offFirst_)) {
            // Off the line again, where the last one went: the sound has
            // stepped, and the line starts anew from these reports.
            const std::int64_t first = offFirst_;
            restartLine();
            keep(first);
            keep(report);
            timed.restartFit = true;
        } else {
            offRun_ = 1;
            offFirst_ = report;
        }
        // A line that follows buffers timed by their requests is another
        // timeline than theirs.
        timed.restartFit = timed.restartFit || timedByRequest_;
    }
    if (line_) {
        timed.at = *line_ + framesToDuration(position);
        timed.reach = timed.at + framesToDuration(frames) - now;
        timedByRequest_ = false;
    } else {
        // Nothing known of when it is heard: the request is all there is.
        timed.at = now;
        timedByRequest_ = true;
    }
    return timed;
}

} // namespace kw::audio
