// The band clock's rules on measured peers given by hand: alone it is the
// steady clock; it adopts a band it hears, never follows a member still
// settling, lets the lower timeline win, and neither a liar nor a leaver moves
// it.
#include "band/band_clock.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace kw::band {
namespace {

// Five hours in nanoseconds, far enough from zero that the look an hour back in the last test
// stays positive.
constexpr Nanos start = 18'000'000'000'000;
constexpr Nanos second = 1'000'000'000;
constexpr Nanos update = BandClock::updateInterval;

// `difference` is the peer's band time minus ours in nanoseconds, so a positive one means the peer
// is ahead; `rateDifference` is a plain ratio, 40e-6 being 40 ppm.
PeerClock member(TimelineId timeline, double difference, double rateDifference = 0,
                 bool settled = true) {
    return PeerClock{timeline, settled, difference, rateDifference, 0};
}

// A clock that founded timeline `timeline` alone.
BandClock founded(TimelineId timeline) {
    BandClock clock(start);
    // One update with no peers founds the timeline once `discovery` has passed. The check is an
    // EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
    EXPECT_EQ(clock.update(start + BandClock::discovery, {}, timeline), BandClock::Step::founded);
    return clock;
}

TEST(BandClock, AloneIsTheSteadyClockExactly) {
    BandClock clock(start);
    // One interval is too short to found anything: the clock keeps timeline 0, unsettled, and the
    // offered 7 is not taken yet.
    EXPECT_EQ(clock.update(start + update, {}, 7), BandClock::Step::waited);
    EXPECT_EQ(clock.timeline(), 0u);
    EXPECT_FALSE(clock.settled());
    EXPECT_EQ(clock.update(start + BandClock::discovery, {}, 7), BandClock::Step::founded);
    EXPECT_EQ(clock.timeline(), 7u);
    EXPECT_TRUE(clock.settled());
    for (Nanos later = 0; later < 3600 * second; later += 977 * second) {
        for (int i = 0; i < 3; ++i) {
            clock.update(start + later + i * update, {}, 9);
        }
        // Exact equality, with no tolerance: updates without peers must not add even a nanosecond
        // of rounding.
        EXPECT_EQ(clock.toBand(start + later), start + later);
        EXPECT_EQ(clock.toLocal(start + later), start + later);
    }
    EXPECT_TRUE(clock.isSteady());
    const ClockWord word = clock.word(start + 5);
    EXPECT_EQ(word.bandTime, start + 5);
    EXPECT_EQ(word.ratePpb, 0);
}

TEST(BandClock, AdoptsTheBandItHearsAndSettlesInIt) {
    BandClock clock(start);
    const Nanos now = start + update;
    // The two members lie 2 µs apart, so the clock should land midway, at 5.0e9 + 1e3 ns, and take
    // over the 40 ppm they share.
    const std::vector<PeerClock> band = {member(5, 5.0e9, 40e-6), member(5, 5.0e9 + 2e3, 40e-6)};
    EXPECT_EQ(clock.update(now, band, 9), BandClock::Step::adopted);
    EXPECT_EQ(clock.timeline(), 5u);
    EXPECT_FALSE(clock.settled()) << "a newcomer steers no one at first";
    EXPECT_NEAR(static_cast<double>(clock.toBand(now) - now), 5.0e9 + 1e3, 1);
    EXPECT_NEAR(clock.rate(), 40e-6, 1e-9);
    EXPECT_FALSE(clock.word(now).settled);
    // Once adopted, the clock runs with the band, so the peers are now given as level with it.
    // Even a zero difference counts as steering, and `settled` turns true only after `settling`
    // has passed.
    const std::vector<PeerClock> agreeing = {member(5, 0), member(5, 0)};
    EXPECT_EQ(clock.update(now + BandClock::settling, agreeing, 9), BandClock::Step::steered);
    EXPECT_TRUE(clock.settled());
}

TEST(BandClock, FollowsNoMemberThatIsStillSettling) {
    BandClock clock = founded(3);
    const Nanos now = start + BandClock::discovery + update;
    const Nanos before = clock.toBand(now);
    // Same timeline and a real difference of 0.8 ms and 50 ppm; only the `settled` flag keeps the
    // clock from following.
    const std::vector<PeerClock> newcomer = {member(3, 0.8e6, 50e-6, false)};
    EXPECT_EQ(clock.update(now, newcomer, 9), BandClock::Step::waited);
    EXPECT_EQ(clock.toBand(now), before);
    EXPECT_EQ(clock.rate(), 0);
}

TEST(BandClock, TheLowerTimelineWins) {
    BandClock higher = founded(20);
    const Nanos now = start + BandClock::discovery + update;
    // A settled band of a higher timeline is not followed.
    EXPECT_EQ(higher.update(now, std::vector{member(30, 3e9)}, 9), BandClock::Step::waited);
    EXPECT_EQ(higher.timeline(), 20u);
    // A lower one is, whatever its time.
    EXPECT_EQ(higher.update(now + update, std::vector{member(10, -2e9), member(30, 3e9)}, 9),
              BandClock::Step::adopted);
    EXPECT_EQ(higher.timeline(), 10u);
    // The lower side, seeing the other, stays where it is.
    BandClock lower = founded(10);
    const Nanos was = lower.toBand(now);
    // Only one side may move when two bands meet: if the lower one also stepped by the 2 s, they
    // would swap places and not join.
    EXPECT_EQ(lower.update(now, std::vector{member(20, 2e9)}, 9), BandClock::Step::waited);
    EXPECT_EQ(lower.toBand(now), was);
}

TEST(BandClock, StepsTowardTheBandAndMeetsAPeerHalfway) {
    BandClock clock = founded(4);
    Nanos now = start + BandClock::discovery;
    // A peer 40 µs ahead that steers toward us as we steer toward it: each
    // moves a quarter of its mean (half the difference) an update.
    double difference = 40e3;
    // With a gain of a quarter the first step is 40 / 2 / 4 = 5 µs, and the peer's equal step
    // leaves 30 µs. Each update keeps three quarters of the difference, so 40 of them bring it
    // below a nanosecond, rounding aside.
    for (int i = 0; i < 40; ++i) {
        now += update;
        // Read at the new `now`, before the update, so that `moved` holds only the step and not
        // the time that passed.
        const Nanos before = clock.toBand(now);
        clock.update(now, std::vector{member(4, difference)}, 9);
        const double moved = static_cast<double>(clock.toBand(now) - before);
        EXPECT_NEAR(moved, difference / 2 * BandClock::offsetGain, 2);
        // Twice, since the imagined peer makes the mirrored move.
        difference -= 2 * moved;
    }
    EXPECT_LT(std::abs(difference), 100);
}

TEST(BandClock, ALiarAmongAgreeingMembersMovesNobody) {
    BandClock clock = founded(4);
    const Nanos now = start + BandClock::discovery + update;
    const Nanos before = clock.toBand(now);
    // A plain mean of these, our own zero included, would be about 2.5 s, so the 200 ns bound
    // below holds only if the third member is left out.
    const std::vector<PeerClock> band = {member(4, 2e3, 0.1e-6), member(4, -3e3, -0.1e-6),
                                         member(4, 10e9, 900e-6)};
    clock.update(now, band, 9);
    EXPECT_LT(std::abs(clock.toBand(now) - before), 200) << "the offset";
    EXPECT_LT(std::abs(clock.rate()), 0.1e-6) << "the rate";
}

TEST(BandClock, AMemberThatLeavesMakesNoJump) {
    BandClock clock = founded(4);
    Nanos now = start + BandClock::discovery;
    // Counting ourselves as zero, the plain means are 500 ns for the three and about -333 ns for
    // the two, so losing a member should change the step only slightly.
    const std::vector<PeerClock> three = {member(4, 3e3), member(4, -2e3), member(4, 1e3)};
    const std::vector<PeerClock> two = {member(4, -2e3), member(4, 1e3)};
    now += update;
    Nanos before = clock.toBand(now);
    clock.update(now, three, 9);
    const Nanos withThree = clock.toBand(now) - before;
    now += update;
    before = clock.toBand(now);
    clock.update(now, two, 9);
    const Nanos withTwo = clock.toBand(now) - before;
    EXPECT_LT(std::abs(withThree - withTwo), 1'000) << "a step of more than 1 µs";
}

TEST(BandClock, HoldsItsRateAndConvertsBothWays) {
    BandClock clock = founded(4);
    Nanos now = start + BandClock::discovery;
    // The peer stays 3000 ppm faster whatever the clock does, so the rate is pushed up at each
    // update until `maxRate` holds it. The lower bound shows that it did climb.
    for (int i = 0; i < 200; ++i) {
        now += update;
        clock.update(now, std::vector{member(4, 0, 3000e-6)}, 9);
    }
    EXPECT_LE(clock.rate(), BandClock::maxRate);
    EXPECT_GT(clock.rate(), BandClock::maxRate / 2);
    // Converted there and back at the high rate reached above, from an hour before the last update
    // to a day after it; 1 ns is left for rounding.
    for (const Nanos local : {now - 3600 * second, now, now + 7 * second, now + 86400 * second}) {
        EXPECT_NEAR(static_cast<double>(clock.toLocal(clock.toBand(local))),
                    static_cast<double>(local), 1);
    }
}

} // namespace
} // namespace kw::band
