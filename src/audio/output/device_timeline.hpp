// When each of a device's buffers is heard, as the audio output times the
// mix by it: a pure function of what the device tells, buffer by buffer, so
// its rules are tested without a device or a clock.
#pragma once

#include "audio/devices/audio_device.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

namespace kw::audio {

class DeviceTimeline {
public:
    using Clock = std::chrono::steady_clock;

    // A device's timeline that moves by more than this from one buffer to the
    // next, and stays there for the buffer after, has stepped (the sound
    // server skipped or inserted sound), and the fit of the old line would
    // place clicks off the new one for seconds. A single buffer off the line
    // (a report taken late under load) is timed on the line instead.
    // docs/TIMING.md says why this value.
    static constexpr std::chrono::milliseconds step{2};

    struct Timed {
        Clock::time_point at; // the moment the mix is timed by
        bool restartFit;      // the timeline changed: fit it afresh
    };

    // A new opening of the device: nothing of the last one counts.
    void open();
    // A buffer while the device settles, before it takes the mix over.
    // `steadySince` changed since the last one (a stall) starts the
    // settling afresh.
    void settle(UntilHeard untilHeard, bool stalled);
    // The device takes the mix over (again): from its opening on, the mix is
    // timed by the moment of hearing less the longest delay seen while it
    // settled, frozen once per opening; the line of moments starts anew.
    void takeOver();
    // A buffer the device mixes: asked for at `now`, whose first frame is
    // heard `untilHeard` later where the device can tell, `frames` long.
    Timed buffer(Clock::time_point now, UntilHeard untilHeard, std::int64_t frames);

private:
    // The longest delay to the ear seen since the buffers came steadily, and
    // the one frozen when the device first took the mix over (-1: none).
    std::int64_t longestUntilHeard_ = -1;
    std::int64_t heardOffset_ = -1;
    // The moment the last buffer was timed by, and its length.
    std::optional<Clock::time_point> lastTimed_;
    std::int64_t lastFrames_ = 0;
    // Where the timeline went when the last buffer moved off the line,
    // until the next buffer says whether it stays there.
    std::optional<Clock::time_point> movedTo_;
};

} // namespace kw::audio
