#include "metronome/metronome_timer.hpp"
#include "metronome/tempo.hpp"
#include "support/manual_timer_clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <future>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace kw::metronome {
namespace {

using namespace std::chrono_literals;
using testing::ManualTimerClock;

struct TempoCase {
    std::string payload;
    std::optional<TempoCommand> command;
};

void PrintTo(const TempoCase& value, std::ostream* out) {
    *out << '"' << value.payload << '"';
}

class ReadTempo : public ::testing::TestWithParam<TempoCase> {};

TEST_P(ReadTempo, GivesTheIntervalOrNothing) {
    EXPECT_EQ(readTempo(GetParam().payload), GetParam().command);
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, ReadTempo,
    ::testing::Values(TempoCase{"off", StopClicks{}}, TempoCase{"1", 60000ms},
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
    EXPECT_TRUE(mailbox.offer(Tick{first, first, first}));
    EXPECT_FALSE(mailbox.offer(Tick{first + 1s, first + 1s, first + 1s}));
    auto taken = mailbox.take();
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->due, first);
    EXPECT_FALSE(mailbox.holdsTick());
}

TEST(TickMailbox, TakeWaitsUntilClosed) {
    TickMailbox mailbox;
    std::thread closer([&] {
        std::this_thread::sleep_for(20ms);
        mailbox.close();
    });
    EXPECT_FALSE(mailbox.take().has_value());
    closer.join();
}

// A timer on a clock that moves only when the test says so: every tick time
// below is exact.
struct ManualMetronome {
    ManualTimerClock clock;
    TickMailbox mailbox;
    MetronomeTimer timer{mailbox, clock};
    const Clock::time_point start = clock.now();

