// When each of a device's buffers is heard: the moment the audio output
// times the mix by. A pure function of what the device tells, buffer by
// buffer, so its rules are tested without a device or a clock.
//
// A device that can tell its playback position says, for each buffer, how
// long until its first frame is heard. Its buffers run back to back at the
// output rate, so every report names the same line: the moment the device's
// first frame was heard, plus the frames since. The line is the median of
// the latest reports, so that no single report moves it (one taken late on a
// loaded machine, one made while the device settles); a report that cannot
// be true (the sound heard before it is made, or later than any device
// buffers) is left out. When the reports move off the line and stay there,
// the sound has stepped (a sound server that skipped sound, played silence
// for a late stream, or whose delay grew), and the line follows at once.
#pragma once

#include "audio/devices/audio_device.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace kw::audio {

class DeviceTimeline {
public:
    using Clock = std::chrono::steady_clock;

    // Reports this far off the line are off it.
    static constexpr std::chrono::milliseconds step{2};
    // Two reports in a row off the line, and within `step` of each other,
    // move it there: one late report is no step.
    // How many of the latest reports the line is the median of.
    static constexpr std::size_t window = 9;
    // No device buffers this much sound: a longer delay is a wrong report.
    static constexpr std::chrono::seconds longestDelay{4};

    struct Timed {
        Clock::time_point at;    // when the buffer's first frame is heard
        bool restartFit = false; // the line changed: fit it afresh
        std::chrono::nanoseconds reach{
            0}; // from the request to the end of the buffer heard; 0: unknown
    };

    // A new opening of the device: nothing of the last one counts.
    void open();
    // Every buffer the device asks for, mixed or not, in order: asked for at
    // `now`, its first frame heard `untilHeard` later where the device can
    // tell, `frames` long.
    Timed buffer(Clock::time_point now, UntilHeard untilHeard, std::int64_t frames);

private:
    void restartLine();
    void keep(std::int64_t report);
    std::optional<Clock::time_point> medianLine() const;

    // Frames the device has asked for since its opening.
    std::int64_t position_ = 0;
    // The latest reports, each as the moment the device's first frame was
    // heard (nanoseconds since the clock's epoch), oldest first.
    std::array<std::int64_t, window> reports_{};
    std::size_t count_ = 0;
    std::optional<Clock::time_point> line_;
    // Reports in a row off the line (0 or 1: the second moves it), and the
    // first of them.
    std::size_t offRun_ = 0;
    std::int64_t offFirst_ = 0;
    // The last buffer without a line was timed by its request: a line that
    // then comes starts the fit afresh.
    bool timedByRequest_ = false;
};

} // namespace kw::audio
