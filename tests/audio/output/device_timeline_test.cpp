// The moments the audio output times a device's buffers by, buffer by buffer,
// from what the device tells: no device, no threads, no waiting.
#include "audio/output/device_timeline.hpp"

#include "audio/format.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ostream>
#include <string>

namespace kw::audio {
namespace {

using namespace std::chrono_literals;
using Clock = DeviceTimeline::Clock;

constexpr std::int64_t bufferFrames = 2048;
const auto bufferTime = framesToDuration(bufferFrames);

const Clock::time_point start = Clock::time_point{} + 1000h;

// Moments to the microsecond: frames come to whole nanoseconds only by
// rounding.
::testing::AssertionResult sameMoment(Clock::duration a, Clock::duration b) {
    if (a - b <= 1us && b - a <= 1us) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << (a - b).count() << " ns apart";
}
::testing::AssertionResult sameMoment(Clock::time_point a, Clock::time_point b) {
    return sameMoment(a - start, b - start);
}

// When buffer `k` begins, counted from the first, to the nanosecond.
std::chrono::nanoseconds buffersIn(std::int64_t k) {
    return framesToDuration(k * bufferFrames);
}

// A device that asks for buffers in bursts of four but plays them back to
// back, its first frame heard 60 ms after the first request. The first
// `unknownFirst` buffers come without a position. From buffer `stepAt` on
// the sound is heard `stepBy` later (the sound server skipped sound, or its
// delay grew), or with `lasting` false only that buffer's report says so
// (one report taken late, or made while the device settles).
struct Reports {
    const char* name;
    int unknownFirst;
    int stepAt;
    std::chrono::milliseconds stepBy;
    bool lasting = true;
};

void PrintTo(const Reports& reports, std::ostream* out) {
    *out << reports.name;
}

class DeviceTimelineRun : public ::testing::TestWithParam<Reports> {};

TEST_P(DeviceTimelineRun, TimesEachBufferByWhenItIsHeard) {
    const Reports& run = GetParam();
    constexpr int buffers = 40;
    const Clock::time_point firstHeard = start + 60ms;

    DeviceTimeline timeline;
    timeline.open();
    for (int k = 0; k < buffers; ++k) {
        SCOPED_TRACE("buffer " + std::to_string(k));
        // Four requests at one moment, then a pause of four buffers.
        const Clock::time_point now = start + buffersIn(k / 4 * 4);
        const Clock::time_point truth =
            firstHeard + buffersIn(k) + (k >= run.stepAt && run.lasting ? run.stepBy : 0ms);
        const bool stepped = k >= run.stepAt && (run.lasting || k == run.stepAt);
        const Clock::time_point reported = firstHeard + buffersIn(k) + (stepped ? run.stepBy : 0ms);
        const HeardAt heardAt = k < run.unknownFirst ? HeardAt() : HeardAt(reported);
        const auto timed = timeline.buffer(now, heardAt, bufferFrames);
        // A report off the line leaves its own buffer in doubt, until the
        // next one tells whether the sound stepped.
        EXPECT_EQ(timed.doubtful,
                  k == run.stepAt && run.stepBy != 0ms && k >= run.unknownFirst && k > 0);
        if (k < run.unknownFirst) {
            EXPECT_TRUE(sameMoment(timed.at, now)); // the request is all there is
            EXPECT_FALSE(timed.restartFit);
        } else if (run.lasting && k == run.stepAt) {
            // One report off the line could be a late one: on the line.
            EXPECT_TRUE(sameMoment(timed.at, truth - run.stepBy));
            EXPECT_FALSE(timed.restartFit);
        } else {
            // Heard when the device says, with no offset of any kind. The
            // first line after buffers timed by their requests, and the
            // second report on a new line, start the fit afresh.
            EXPECT_TRUE(sameMoment(timed.at, truth));
            EXPECT_EQ(timed.restartFit,
                      (k == run.unknownFirst && k > 0) || (run.lasting && k == run.stepAt + 1));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Reports, DeviceTimelineRun,
                         ::testing::Values(Reports{"KnownFromTheStart", 0, 100, 0ms},
                                           Reports{"KnownAfterSomeBuffers", 6, 100, 0ms},
                                           Reports{"SteppingLater", 0, 26, 21ms},
                                           Reports{"SteppingEarlier", 6, 26, -21ms},
                                           Reports{"DelayGrowingBy150ms", 0, 26, 150ms},
                                           Reports{"OneReportLate", 0, 26, 6ms, false},
                                           Reports{"OneReportEarly", 6, 26, -6ms, false},
                                           Reports{"OneReportASecondLateWhileSettling", 0, 1,
                                                   1000ms, false}),
                         [](const auto& info) { return info.param.name; });

// Two minutes of a device asking for 1024 frames at a time, its sound heard
// 60 ms after each request; each report off the truth by `wander(seconds)`.
// The largest distance, from second `from` on, between the moment each
// buffer is timed by and the truth.
template <class Wander> std::chrono::nanoseconds worstFrom(double from, double ppm, Wander wander) {
    constexpr std::int64_t frames = 1024;
    DeviceTimeline timeline;
    timeline.open();
    std::chrono::nanoseconds worst{0};
    for (std::int64_t k = 0; k * frames < 120 * outputRate; ++k) {
        const double seconds = static_cast<double>(k * frames) / outputRate;
        const auto truth =
            start + std::chrono::nanoseconds(std::llround(seconds * (1 + ppm * 1e-6) * 1e9)) + 60ms;
        const auto now = truth - 60ms;
        const auto reported = truth + std::chrono::nanoseconds(std::llround(wander(seconds) * 1e6));
        const auto timed = timeline.buffer(now, reported, frames);
        EXPECT_FALSE(timed.restartFit) << "at " << seconds << " s";
        if (seconds >= from) {
            worst = std::max(worst, std::chrono::abs(timed.at - truth));
        }
    }
    return worst;
}

// A device whose clock runs 100 ppm off is followed from the first seconds,
// not lagged behind by the time the latest reports span (some 6 s at the
// nominal rate: 0.6 ms).
TEST(DeviceTimeline, FollowsADeviceWhoseClockRunsOffTheSystems) {
    EXPECT_LE(worstFrom(3, 100, [](double) { return 0.0; }), 20us);
    EXPECT_LE(worstFrom(3, -100, [](double) { return 0.0; }), 20us);
}

// An estimate that swings by a millisecond over 25 s, as that of ALSA's
// PulseAudio plugin does: the line follows some of it, never more than the
// swing (a rate fitted to the latest reports alone overshot to 1.4 ms).
TEST(DeviceTimeline, AWanderingEstimateDoesNotTiltTheLine) {
    const auto swing = [](double seconds) {
        return std::sin(2 * 3.141592653589793 * seconds / 25);
    };
    EXPECT_LE(worstFrom(30, 0, swing), 1ms);
    EXPECT_LE(worstFrom(30, 100, swing), 1ms);
}

// A report that cannot be true is left out: the sound heard before it is
// made, or later than any device keeps sound. The buffer is timed on the line.
TEST(DeviceTimeline, LeavesOutReportsThatCannotBeTrue) {
    DeviceTimeline timeline;
    timeline.open();
    const Clock::time_point firstHeard = start + 40ms;
    for (int k = 0; k < 12; ++k) {
        const Clock::time_point now = start + buffersIn(k);
        const Clock::time_point truth = firstHeard + buffersIn(k);
        HeardAt heardAt = truth;
        if (k == 5) {
            heardAt = now - 5ms;
        } else if (k == 6 || k == 7) {
            heardAt = now + 9s; // twice: no step to a line that cannot be
        }
        const auto timed = timeline.buffer(now, heardAt, bufferFrames);
        EXPECT_TRUE(sameMoment(timed.at, truth)) << "buffer " << k;
        EXPECT_FALSE(timed.restartFit) << "buffer " << k;
    }
}

// A buffer without a position in a run that had one follows the line; a
// run that never had one is timed by its requests.
TEST(DeviceTimeline, ABufferWithoutAPositionContinuesTheLine) {
    DeviceTimeline timeline;
    timeline.open();
    EXPECT_TRUE(sameMoment(timeline.buffer(start, std::nullopt, bufferFrames).at, start));
    EXPECT_TRUE(
        sameMoment(timeline.buffer(start + 7ms, std::nullopt, bufferFrames).at, start + 7ms));
    const Clock::time_point now = start + 50ms;
    const auto timed = timeline.buffer(now, now + 30ms, bufferFrames);
    EXPECT_TRUE(sameMoment(timed.at, now + 30ms));
    EXPECT_TRUE(timed.restartFit); // the two before were on the requests' line
    EXPECT_TRUE(
        sameMoment(timeline.buffer(now + 3ms, std::nullopt, 1024).at, now + 30ms + bufferTime));
    EXPECT_TRUE(sameMoment(timeline.buffer(now + 90ms, std::nullopt, bufferFrames).at,
                           now + 30ms + bufferTime + framesToDuration(1024)));

    // A new opening starts from nothing.
    timeline.open();
    EXPECT_TRUE(sameMoment(timeline.buffer(now + 1s, std::nullopt, bufferFrames).at, now + 1s));
}

// How far ahead the mix reaches: from the request to the last frame of the
// buffer heard. A device that asks for a whole quantum at once reaches its
// delay plus the quantum with the last piece.
TEST(DeviceTimeline, ReachIsTheDelayPlusWhatIsAskedForAtOnce) {
    DeviceTimeline timeline;
    timeline.open();
    const auto delay = 90ms;
    EXPECT_EQ(timeline.buffer(start, std::nullopt, bufferFrames).reach, 0ns); // unknown
    timeline.open();
    for (int quantum = 0; quantum < 3; ++quantum) {
        const Clock::time_point now = start + buffersIn(quantum * 4);
        for (int piece = 0; piece < 4; ++piece) {
            const auto timed = timeline.buffer(now, now + delay + buffersIn(piece), bufferFrames);
            EXPECT_TRUE(sameMoment(timed.reach, delay + buffersIn(piece + 1)));
        }
    }
}

} // namespace
} // namespace kw::audio
