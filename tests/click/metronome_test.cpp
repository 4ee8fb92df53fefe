/*
 * Checks the path from a tempo payload to a waiting tick. readTempo turns the text into an
 * interval, a stop or nothing, and applyTempo passes the outcome to a MetronomeTimer. The timer
 * offers a tick to its TickMailbox at each firing, and the mailbox keeps one until somebody takes
 * it. The timer tests run on the real clock with sleeps, so they compare due times against bounds
 * instead of exact moments.
 */
#include "click/metronome_timer.hpp"
#include "click/tempo.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace kw::click {
namespace {

using namespace std::chrono_literals;

// A payload and what readTempo should make of it; an empty optional means the text is refused.
struct TempoCase {
    std::string payload;
    std::optional<TempoCommand> command;
};

// The quotes make blanks visible in payloads such as " off" and "120 ".
void PrintTo(const TempoCase& value, std::ostream* out) { *out << '"' << value.payload << '"'; }

class ReadTempo : public testing::TestWithParam<TempoCase> {};

TEST_P(ReadTempo, GivesTheIntervalOrNothing) {
    EXPECT_EQ(readTempo(GetParam().payload), GetParam().command);
}

// The interval is 60000 ms divided by the tempo, rounded down: 140 gives 428 and 30001 gives 1. At
// 60001 the division would give 0, so 60000 is the last tempo accepted.
INSTANTIATE_TEST_SUITE_P(
    Payloads, ReadTempo,
    testing::Values(TempoCase{"off", StopClicks{}}, TempoCase{"1", 60000ms},
                    TempoCase{"7", 8571ms}, TempoCase{"60", 1000ms}, TempoCase{"120", 500ms},
                    TempoCase{"140", 428ms}, TempoCase{"180", 333ms}, TempoCase{"30000", 2ms},
                    TempoCase{"30001", 1ms}, TempoCase{"60000", 1ms}, TempoCase{"+0120", 500ms},
                    // No usable interval, or not decimal integer text: nothing.
                    TempoCase{"0", std::nullopt}, TempoCase{"-60", std::nullopt},
                    TempoCase{"60001", std::nullopt},
                    TempoCase{"99999999999999999999", std::nullopt},
                    TempoCase{"Off", std::nullopt}, TempoCase{"OFF", std::nullopt},
                    TempoCase{" off", std::nullopt}, TempoCase{"off ", std::nullopt},
                    TempoCase{"", std::nullopt}, TempoCase{"120 ", std::nullopt},
                    TempoCase{"1a0", std::nullopt}));

TEST(NextFiring, SkipsMissedTimesAndKeepsThePhase) {
    // Any fixed time will do, since nextFiring is given the current time and does not read a
    // clock.
    const Clock::time_point start{};
    const auto interval = 100ms;
    // On time: the next one interval later.
    EXPECT_EQ(nextFiring(start, interval, start + 1ms), start + 100ms);
    // Late by two and a half intervals: the missed times are skipped.
    EXPECT_EQ(nextFiring(start, interval, start + 250ms), start + 300ms);
    // Exactly on a later grid time: that time is past, the next one follows.
    EXPECT_EQ(nextFiring(start, interval, start + 300ms), start + 400ms);
}

TEST(TickMailbox, HoldsOneTickAndDropsTheRest) {
    TickMailbox mailbox;
    const Clock::time_point first = Clock::now();
    EXPECT_TRUE(mailbox.offer(Tick{first}));
    // A refused offer leaves the waiting tick alone, so the due time taken below is the first one.
    EXPECT_FALSE(mailbox.offer(Tick{first + 1s}));
    auto taken = mailbox.take();
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->due, first);
    EXPECT_FALSE(mailbox.holdsTick());
}

TEST(TickMailbox, TakeWaitsUntilStopped) {
    TickMailbox mailbox;
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(20ms);
        stop.request_stop();
    });
    // The mailbox stays empty, so only the stop request can end this wait, and it ends without a
    // tick.
    EXPECT_FALSE(mailbox.take(stop.get_token()).has_value());
    stopper.join();
}

TEST(MetronomeTimer, StartsStoppedAndNeverFires) {
    TickMailbox mailbox;
    MetronomeTimer timer(mailbox);
    EXPECT_FALSE(timer.running());
    applyTempo(timer, "off"); // off on a stopped timer changes nothing
    EXPECT_FALSE(timer.running());
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(mailbox.holdsTick());
}

TEST(MetronomeTimer, FirstTickComesOneIntervalAfterTheReset) {
    TickMailbox mailbox;
    MetronomeTimer timer(mailbox);
    // The reset happens somewhere between before and after, so the first due time must lie between
    // those two plus 100 ms.
    const auto before = Clock::now();
    applyTempo(timer, "600"); // 100 ms
    const auto after = Clock::now();
    auto tick = mailbox.take();
    const auto takenAt = Clock::now();
    ASSERT_TRUE(tick.has_value());
    EXPECT_GE(tick->due, before + 100ms);
    EXPECT_LE(tick->due, after + 100ms);
    EXPECT_GE(takenAt, tick->due);
    // Later ticks stay on the grid of the reset.
    auto second = mailbox.take();
    ASSERT_TRUE(second.has_value());
    // A remainder is tested, not a difference of exactly 100 ms, because a late timer skips missed
    // times: 200 ms apart is still on the grid.
    EXPECT_EQ((second->due - tick->due) % 100ms, Clock::duration::zero());
}

TEST(MetronomeTimer, SameTempoAgainRestartsTheSchedule) {
    TickMailbox mailbox;
    MetronomeTimer timer(mailbox);
    applyTempo(timer, "200"); // 300 ms
    // Half an interval passes before the second command. Had the old schedule gone on, the tick
    // would be due about 150 ms after again and miss the 300 ms bound.
    std::this_thread::sleep_for(150ms);
    const auto again = Clock::now();
    applyTempo(timer, "200");
    auto tick = mailbox.take();
    ASSERT_TRUE(tick.has_value());
    EXPECT_GE(tick->due, again + 300ms);
}

TEST(MetronomeTimer, ExtraTicksAreDroppedAndStopLeavesTheWaitingOne) {
    TickMailbox mailbox;
    MetronomeTimer timer(mailbox);
    const auto before = Clock::now();
    timer.reset(10ms);
    std::this_thread::sleep_for(100ms); // about ten firings, nobody takes
    timer.stop();
    EXPECT_TRUE(mailbox.holdsTick());
    auto tick = mailbox.take();
    ASSERT_TRUE(tick.has_value());
    // The first firing is due about 10 ms after the reset and the third about 30 ms, so a mailbox
    // that kept the newest tick would fail here.
    EXPECT_LT(tick->due, before + 30ms); // the first firing's tick was kept
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(mailbox.holdsTick()); // nothing fires after the stop
}

TEST(MetronomeTimer, PayloadThatDoesNotParseLeavesTheTimerAsItWas) {
    TickMailbox mailbox;
    MetronomeTimer timer(mailbox);
    applyTempo(timer, "120");
    for (const char* payload : {"Off", "120 ", "", "0", "60001"}) {
        // Each payload here is one that readTempo refuses, so the 500 ms set by "120" must survive
        // all five.
        applyTempo(timer, payload);
        EXPECT_TRUE(timer.running()) << payload;
        EXPECT_EQ(timer.interval(), 500ms) << payload;
    }
    applyTempo(timer, "off");
    EXPECT_FALSE(timer.running());
}

} // namespace
} // namespace kw::click