    // The tick waiting in the mailbox, taken out; nothing when there is none.
    std::optional<Clock::time_point> takeWaiting() {
        if (!mailbox.holdsTick()) {
            return std::nullopt;
        }
        return mailbox.take()->due;
    }
};

TEST(MetronomeTimer, StartsStoppedAndNeverFires) {
    ManualMetronome rig;
    EXPECT_FALSE(rig.timer.running());
    applyTempo(rig.timer, "off"); // off on a stopped timer changes nothing
    EXPECT_FALSE(rig.timer.running());
    rig.clock.advance(1h);
    EXPECT_FALSE(rig.mailbox.holdsTick());
    EXPECT_EQ(rig.clock.pendingWakeUp(), std::nullopt);
}

TEST(MetronomeTimer, FirstTickComesOneIntervalAfterTheReset) {
    ManualMetronome rig;
    rig.clock.advance(3s); // the reset is not at the clock's start
    const auto resetAt = rig.start + 3s;
    applyTempo(rig.timer, "600"); // 100 ms
    rig.clock.advance(99ms);
    EXPECT_EQ(rig.takeWaiting(), std::nullopt); // no tick before it is due
    rig.clock.advance(1ms);
    EXPECT_EQ(rig.takeWaiting(), resetAt + 100ms);
    // Later ticks stay on the grid of the reset.
    rig.clock.advance(100ms);
    EXPECT_EQ(rig.takeWaiting(), resetAt + 200ms);
}

// A tempo read late (the client was still setting up its output) keeps the
// grid of when it came: its first tick is due one interval after that, or,
// if that has passed too, at the next time of that grid still to come.
TEST(MetronomeTimer, AReadLateTempoKeepsTheGridOfItsArrival) {
    ManualMetronome rig;
    rig.clock.advance(3s);
    Clock::time_point now = rig.clock.now();
    applyTempo(rig.timer, "600", now - 60ms); // 100 ms
    rig.clock.advance(39ms);
    EXPECT_EQ(rig.takeWaiting(), std::nullopt);
    rig.clock.advance(1ms);
    EXPECT_EQ(rig.takeWaiting(), now + 40ms);

    // Beat 1 of this one has passed; beat 2 is the first to come.
    now = rig.clock.now();
    applyTempo(rig.timer, "600", now - 170ms);
    rig.clock.advance(29ms);
    EXPECT_EQ(rig.takeWaiting(), std::nullopt);
    rig.clock.advance(1ms);
    EXPECT_EQ(rig.takeWaiting(), now + 30ms);

    // A moment still to come is taken as now.
    now = rig.clock.now();
    applyTempo(rig.timer, "600", now + 1h);
    rig.clock.advance(100ms);
    EXPECT_EQ(rig.takeWaiting(), now + 100ms);
}

// A grid whose origin moves while the schedule runs (the band agrees on the
// beat): each beat made after the move is on the new grid, keeping its
// number, and none comes within half an interval of the one before, so a
// move doubles no beat; one that would is given up for the next.
TEST(MetronomeTimer, ABeatFollowsAMovingGridAndIsNeverDoubled) {
    ManualMetronome rig;
    const Clock::time_point start = rig.clock.now();
    Clock::time_point origin = start;
    rig.timer.reset(100ms, start, [&](Clock::time_point) { return origin; });
    rig.clock.advance(100ms);
    EXPECT_EQ(rig.takeWaiting(), start + 100ms);
    origin = start - 30ms; // learnt after beat 1
    rig.clock.advance(100ms);
    EXPECT_EQ(rig.takeWaiting(), start + 170ms);
    origin = start - 90ms; // beat 3 at 210 ms would be 40 ms after beat 2
    rig.clock.advance(100ms);
    EXPECT_EQ(rig.takeWaiting(), start + 310ms);
    rig.clock.advance(110ms);
    EXPECT_EQ(rig.takeWaiting(), start + 410ms);
}

TEST(MetronomeTimer, SameTempoAgainRestartsTheSchedule) {
    ManualMetronome rig;
    applyTempo(rig.timer, "200"); // 300 ms
    rig.clock.advance(150ms);
    const auto again = rig.start + 150ms;
    applyTempo(rig.timer, "200");
    rig.clock.advance(150ms); // where the old schedule would have fired
    EXPECT_EQ(rig.takeWaiting(), std::nullopt);
    rig.clock.advance(150ms);
    EXPECT_EQ(rig.takeWaiting(), again + 300ms);
}

TEST(MetronomeTimer, LateFiringSkipsTheTimesItMissed) {
    ManualMetronome rig;
    rig.timer.reset(100ms);
    // The firing due at 100 ms comes at 250 ms: one tick, carrying its
    // schedule time; 200 ms is skipped, not made up.
    rig.clock.advance(250ms);
    EXPECT_EQ(rig.takeWaiting(), rig.start + 100ms);
    EXPECT_EQ(rig.clock.pendingWakeUp(), rig.start + 300ms);
    rig.clock.advance(49ms);
    EXPECT_EQ(rig.takeWaiting(), std::nullopt);
    rig.clock.advance(1ms);
    EXPECT_EQ(rig.takeWaiting(), rig.start + 300ms);
}

TEST(MetronomeTimer, ExtraTicksAreDroppedAndStopLeavesTheWaitingOne) {
    ManualMetronome rig;
    rig.timer.reset(10ms);
    for (int firing = 0; firing < 10; ++firing) {
        rig.clock.advance(10ms); // ten firings, nobody takes
    }
    rig.timer.stop();
    EXPECT_TRUE(rig.mailbox.holdsTick());
    EXPECT_EQ(rig.takeWaiting(), rig.start + 10ms); // the first firing's tick was kept
    rig.clock.advance(1s);
    EXPECT_FALSE(rig.mailbox.holdsTick()); // nothing fires after the stop
    EXPECT_EQ(rig.clock.pendingWakeUp(), std::nullopt);
}

TEST(MetronomeTimer, ResetAfterStopStartsAFreshSchedule) {
    ManualMetronome rig;
    rig.timer.reset(100ms);
    rig.clock.advance(50ms);
    rig.timer.stop();
    rig.clock.advance(100ms);
    EXPECT_EQ(rig.takeWaiting(), std::nullopt);
    rig.timer.reset(70ms);
    rig.clock.advance(70ms);
    EXPECT_EQ(rig.takeWaiting(), rig.start + 150ms + 70ms);
}

TEST(MetronomeTimer, PayloadThatDoesNotParseLeavesTheTimerAsItWas) {
    ManualMetronome rig;
    applyTempo(rig.timer, "120");
    for (const char* payload : {"Off", "120 ", "", "0", "60001"}) {
        applyTempo(rig.timer, payload);
        EXPECT_TRUE(rig.timer.running()) << payload;
        EXPECT_EQ(rig.timer.interval(), 500ms) << payload;
        EXPECT_EQ(rig.clock.pendingWakeUp(), rig.start + 500ms) << payload;
    }
    applyTempo(rig.timer, "off");
    EXPECT_FALSE(rig.timer.running());
}

// What the system throws when it has no thread to give.
struct StartFailure {
    std::string name;
    std::function<void()> raise;
    ErrorKind kind;
    int code;
    std::string message;
};

void PrintTo(const StartFailure& value, std::ostream* out) {
    *out << value.name;
}

class MetronomeTimerStart : public ::testing::TestWithParam<StartFailure> {};

TEST_P(MetronomeTimerStart, ThreadThatCannotBeCreatedIsAnErrorValue) {
    TickMailbox mailbox;
    int attempts = 0;
    const platform::ThreadStarter noThreads = [&](std::function<void()>) -> std::thread {
        ++attempts;
        GetParam().raise();
        ADD_FAILURE() << "the starter was meant to throw";
        return {};
    };
    auto timer = MetronomeTimer::start(mailbox, {}, noThreads);
    EXPECT_EQ(attempts, 1);
    ASSERT_FALSE(timer.has_value());
    EXPECT_EQ(timer.error().kind, GetParam().kind);
    EXPECT_EQ(timer.error().code, GetParam().code);
    EXPECT_EQ(timer.error().message, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, MetronomeTimerStart,
    ::testing::Values(
        StartFailure{"OutOfThreads",
                     [] {
                         throw std::system_error(
                             std::make_error_code(std::errc::resource_unavailable_try_again));
                     },
                     ErrorKind::system, EAGAIN,
                     "cannot start the metronome timer: Resource temporarily unavailable"},
        StartFailure{"OutOfMemory", [] { throw std::bad_alloc(); }, ErrorKind::other, 0,
                     "cannot start the metronome timer: out of memory"}),
    [](const ::testing::TestParamInfo<StartFailure>& info) { return info.param.name; });

// The production clock, in real time: it waits, so only order and exact
// values are checked, never how long anything took.
TEST(SteadyTimerClock, FiresWithTheTimeAskedForAndNotBefore) {
    auto clock = SteadyTimerClock::start();
    ASSERT_TRUE(clock.has_value());
    std::promise<std::pair<Clock::time_point, Clock::time_point>> fired;
    const auto due = Clock::now() + 5ms;
    (*clock)->wakeAt(due, [&](Clock::time_point at) { fired.set_value({at, Clock::now()}); });
    const auto [at, firedAt] = fired.get_future().get();
    EXPECT_EQ(at, due);
    EXPECT_GE(firedAt, due);
}

TEST(SteadyTimerClock, ReplacedAndCancelledWakeUpsNeverFire) {
    auto clock = SteadyTimerClock::start();
    ASSERT_TRUE(clock.has_value());
    std::atomic<int> stale{0};
    std::promise<Clock::time_point> last;
    const auto start = Clock::now();
    // Each wake-up below is due before the one that replaces it, so it would
    // fire first had it been kept.
    (*clock)->wakeAt(start + 200ms, [&](Clock::time_point) { ++stale; });
    (*clock)->wakeAt(start + 250ms, [&](Clock::time_point) { ++stale; });
    (*clock)->cancel();
    (*clock)->wakeAt(start + 300ms, [&](Clock::time_point at) { last.set_value(at); });
    EXPECT_EQ(last.get_future().get(), start + 300ms);
    EXPECT_EQ(stale.load(), 0);
}

TEST(MetronomeTimer, ProgramTimerTicksOnTheGridOfItsReset) {
    TickMailbox mailbox;
    auto timer = MetronomeTimer::start(mailbox);
    ASSERT_TRUE(timer.has_value());
    (*timer)->reset(5ms);
    auto first = mailbox.take();
    auto second = mailbox.take();
    (*timer)->stop();
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    // A late firing may skip grid times, never leave the grid.
    EXPECT_GT(second->due, first->due);
    EXPECT_EQ((second->due - first->due) % 5ms, Clock::duration::zero());
}

} // namespace
} // namespace kw::metronome
