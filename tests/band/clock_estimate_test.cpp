// The clock estimate on exchanges made up here: a peer clock with an offset
// and a rate, ways with a base delay and jitter that only adds. The estimate
// must find the offset within 0.1 ms whichever way jitters, follow rates up to
// 200 ppm, hold back a glitch and follow a step.
#include "band/clock_estimate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace kw::band {
namespace {

constexpr double ms = 1e6;

// Two steady clocks and the ways between them, in true nanoseconds.
struct Link {
    double offset = 3.7e9; // the peer's clock minus ours at true time 0
    double rate = 0;       // how much faster the peer's runs
    double base = 4 * ms;  // each way
    double outJitter = 0;  // uniform, added, on the way out
    double backJitter = 0; // and back

    Nanos ours(double t) const { return static_cast<Nanos>(std::llround(5e12 + t)); }
    Nanos theirs(double t) const {
        return static_cast<Nanos>(std::llround(5e12 + offset + t * (1 + rate)));
    }
    double truth(Nanos ourMoment) const {
        const double t = static_cast<double>(ourMoment) - 5e12;
        return static_cast<double>(theirs(t)) - static_cast<double>(ourMoment);
    }
};

// `seconds` of exchanges every 100 ms, each way's jitter drawn from `random`.
void exchange(ClockEstimate& estimate, const Link& link, double from, double seconds,
              std::mt19937_64& random) {
    std::uniform_real_distribution<double> unit(0, 1);
    for (double t = from; t < from + seconds * 1e9; t += 100 * ms) {
        const double sent = t;
        const double arrived = sent + link.base + unit(random) * link.outJitter;
        const double answered = arrived + 0.05 * ms;
        const double back = answered + link.base + unit(random) * link.backJitter;
        estimate.add(
            {link.ours(sent), link.theirs(arrived), link.theirs(answered), link.ours(back)});
    }
}

struct Case {
    const char* name;
    Link link;
};

void PrintTo(const Case& value, std::ostream* out) {
    *out << value.name;
}

class OffsetAndRate : public ::testing::TestWithParam<Case> {};

TEST_P(OffsetAndRate, AreFoundWhicheverWayJitters) {
    const Link& link = GetParam().link;
    std::mt19937_64 random(7);
    ClockEstimate estimate;
    exchange(estimate, link, 0, 40, random);
    const auto& relation = estimate.relation();
    ASSERT_TRUE(relation);
    const Nanos now = link.ours(40e9);
    EXPECT_NEAR(relation->offsetAt(now), link.truth(now), 0.1 * ms);
    EXPECT_NEAR(relation->rate, link.rate, 2e-6);
    // The bound on what a difference of the base delays could hide.
    EXPECT_NEAR(relation->halfRoundTrip, link.base, 0.2 * ms);
}

INSTANTIATE_TEST_SUITE_P(
    Links, OffsetAndRate,
    ::testing::Values(Case{"quiet", Link{3.7e9, 0, 4 * ms, 0, 0}},
                      Case{"wifiOut", Link{3.7e9, 0, 4 * ms, 16 * ms, 0.1 * ms}},
                      Case{"wifiBack", Link{-12e9, 0, 4 * ms, 0.1 * ms, 16 * ms}},
                      Case{"wifiOutFast", Link{1e9, 200e-6, 4 * ms, 16 * ms, 0.1 * ms}},
                      Case{"wifiBackSlow", Link{1e9, -200e-6, 4 * ms, 0.1 * ms, 16 * ms}},
                      Case{"daysApart", Link{3.5e14, 80e-6, 0.3 * ms, 2 * ms, 0.05 * ms}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Why not the median of the mid-points: with jitter on one way only it lies
// half the mean jitter off, and the edges do not.
TEST(ClockEstimate, IsNotBiasedByJitterOnOneWay) {
    const Link link{2e9, 0, 4 * ms, 16 * ms, 0};
    std::mt19937_64 random(3);
    std::uniform_real_distribution<double> unit(0, 1);
    ClockEstimate estimate;
    std::vector<double> midpoints;
    for (double t = 0; t < 30e9; t += 100 * ms) {
        const double arrived = t + link.base + unit(random) * link.outJitter;
        const double back = arrived + link.base;
        const Exchange e{link.ours(t), link.theirs(arrived), link.theirs(arrived), link.ours(back)};
        estimate.add(e);
        midpoints.push_back(static_cast<double>(e.t2 - e.t1 + e.t3 - e.t4) / 2 - link.offset);
    }
    std::nth_element(midpoints.begin(), midpoints.begin() + midpoints.size() / 2, midpoints.end());
    EXPECT_GT(midpoints[midpoints.size() / 2], 3 * ms);
    const Nanos now = link.ours(30e9);
    EXPECT_NEAR(estimate.relation()->offsetAt(now), link.truth(now), 0.1 * ms);
}

TEST(ClockEstimate, OneWaySamplesCountWithTheExchanges) {
    // The peer's pings (the way back) and the echoes of our answers (the way
    // out) measure the same ways.
    const Link link{-4e9, 50e-6, 4 * ms, 16 * ms, 0.1 * ms};
    std::mt19937_64 random(5);
    std::uniform_real_distribution<double> unit(0, 1);
    ClockEstimate estimate;
    for (double t = 0; t < 20e9; t += 100 * ms) {
        estimate.addForward(link.ours(t), link.theirs(t + link.base + unit(random) * 16 * ms));
        estimate.addBackward(link.theirs(t), link.ours(t + link.base + unit(random) * 0.1 * ms));
    }
    ASSERT_TRUE(estimate.relation());
    EXPECT_EQ(estimate.size(), 400u);
    const Nanos now = link.ours(20e9);
    EXPECT_NEAR(estimate.relation()->offsetAt(now), link.truth(now), 0.1 * ms);
}

TEST(ClockEstimate, GivesNothingUntilEachWayHasEnough) {
    const Link link;
    ClockEstimate estimate;
    for (std::size_t i = 0; i + 1 < ClockEstimate::readyCount; ++i) {
        const double t = static_cast<double>(i) * 100 * ms;
        estimate.add({link.ours(t), link.theirs(t + link.base), link.theirs(t + link.base),
                      link.ours(t + 2 * link.base)});
    }
    EXPECT_FALSE(estimate.relation());
    for (int i = 0; i < 5; ++i) {
        estimate.addBackward(link.theirs(2e9), link.ours(2e9 + link.base));
    }
    EXPECT_FALSE(estimate.relation()) << "the way out has too few";
    estimate.addForward(link.ours(3e9), link.theirs(3e9 + link.base));
    EXPECT_TRUE(estimate.relation());
}

TEST(ClockEstimate, RefusesStampsNoExchangeHas) {
    const Nanos max = std::numeric_limits<Nanos>::max();
    const Nanos min = std::numeric_limits<Nanos>::min();
    const std::vector<Exchange> impossible = {
        {1000, 5000, 6000, 999},              // back before it was sent
        {1000, 5000, 4999, 3000},             // answered before it arrived
        {0, 0, 2'000'000'000, 2'000'000'100}, // held two seconds
        {0, 5, 5, 1'500'000'000},             // a round trip of 1.5 s
        {min, max, max, 0},                   // differences past 64 bits
        {0, min, min, 10},
        {0, max / 2 + (1LL << 61), max / 2 + (1LL << 61), 10}, // clocks further apart than any
    };
    for (const Exchange& e : impossible) {
        ClockEstimate estimate;
        EXPECT_EQ(estimate.add(e), ClockEstimate::Added::refused)
            << e.t1 << " " << e.t2 << " " << e.t3 << " " << e.t4;
        EXPECT_EQ(estimate.size(), 0u);
    }
    ClockEstimate estimate;
    EXPECT_EQ(estimate.addForward(min, max), ClockEstimate::Added::refused);
    EXPECT_EQ(estimate.addBackward(max, min), ClockEstimate::Added::refused);
    EXPECT_EQ(estimate.add({0, 100, 200, 300}), ClockEstimate::Added::taken);
    // Two hours on from the first, the same peer's clock is no clock.
    EXPECT_EQ(estimate.addForward(400, 7'200'000'000'000), ClockEstimate::Added::refused);
}

TEST(ClockEstimate, HoldsBackAGlitchAndFollowsAStep) {
    Link link{1e9, 30e-6, 4 * ms, 2 * ms, 2 * ms};
    std::mt19937_64 random(9);
    ClockEstimate estimate;
    exchange(estimate, link, 0, 20, random);
    const auto offsetNow = [&](double t) {
        return estimate.relation()->offsetAt(link.ours(t)) - link.truth(link.ours(t));
    };
    ASSERT_NEAR(offsetNow(20e9), 0, 0.1 * ms);

    // One answer stamped 10 ms early (a clock read across a step of the
    // system's time): its way out lies past the edge and is held back.
    const double t = 20.05e9;
    EXPECT_NE(estimate.add({link.ours(t), link.theirs(t + link.base) - 10'000'000,
                            link.theirs(t + link.base) - 10'000'000, link.ours(t + 2 * link.base)}),
              ClockEstimate::Added::restarted);
    EXPECT_NEAR(offsetNow(20.1e9), 0, 0.1 * ms);

    // The peer's clock steps back 50 ms and stays there: a new window.
    link.offset -= 50 * ms;
    bool restarted = false;
    for (double s = 20.1e9; s < 21e9; s += 100 * ms) {
        restarted =
            restarted ||
            estimate.add({link.ours(s), link.theirs(s + link.base), link.theirs(s + link.base),
                          link.ours(s + 2 * link.base)}) == ClockEstimate::Added::restarted;
    }
    EXPECT_TRUE(restarted);
    exchange(estimate, link, 21e9, 5, random);
    EXPECT_NEAR(offsetNow(26e9), 0, 0.3 * ms);
}

TEST(ClockEstimate, KeepsItsWindowBounded) {
    const Link link{0, 0, 1 * ms, 1 * ms, 1 * ms};
    std::mt19937_64 random(2);
    ClockEstimate estimate;
    // Ten minutes at ten a second: the window keeps its capacity, and no
    // sample older than maxAge.
    exchange(estimate, link, 0, 600, random);
    EXPECT_LE(estimate.size(), 2 * ClockEstimate::capacity);
    ClockEstimate sparse;
    for (double t = 0; t < 600e9; t += 5e9) {
        sparse.add({link.ours(t), link.theirs(t + link.base), link.theirs(t + link.base),
                    link.ours(t + 2 * link.base)});
    }
    EXPECT_LE(sparse.size(),
              2 * static_cast<std::size_t>(ClockEstimate::maxAge / 5'000'000'000 + 1));
}

} // namespace
} // namespace kw::band
