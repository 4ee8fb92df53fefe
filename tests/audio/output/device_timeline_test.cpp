// The moments the audio output times a device's buffers by, buffer by buffer,
// from what the device tells: no device, no threads, no waiting.
#include "audio/output/device_timeline.hpp"

#include "audio/format.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <vector>

namespace kw::audio {
namespace {

using namespace std::chrono_literals;
using Clock = DeviceTimeline::Clock;

constexpr std::int64_t bufferFrames = 2048;
const auto bufferTime = framesToDuration(bufferFrames);

// A device that asks for buffers in bursts of four but plays them back to
// back from `firstHeard` on: the first `unknownFirst` buffers come without a
// position; from buffer `stepAt` on the sound is heard `stepBy` later (the
// sound server skipped sound), or with `lasting` false only that buffer's
// report says so (a report taken late).
struct Buffers {
    const char* name;
    int unknownFirst;
    int stepAt;
    std::chrono::milliseconds stepBy;
    bool lasting = true;
};

void PrintTo(const Buffers& run, std::ostream* out) {
    *out << run.name;
}

class DeviceTimelineRun : public ::testing::TestWithParam<Buffers> {};

TEST_P(DeviceTimelineRun, TimesTheMixByWhenItsBuffersAreHeard) {
    const Buffers& run = GetParam();
    constexpr int buffers = 40;
    const Clock::time_point start = Clock::time_point{} + 1000h;
    const Clock::time_point firstHeard = start + 60ms;

    DeviceTimeline timeline;
    timeline.open();
    std::optional<std::chrono::nanoseconds> offset;
    for (int k = 0; k < buffers; ++k) {
        // Four requests at one moment, then a pause of four buffers.
        const Clock::time_point now = start + (k / 4) * 4 * bufferTime;
        const bool stepped = k >= run.stepAt && (run.lasting || k == run.stepAt);
        const Clock::time_point truth =
            firstHeard + k * bufferTime + (k >= run.stepAt && run.lasting ? run.stepBy : 0ms);
        const Clock::time_point reported =
            firstHeard + k * bufferTime + (stepped ? run.stepBy : 0ms);
        SCOPED_TRACE("buffer " + std::to_string(k));
        const UntilHeard untilHeard =
            k < run.unknownFirst ? UntilHeard() : UntilHeard(reported - now);
        // Every buffer is a report while settling; the device takes the mix
        // over at its first.
        timeline.settle(untilHeard, k == 0);
        if (k == 0) {
            timeline.takeOver();
        }
        if (k < run.unknownFirst) {
            const auto timed = timeline.buffer(now, std::nullopt, bufferFrames);
            EXPECT_EQ(timed.at, now); // the request is all there is
            EXPECT_FALSE(timed.restartFit);
            continue;
        }
        const auto timed = timeline.buffer(now, untilHeard, bufferFrames);
        if (!offset) {
            // The first position fixes the delay the mix is timed less by,
            // and a fit over request moments is not carried into it.
            offset = reported - now;
            EXPECT_EQ(timed.restartFit, run.unknownFirst > 0);
            EXPECT_EQ(timed.at, now);
            continue;
        }
        if (run.lasting && k == run.stepAt) {
            // One buffer off the line could be a late report: on the line.
            EXPECT_EQ(timed.at, truth - run.stepBy - *offset);
            EXPECT_FALSE(timed.restartFit);
        } else {
            // On the line; the second buffer on a new line starts it afresh.
            EXPECT_EQ(timed.at, truth - *offset);
            EXPECT_EQ(timed.restartFit, run.lasting && k == run.stepAt + 1);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, DeviceTimelineRun,
                         ::testing::Values(Buffers{"KnownFromTheStart", 0, 100, 0ms},
                                           Buffers{"KnownAfterTakingOver", 6, 100, 0ms},
                                           Buffers{"SteppingLater", 0, 26, 21ms},
                                           Buffers{"SteppingEarlier", 6, 26, -21ms},
                                           Buffers{"OneReportLate", 0, 26, 6ms, false},
                                           Buffers{"OneReportEarly", 6, 26, -6ms, false}),
                         [](const auto& info) { return info.param.name; });

// The delay the mix is timed less by: the longest seen while the device
// settled, frozen for the opening, also when the device takes the mix over
// again after a stall with more queued.
TEST(DeviceTimeline, KeepsTheDelayOfItsOpeningAcrossTakeOvers) {
    const Clock::time_point start = Clock::time_point{} + 1000h;
    DeviceTimeline timeline;
    timeline.open();
    timeline.settle(40ms, true);
    timeline.settle(50ms, false);
    timeline.settle(45ms, false);
    timeline.takeOver();
    EXPECT_EQ(timeline.buffer(start, 50ms, bufferFrames).at, start);

    // A stall: settling again with 4 ms more queued, and taking over again.
    const Clock::time_point later = start + 2s;
    timeline.settle(54ms, true);
    timeline.takeOver();
    const auto timed = timeline.buffer(later, 54ms, bufferFrames);
    EXPECT_EQ(timed.at, later + 4ms);
    EXPECT_FALSE(timed.restartFit);

    // A new opening measures its own.
    timeline.open();
    timeline.settle(70ms, true);
    timeline.takeOver();
    EXPECT_EQ(timeline.buffer(later, 70ms, bufferFrames).at, later);
}

// A buffer without a position in a run that had one follows the last without
// a gap; a run that never had one is timed by its requests.
TEST(DeviceTimeline, ABufferWithoutAPositionContinuesTheLine) {
    const Clock::time_point start = Clock::time_point{} + 1000h;
    DeviceTimeline timeline;
    timeline.open();
    timeline.takeOver();
    EXPECT_EQ(timeline.buffer(start, std::nullopt, bufferFrames).at, start);
    EXPECT_EQ(timeline.buffer(start + 7ms, std::nullopt, bufferFrames).at, start + 7ms);
    ASSERT_EQ(timeline.buffer(start + 50ms, 30ms, bufferFrames).at, start + 50ms);
    EXPECT_EQ(timeline.buffer(start + 60ms, std::nullopt, 1024).at, start + 50ms + bufferTime);
    EXPECT_EQ(timeline.buffer(start + 61ms, std::nullopt, bufferFrames).at,
              start + 50ms + bufferTime + framesToDuration(1024));
}

} // namespace
} // namespace kw::audio
