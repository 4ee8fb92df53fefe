#include "audio/output/audio_output.hpp"
#include "metronome/click_worker.hpp"
#include "metronome/tempo.hpp"
#include "support/bounded_wait.hpp"
#include "support/fake_pcm_source.hpp"
#include "support/manual_output.hpp"
#include "support/manual_timer_clock.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace kw::metronome {
namespace {

// The worker drives the audio output's players and mixer.
using namespace audio;

using namespace std::chrono_literals;
using testing::BoundedThread;
using testing::FakePcmSource;
using testing::ManualOutput;
using testing::ManualTimerClock;

// Waits, in short sleeps, for a condition that another thread brings about.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

// The frames that play in `duration`, rounded to the nearest.
std::int64_t framesIn(Clock::duration duration) {
    return std::llround(std::chrono::duration<double>(duration).count() * outputRate);
}

// A metronome mixed by hand: the timer on a clock that moves only when told,
// the worker placing clicks on a thread of its own, two players over a click
// of `clickFrames` frames (frame i of it holds FakePcmSource::sampleFor(i)),
// and an output mixed buffer by buffer in step with the clock, each buffer
// heard `delay` after it is mixed, as a device reports it. Ticks go from the
// mailbox to the worker on the test's thread, and every buffer is mixed once
// the worker has placed what it can, so what is heard depends on the rules
// alone, not on how the threads run.
class HandMetronome {
public:
    static constexpr int bufferFrames = 441; // 10 ms
    static constexpr Clock::duration bufferTime = 10ms;
    static constexpr Clock::duration delay = 30ms;
    // How long from mixing a buffer to hearing its last frame.
    static constexpr Clock::duration reach = delay + bufferTime;

    HandMetronome(Clock::duration latency, std::size_t clickFrames)
        : first_(clickFrames), second_(clickFrames), latency_(latency),
          clickFrames_(static_cast<std::int64_t>(clickFrames)) {}
    ~HandMetronome() {
        worker_.close();
        (void)a_.close();
        (void)b_.close();
    }

    MetronomeTimer& timer() { return timer_; }
    ClickWorker& worker() { return worker_; }
    Clock::time_point now() { return clock_.now(); }

    // Moves on by `span`, a step at a time (a millisecond by default, and
    // never more than a buffer); `deviceAsks` says whether the device asks
    // for buffers at a moment (a stalled one does not), and what it then
    // reports for the buffer is the truth: heard `delay` later.
    template <class DeviceAsks>
    void run(Clock::duration span, DeviceAsks deviceAsks, Clock::duration step = 1ms) {
        for (const Clock::time_point end = clock_.now() + span; clock_.now() < end;) {
            clock_.advance(step);
            while (const std::optional<Tick> tick = mailbox_.tryTake()) {
                worker_.accept(*tick);
            }
            ASSERT_TRUE(eventually([&] { return worker_.settled(); }));
            const Clock::time_point now = clock_.now();
            if ((now - start_) % bufferTime == Clock::duration::zero() && deviceAsks(now)) {
                mixBuffer(now);
            }
        }
    }
    void run(Clock::duration span, Clock::duration step = 1ms) {
        run(
            span, [](Clock::time_point) { return true; }, step);
    }

    // When each click that began was heard, in order.
    const std::vector<Clock::time_point>& clicksHeard() const { return heard_; }
    // The end of what has been mixed: every moment before it was decided.
    Clock::time_point heardUntil() const { return heardUntil_; }

    // When beat k of a tempo set at `resetAt` is to be heard.
    Clock::time_point beat(Clock::time_point resetAt, Clock::duration interval, int k) const {
        return resetAt + k * interval + latency_;
    }

private:
    void mixBuffer(Clock::time_point now) {
        std::vector<std::int16_t> mixed(bufferFrames * outputChannels);
        output_.mixAsDevice(mixed, now, now + delay);
        heardUntil_ = now + delay + bufferTime;
        for (std::size_t frame = 0; frame < bufferFrames; ++frame) {
            const std::int16_t sample = mixed[frame * 2];
            // A click's first frame, after silence or right after another.
            if (sample == FakePcmSource::sampleFor(0) &&
                (last_ == 0 || last_ == FakePcmSource::sampleFor(clickFrames_ - 1))) {
                heard_.push_back(now + delay + bufferTime * static_cast<int>(frame) / bufferFrames);
            }
            last_ = sample;
        }
    }

