// When each of a device's buffers is heard: the moment the audio output
// times the mix by. A pure function of what the device tells, buffer by
// buffer, so its rules are tested without a device or a clock.
//
// A device that can tell its playback position says, for each buffer, how
// long until its first frame is heard. Its buffers run back to back at the
// device's rate, so every report names a point on one line: the frames the
// device has asked for against the moments they are heard. The line runs
// through the mean of the latest seconds of reports (before there are
// enough, through their median), so that no single report moves it; its
// rate is the one from the line's first second to its latest, so that the
// wander of a device's own estimate (ALSA's PulseAudio plugin smooths its
// latency, swinging by a millisecond or two over tens of seconds) does not
// tilt it, while a device whose clock runs off the system's is followed. A
// report that cannot be true (the sound heard before it is made, or later
// than any device buffers) is left out, as is one off the line by more than
// a step. When the reports move off the line and stay there, the sound has
// stepped (a sound server that skipped sound, played silence for a late
// stream, or whose delay grew), and the line starts afresh there at once.
#pragma once

#include "audio/devices/audio_device.hpp"
#include "audio/output/line_fit.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace kw::audio {

class DeviceTimeline {
public:
    using Clock = std::chrono::steady_clock;

    // Reports this far off the line are off it. Two reports in a row off the
    // line, and within `step` of each other, move it there: one late report
    // is no step.
    static constexpr std::chrono::milliseconds step{2};
    // How many of the latest reports the line is fitted to: some seconds of
    // them at any buffer size a device asks for.
    static constexpr std::size_t window = 512;
    // Below this many the line is the median of them, at the nominal rate.
    static constexpr std::size_t fitFrom = 16;
    // No device buffers this much sound: a longer delay is a wrong report.
    static constexpr std::chrono::seconds longestDelay{4};

    struct Timed {
        Clock::time_point at;    // when the buffer's first frame is heard
        bool restartFit = false; // the line changed: fit it afresh
        // The device's report for this buffer lies off the line, and the
        // next one tells whether the sound stepped: no sound should begin
        // by a moment in this buffer, which may be heard far from it.
        bool doubtful = false;
        std::chrono::nanoseconds reach{
            0}; // from the request to the end of the buffer heard; 0: unknown
    };

    // A new opening of the device: nothing of the last one counts.
    void open();
    // Every buffer the device asks for, mixed or not, in order: asked for at
    // `now`, its first frame heard at `heardAt` where the device can tell,
    // `frames` long.
    Timed buffer(Clock::time_point now, HeardAt heardAt, std::int64_t frames);

private:
    // A report: the frames asked for before the buffer, and when its first
    // frame is heard.
    using Report = TimedFrame;

    void restartLine();
    void keep(Report report);
    // When the frame at `position` is heard, by the line; nothing before the
    // first report.
    std::optional<std::int64_t> lineAt(std::int64_t position) const;

    // Frames the device has asked for since its opening.
    std::int64_t position_ = 0;
    // The latest reports on the line, a ring.
    std::array<Report, window> reports_{};
    std::size_t count_ = 0;
    std::size_t next_ = 0;
    // The line, fitted after each report kept: the moment (nanoseconds) of
    // `fitPosition_` and the nanoseconds per frame.
    std::int64_t fitPosition_ = 0;
    double fitHeard_ = 0;
    double fitSlope_ = 0;
    bool fitted_ = false;
    // The reports of the line's first second: where its rate is taken from.
    struct Anchor {
        Report first{};
        double sumPosition = 0; // of the reports, counted from `first`
        double sumHeard = 0;
        std::size_t count = 0;
    };
    Anchor anchor_;
    // The first report of a run off the line, if the last one was off it.
    std::optional<Report> offFirst_;
    // The last buffer without a line was timed by its request: a line that
    // then comes starts the fit afresh.
    bool timedByRequest_ = false;
};

} // namespace kw::audio
