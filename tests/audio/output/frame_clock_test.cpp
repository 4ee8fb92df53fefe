#include "audio/format.hpp"
#include "audio/output/frame_clock.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <random>
#include <string>

namespace kw::audio {
namespace {

using namespace std::chrono_literals;
using Clock = FrameClock::Clock;

constexpr std::int64_t bufferFrames = 2048;

enum class Pattern { steady, jittered, bursts };

struct Stream {
    std::string name;
    Pattern pattern;
    double ppm; // how fast the device's clock runs
    std::int64_t toleranceFrames;
};

// The device's true timeline: frame f is mixed at start + f / rate.
struct Timeline {
    Clock::time_point start = Clock::time_point{} + 1000h; // far from zero, like real uptimes
    double rate;

    Clock::time_point timeOf(double frame) const {
        return start + std::chrono::nanoseconds(std::llround(frame / rate * 1e9));
    }
    double frameAt(Clock::time_point t) const {
        return std::chrono::duration<double>(t - start).count() * rate;
    }
};

void PrintTo(const Stream& stream, std::ostream* out) {
    *out << stream.name;
}

class FrameClockStreams : public ::testing::TestWithParam<Stream> {};

TEST_P(FrameClockStreams, FindsTheTrueFrame) {
    const Stream& stream = GetParam();
    const Timeline truth{.rate = outputRate * (1 + stream.ppm * 1e-6)};
    std::mt19937 random(7);
    std::uniform_real_distribution<double> jitter(-5e-3, 5e-3);

    FrameClock clock;
    const int callbacks = 400; // more than the window: old samples roll out
    for (int k = 0; k < callbacks; ++k) {
        const std::int64_t frame = k * bufferFrames;
        Clock::time_point at = truth.timeOf(static_cast<double>(frame));
        switch (stream.pattern) {
        case Pattern::steady:
            break;
        case Pattern::jittered:
            at += std::chrono::nanoseconds(std::llround(jitter(random) * 1e9));
            break;
        case Pattern::bursts:
            // Three buffers asked for at once, at the middle one's moment.
            at = truth.timeOf(static_cast<double>((k / 3 * 3 + 1) * bufferFrames));
            break;
        }
        clock.record(frame, at);
    }

    const Clock::time_point last = truth.timeOf(static_cast<double>(callbacks * bufferFrames));
    for (auto ahead : {-3000ms, 0ms, 150ms, 1000ms}) {
        const Clock::time_point t = last + ahead;
        const auto frame = clock.frameAt(t);
        ASSERT_TRUE(frame.has_value());
        EXPECT_NEAR(static_cast<double>(*frame), truth.frameAt(t),
                    static_cast<double>(stream.toleranceFrames))
            << "at " << ahead.count() << " ms from the last buffer";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, FrameClockStreams,
    ::testing::Values(Stream{"steady", Pattern::steady, 0, 2},
                      // A 100 ppm device gains 1.2 ms over the window: a fit that
                      // assumed the nominal rate would be off by tens of frames.
                      Stream{"deviceFast100ppm", Pattern::steady, 100, 3},
                      // ±5 ms is ±220 frames per sample; the fit must do far better.
                      Stream{"jittered5ms", Pattern::jittered, 0, 44},
                      Stream{"jitteredAndFast", Pattern::jittered, 100, 44},
                      Stream{"burstsOfThree", Pattern::bursts, 0, 44}),
    [](const auto& info) { return info.param.name; });

TEST(FrameClock, KnowsNothingBeforeTheFirstBuffer) {
    FrameClock clock;
    EXPECT_FALSE(clock.frameAt(Clock::now()).has_value());
}

TEST(FrameClock, OneBufferGivesTheNominalRateFromIt) {
    FrameClock clock;
    const Clock::time_point at = Clock::now();
    clock.record(10000, at);
    EXPECT_EQ(clock.frameAt(at), 10000);
    EXPECT_EQ(clock.frameAt(at + 1s), 10000 + outputRate);
    EXPECT_EQ(clock.frameAt(at - 500ms), 10000 - outputRate / 2);
}

TEST(FrameClock, ResetForgetsTheOldTimeline) {
    FrameClock clock;
    const Clock::time_point start = Clock::now();
    for (int k = 0; k < 50; ++k) {
        clock.record(k * bufferFrames,
                     start +
                         std::chrono::nanoseconds(k * bufferFrames * 1'000'000'000LL / outputRate));
    }
    clock.reset();
    EXPECT_FALSE(clock.frameAt(start).has_value());

    // A new device whose frames sound 300 ms later than the old timeline said.
    const Clock::time_point later = start + 300ms;
    clock.record(0, later);
    EXPECT_EQ(clock.frameAt(later), 0);
}

} // namespace
} // namespace kw::audio
