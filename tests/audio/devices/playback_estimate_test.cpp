#include "audio/devices/playback_estimate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <random>

namespace kw::audio {
namespace {

using namespace std::chrono_literals;
using Clock = PlaybackEstimate::Clock;

// Answers as a sound server gives them, one per request for sound (about 24
// a second), each saying when the stream's first frame was heard: the true
// moment give or take 0.1 ms, and in a busy stretch most of them late.
struct Answers {
    const char* name;
    double ppm;                       // the sound's clock against the steady one
    std::chrono::milliseconds stepBy; // the timeline moves by this at answer `stepAt`
    int stepAt;
    int busyFrom, busyTo; // answers in this range are late 60 % of the time
    bool ranDry = false;  // the step is the server running dry, and told
};

void PrintTo(const Answers& answers, std::ostream* out) {
    *out << answers.name;
}

constexpr int answerCount = 1500;
constexpr auto answerEvery = 41'667us;

class PlaybackEstimateTest : public ::testing::TestWithParam<Answers> {};

TEST_P(PlaybackEstimateTest, FollowsTheTrueLineAndNotTheLateAnswers) {
    const Answers& a = GetParam();
    const Clock::time_point start = Clock::time_point{} + 1000h;
    // How far the first frame's moment has moved after answer i: the drift
    // of the sound's clock, and the step once it has come.
    const auto truth = [&](int i) {
        const double drift = -a.ppm * 1e-6 * std::chrono::duration<double>(i * answerEvery).count();
        return start + std::chrono::nanoseconds(std::llround(drift * 1e9)) +
               (i >= a.stepAt ? Clock::duration(a.stepBy) : Clock::duration::zero());
    };
    std::mt19937 random(7);
    std::uniform_int_distribution<int> noiseMicros(-100, 100);
    std::uniform_int_distribution<int> busy(0, 9);
    std::uniform_int_distribution<int> lateMillis(6, 20);

    PlaybackEstimate estimate;
    EXPECT_FALSE(estimate.firstHeard());
    // The estimate looks at the latest 127 answers (about 5.3 s of them). A
    // steady drift makes a constant lag of up to 90 % of that; the estimate
    // must not wander around it.
    const double lagMs = std::abs(a.ppm) * 1e-6 * 0.9 *
                         std::chrono::duration<double, std::milli>(127 * answerEvery).count();
    // A step later is followed after a run of 24 late answers (about a
    // second), one earlier after a tenth of the window (13 answers). After the
    // server ran dry, the first answer on time is taken.
    const int followWithin = a.ranDry ? 6 : a.stepBy > 0ms ? 24 : 13;
    for (int i = 0; i < answerCount; ++i) {
        Clock::time_point answer = truth(i) + std::chrono::microseconds(noiseMicros(random));
        if (i >= a.busyFrom && i < a.busyTo && busy(random) < 6) {
            answer += std::chrono::milliseconds(lateMillis(random));
        }
        if (a.ranDry && i == a.stepAt) {
            estimate.restart();
        }
        estimate.add(answer);
        ASSERT_TRUE(estimate.firstHeard());
        if (i < 20 || (i >= a.stepAt && i < a.stepAt + followWithin)) {
            continue; // settling, or the step not yet followed
        }
        const double offMs =
            std::chrono::duration<double, std::milli>(*estimate.firstHeard() - truth(i)).count();
        EXPECT_LE(std::abs(offMs), lagMs + 0.25) << "answer " << i;
    }
}

constexpr int never = answerCount;

INSTANTIATE_TEST_SUITE_P(PlaybackEstimate, PlaybackEstimateTest,
                         ::testing::Values(Answers{"Steady", 0, 0ms, never, never, never},
                                           Answers{"LateForSecondsOnEnd", 0, 0ms, never, 300, 700},
                                           Answers{"SkippedAQuantum", 0, 21ms, 800, 300, 700},
                                           Answers{"SkippedWhileBusy", 0, 21ms, 500, 300, 700},
                                           Answers{"SteppedEarlier", 0, -21ms, 800, 300, 700},
                                           Answers{"SoundClockFast", 200, 0ms, never, 300, 700},
                                           Answers{"SoundClockSlow", -200, 21ms, 800, 300, 700},
                                           Answers{"RanDry", 0, 230ms, 800, 300, 700, true},
                                           Answers{"RanDryWhileBusy", 0, 230ms, 500, 300, 700,
                                                   true}),
                         [](const auto& info) { return info.param.name; });

// Until the first answer after the server ran dry, the last estimate stands.
TEST(PlaybackEstimate, ARestartKeepsTheEstimateUntilTheNextAnswer) {
    PlaybackEstimate estimate;
    const Clock::time_point at = Clock::time_point{} + 1000h;
    for (int i = 0; i < 40; ++i) {
        estimate.add(at);
    }
    estimate.restart();
    EXPECT_EQ(estimate.firstHeard(), at);
    estimate.add(at + 230ms);
    EXPECT_EQ(estimate.firstHeard(), at + 230ms);
    estimate.add(at + 250ms); // late: the earlier one stands
    EXPECT_EQ(estimate.firstHeard(), at + 230ms);
}

TEST(PlaybackEstimate, ForgetsEverythingWhenCleared) {
    PlaybackEstimate estimate;
    const Clock::time_point at = Clock::time_point{} + 1000h;
    estimate.add(at);
    estimate.clear();
    EXPECT_FALSE(estimate.firstHeard());
    estimate.add(at + 50ms);
    EXPECT_EQ(estimate.firstHeard(), at + 50ms);
}

} // namespace
} // namespace kw::audio