    ManualTimerClock clock_;
    const Clock::time_point start_ = clock_.now();
    ManualOutput output_{bufferFrames};
    FakePcmSource first_;
    FakePcmSource second_;
    Player a_{output_.mixer(), first_};
    Player b_{output_.mixer(), second_};
    const Clock::duration latency_;
    const std::int64_t clickFrames_;
    TickMailbox mailbox_;
    MetronomeTimer timer_{mailbox_, clock_, latency_};
    ClickWorker worker_{
        mailbox_, timer_, a_, &b_,
        ClickWorker::Options{.clickFrames = clickFrames_, .reach = [] { return reach; }}};
    BoundedThread placer_{[this] { worker_.playClicks(); }};
    std::vector<Clock::time_point> heard_;
    Clock::time_point heardUntil_{};
    std::int16_t last_ = 0;
};

// Within a frame's rounding of where it should be.
::testing::AssertionResult onTime(Clock::time_point heard, Clock::time_point moment) {
    if (std::abs(framesIn(heard - moment)) <= 1) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "heard " << std::chrono::duration<double, std::milli>(heard - moment).count()
           << " ms off its moment";
}

struct TempoAndLatency {
    int tempo;
    int latencyMs;
    int beats; // how many beats to hear
};

void PrintTo(const TempoAndLatency& value, std::ostream* out) {
    *out << value.tempo << " bpm at " << value.latencyMs << " ms";
}

class EveryTick : public ::testing::TestWithParam<TempoAndLatency> {};

// Every beat is heard, once, at its moment: however long the latency, and so
// however many ticks are on their way to be heard at once, none is lost.
// With no latency at all the ticks come too late for any output, and every
// click is heard as soon as the output can play it.
TEST_P(EveryTick, IsHeardAtItsMoment) {
    const TempoAndLatency row = GetParam();
    const auto latency = std::chrono::milliseconds(row.latencyMs);
    HandMetronome rig(latency, 441);
    const Clock::time_point resetAt = rig.now();
    const auto interval = std::chrono::milliseconds(60000 / row.tempo);
    applyTempo(rig.timer(), std::to_string(row.tempo));
    // A buffer at a time where the beats are that far apart: the slowest
    // tempos take minutes of the clock.
    ASSERT_NO_FATAL_FAILURE(
        rig.run(latency + row.beats * interval, interval > 10ms ? HandMetronome::bufferTime : 1ms));

    // The beats whose clicks must have been heard by the end of the mix.
    const auto lateBy = row.latencyMs == 0 ? HandMetronome::reach : Clock::duration::zero();
    int beats = 0;
    while (rig.beat(resetAt, interval, beats + 1) + lateBy < rig.heardUntil()) {
        ++beats;
    }
    ASSERT_GE(beats, row.beats - 1);
    const auto& heard = rig.clicksHeard();
    ASSERT_GE(heard.size(), static_cast<std::size_t>(beats));
    ASSERT_LE(heard.size(), static_cast<std::size_t>(beats + lateBy / interval + 1));
    for (int k = 0; k < beats; ++k) {
        const Clock::time_point moment = rig.beat(resetAt, interval, k + 1);
        if (row.latencyMs == 0) {
            EXPECT_GE(heard[k], moment) << "beat " << k + 1;
            EXPECT_LE(heard[k], moment + HandMetronome::reach) << "beat " << k + 1;
        } else {
            EXPECT_TRUE(onTime(heard[k], moment)) << "beat " << k + 1;
        }
    }
    EXPECT_EQ(rig.worker().droppedLate(), 0u);
}

// The corners of tempo 1 to 60000 and latency 0 to 5000 ms, and the pairs at
// which a line of eight ticks lost beats: 2 s at 300 bpm, 5 s at 120 bpm, and
// where the first loss came for 1, 2, 3 and 5 s.
INSTANTIATE_TEST_SUITE_P(
    Corners, EveryTick,
    ::testing::Values(TempoAndLatency{1, 0, 2}, TempoAndLatency{1, 5000, 2},
                      TempoAndLatency{6000, 0, 100}, TempoAndLatency{6000, 5000, 100},
                      TempoAndLatency{300, 2000, 30}, TempoAndLatency{120, 5000, 30},
                      TempoAndLatency{490, 1000, 30}, TempoAndLatency{245, 2000, 30},
                      TempoAndLatency{165, 3000, 30}, TempoAndLatency{100, 5000, 20},
                      TempoAndLatency{120, 200, 20}));

// Above 6000 bpm the click (10 ms here) outlasts the interval: a tick heard
// while a click sounds is dropped unless that click ends within the
// tolerance of its moment; then it starts right after. At the fastest tempo
// the clicks so run back to back, at any latency.
class FastestTempo : public ::testing::TestWithParam<int> {};

TEST_P(FastestTempo, PlaysClicksBackToBack) {
    const auto latency = std::chrono::milliseconds(GetParam());
    HandMetronome rig(latency, 441);
    const Clock::time_point resetAt = rig.now();
    applyTempo(rig.timer(), "60000");
    ASSERT_NO_FATAL_FAILURE(rig.run(latency + 1s));
    const auto& heard = rig.clicksHeard();
    ASSERT_GE(heard.size(), 90u);
    EXPECT_TRUE(onTime(heard[0], rig.beat(resetAt, 1ms, 1)));
    for (std::size_t k = 1; k < heard.size(); ++k) {
        EXPECT_TRUE(onTime(heard[k], heard[k - 1] + 10ms)) << "click " << k;
    }
    EXPECT_EQ(rig.worker().droppedLate(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Latencies, FastestTempo, ::testing::Values(200, 5000));

// At 7500 bpm (8 ms) with a 10 ms click: beat 1 sounds on time, beat 2 after
// it (2 ms late), beat 3 after that (4 ms late); beat 4 would be 6 ms late and
// is dropped, so beat 5 sounds on time again, and so on.
TEST(ClickWorker, ATickHeardDuringAClickWaitsOnlyWithinTheTolerance) {
    HandMetronome rig(200ms, 441);
    const Clock::time_point resetAt = rig.now();
    applyTempo(rig.timer(), "7500");
    ASSERT_NO_FATAL_FAILURE(rig.run(200ms + 100ms));
    const std::vector<Clock::duration> expected = {8ms, 18ms, 28ms, 40ms, 50ms, 60ms, 72ms};
    const auto& heard = rig.clicksHeard();
    ASSERT_GE(heard.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
        EXPECT_TRUE(onTime(heard[k], resetAt + 200ms + expected[k])) << "click " << k;
    }
}

// A device that stops asking for sound for 250 ms (a loaded machine, an
// xrun; shorter than the output's stall limit) and then goes on: the clicks
// whose moments fell in the gap are not played late in a burst after it; they
// are dropped and counted, and the clicks after the gap are on time.
TEST(ClickWorker, ClicksOfADeviceStallAreDroppedNotPlayedLate) {
    HandMetronome rig(200ms, 441);
    const Clock::time_point resetAt = rig.now();
    const auto interval = 100ms; // 600 bpm
    applyTempo(rig.timer(), "600");
    const Clock::time_point gap = resetAt + 1005ms;
    const Clock::time_point gapEnds = gap + 250ms;
    ASSERT_NO_FATAL_FAILURE(
        rig.run(2s, [&](Clock::time_point now) { return now < gap || now >= gapEnds; }));

    // Heard at a moment of the gap (after what was queued before it), or in
    // the first two buffers after it: the first buffer's timing is in doubt
    // until the second tells that the sound stepped, and the clicks placed
    // for the gap hold both players until then, so the click due in the
    // second buffer is placed too late for it.
    const Clock::time_point firstMixAfter = resetAt + 1260ms;
    const auto inGap = [&](Clock::time_point moment) {
        return moment >= gap + HandMetronome::delay &&
               moment < firstMixAfter + HandMetronome::delay + 2 * HandMetronome::bufferTime;
    };
    std::size_t dropped = 0;
    std::size_t next = 0;
    const auto& heard = rig.clicksHeard();
    for (int k = 1; rig.beat(resetAt, interval, k) < rig.heardUntil(); ++k) {
        const Clock::time_point moment = rig.beat(resetAt, interval, k);
        if (inGap(moment)) {
            ++dropped;
            continue;
        }
        ASSERT_LT(next, heard.size()) << "beat " << k << " was not heard";
        EXPECT_TRUE(onTime(heard[next++], moment)) << "beat " << k;
    }
    EXPECT_EQ(next, heard.size()) << "clicks heard that belong to no beat";
    EXPECT_EQ(dropped, 3u); // heard at 1100, 1200 and 1300 ms
    EXPECT_EQ(rig.worker().droppedLate(), dropped);
}

// "off" takes back every tick not yet due, with any click placed for it; a
// tick already due stands, and its click is heard at its moment.
struct OffCase {
    std::chrono::milliseconds offAt; // after "120" at 0
    int clicks;
};

class OffWhileTicksAreOnTheirWay : public ::testing::TestWithParam<OffCase> {};

TEST_P(OffWhileTicksAreOnTheirWay, KeepsOnlyTheTicksAlreadyDue) {
    HandMetronome rig(200ms, 441);
    const Clock::time_point resetAt = rig.now();
    applyTempo(rig.timer(), "120");
    ASSERT_NO_FATAL_FAILURE(rig.run(GetParam().offAt));
    applyTempo(rig.timer(), "off");
    ASSERT_NO_FATAL_FAILURE(rig.run(2s));
    const auto& heard = rig.clicksHeard();
    ASSERT_EQ(heard.size(), static_cast<std::size_t>(GetParam().clicks));
    for (std::size_t k = 0; k < heard.size(); ++k) {
        EXPECT_TRUE(onTime(heard[k], rig.beat(resetAt, 500ms, static_cast<int>(k) + 1)));
    }
}

// Beat 1 is due at 500 ms and heard at 700 ms; beat 2 is made at 800 ms, due
// at 1000 ms and heard at 1200 ms.
INSTANTIATE_TEST_SUITE_P(Moments, OffWhileTicksAreOnTheirWay,
                         ::testing::Values(OffCase{400ms, 0}, OffCase{600ms, 1}, OffCase{900ms, 1},
                                           OffCase{1100ms, 2}));

// A device that is never there, so the output runs on its silent clock.
class NoDevice : public AudioDevice {
public:
    Status open(int, Fill, void*, Deadline) override { return fail("no device"); }
    bool lost() override { return false; }
    void close() override {}
};

// The worker on threads of its own, as the program runs it. Ending it closes
// the mailbox, then the player, so a worker waiting for a tick or for the end
// of a click wakes and a test that fails half-way still ends.
class WorkerThreads {
public:
    WorkerThreads(TickMailbox& mailbox, MetronomeTimer& timer, Player& player)
        : mailbox_(mailbox), player_(player),
          worker_(mailbox, timer, player, nullptr, ClickWorker::Options{}),
          taker_([this] { worker_.takeTicks(); }), clicker_([this] { worker_.playClicks(); }) {}
    ~WorkerThreads() {
        mailbox_.close();
        worker_.close();
        (void)player_.close();
        taker_.join();
        clicker_.join();
    }
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;

private:
    TickMailbox& mailbox_;
    Player& player_;
    ClickWorker worker_;
    BoundedThread taker_;
    BoundedThread clicker_;
};

TEST(ClickWorker, ClosedPlayerFallsSilentAndTheWorkerGoesOn) {
    auto output = AudioOutput::open(std::make_unique<NoDevice>(), AudioOutput::Options{});
    ASSERT_TRUE(output.has_value()) << output.error().message;
    (*output)->waitReady();
    FakePcmSource source(441);
    Player player((*output)->mixer(), source);
    ManualTimerClock clock;
    TickMailbox mailbox;
    MetronomeTimer timer(mailbox, clock);
    WorkerThreads worker(mailbox, timer, player);
    ASSERT_TRUE(player.close().has_value());
    for (int i = 1; i <= 3; ++i) {
        const Clock::time_point now = Clock::now();
        mailbox.offer(Tick{now, now, now});
        ASSERT_TRUE(eventually([&] { return source.rewinds() == i; }));
        EXPECT_FALSE(player.isPlaying());
    }
}

} // namespace
} // namespace kw::metronome
