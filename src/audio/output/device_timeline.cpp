#include "audio/output/device_timeline.hpp"

#include "audio/format.hpp"

#include <algorithm>

namespace kw::audio {

namespace {

bool offBy(DeviceTimeline::Clock::time_point a, DeviceTimeline::Clock::time_point b) {
    return a - b > DeviceTimeline::step || b - a > DeviceTimeline::step;
}

} // namespace

void DeviceTimeline::open() {
    longestUntilHeard_ = -1;
    heardOffset_ = -1;
    lastTimed_.reset();
    movedTo_.reset();
}

void DeviceTimeline::settle(UntilHeard untilHeard, bool stalled) {
    if (stalled) {
        longestUntilHeard_ = -1;
    }
    if (untilHeard) {
        longestUntilHeard_ = std::max(longestUntilHeard_, untilHeard->count());
    }
}

void DeviceTimeline::takeOver() {
    // The silent output mixed since this device's last buffer, if any: the
    // line of its moments starts anew.
    lastTimed_.reset();
    movedTo_.reset();
    // The longest delay seen while settling, so that the mix is never timed
    // later than its request by a delay that grows. Frozen once per opening:
    // a click is heard this long after the moment it is placed for, so taking
    // it again after a stall would move every later click by the difference.
    if (heardOffset_ < 0) {
        heardOffset_ = longestUntilHeard_;
    }
}

DeviceTimeline::Timed DeviceTimeline::buffer(Clock::time_point now, UntilHeard untilHeard,
                                             std::int64_t frames) {
    bool fresh = false;
    if (untilHeard && heardOffset_ < 0) {
        // The device came to know its position only after it took over: from
        // here the mix follows it, and the fit starts afresh rather than
        // mixing two timelines.
        heardOffset_ = untilHeard->count();
        fresh = true;
    }
    Clock::time_point timed = now;
    if (untilHeard) {
        timed = now + std::chrono::nanoseconds(untilHeard->count() - heardOffset_);
        if (!fresh && lastTimed_) {
            const Clock::time_point onTheLine = *lastTimed_ + framesToDuration(lastFrames_);
            if (!offBy(timed, onTheLine)) {
                movedTo_.reset();
            } else if (movedTo_ && !offBy(timed, *movedTo_ + framesToDuration(lastFrames_))) {
                fresh = true; // the second buffer on the new line
                movedTo_.reset();
            } else {
                movedTo_ = timed;
                timed = onTheLine;
            }
        }
    } else if (heardOffset_ >= 0 && lastTimed_) {
        // A buffer without a position in a run that had one follows the last
        // without a gap.
        timed = *lastTimed_ + framesToDuration(lastFrames_);
    }
    lastTimed_ = timed;
    lastFrames_ = frames;
    return {timed, fresh};
}

} // namespace kw::audio
