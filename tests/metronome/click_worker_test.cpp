#include "audio/output/audio_output.hpp"
#include "metronome/click_worker.hpp"
#include "metronome/tempo.hpp"
#include "support/bounded_wait.hpp"
#include "support/fake_pcm_source.hpp"
#include "support/manual_output.hpp"
#include "support/manual_timer_clock.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace kw::metronome {
namespace {

// The worker drives the audio output's player and mixer.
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
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The latency the tests place clicks by.
constexpr auto latency = 50ms;

// The click worker on a thread of its own. Ending it closes the mailbox, then
// the player, so a worker waiting for a tick or for the end of a click wakes
// and a test that fails half-way still ends.
class WorkerThread {
public:
    WorkerThread(TickMailbox& mailbox, MetronomeTimer& timer, Player& player,
                 std::optional<std::int64_t> clickFrames = std::nullopt)
        : mailbox_(mailbox), player_(player), worker_(mailbox, timer, player, latency, clickFrames),
          taker_([this] { worker_.takeTicks(); }), clicker_([this] { worker_.playClicks(); }) {}
    ~WorkerThread() {
        mailbox_.close();
        worker_.close();
        (void)player_.close();
        taker_.join();
        clicker_.join();
    }
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Ticks that wait for the player, in the mailbox or taken.
    bool tickWaits() { return mailbox_.holdsTick() || worker_.ticksWaiting() > 0; }

private:
    TickMailbox& mailbox_;
    Player& player_;
    ClickWorker worker_;
    BoundedThread taker_;
    BoundedThread clicker_;
};

// A device that is never there, so the output runs on its silent clock.
class NoDevice : public AudioDevice {
public:
    Status open(int, Fill, void*) override { return fail("no device"); }
    bool lost() override { return false; }
    void close() override {}
};

TEST(ClickWorker, ClickStartsAtTheFrameOfItsTickPlusTheLatency) {
    ManualOutput output(2048);
    FakePcmSource source(300);
    Player player(output.mixer(), source);
    // The output has been mixing steadily: one buffer every 2048 frames' time.
    const Clock::time_point start = Clock::now();
    const auto bufferTime = std::chrono::duration_cast<Clock::duration>(2048.0s / 44100.0);
    std::vector<std::int16_t> mixed(2048 * 2);
    int buffer = 0;
    for (; buffer < 40; ++buffer) {
        output.mixNext(mixed, start + buffer * bufferTime);
    }
    // A tick due part-way into the next buffer.
    const Tick tick{start + buffer * bufferTime + 7ms};
    // By hand: the click is heard 50 ms after its tick, so 40 buffers plus
    // 57 ms after the first buffer is heard; 57 ms at 44100 frames a second
    // is 2513.7 frames, which rounds to 2514.
    const std::int64_t expected = 40 * 2048 + 2514;
    ASSERT_GT(expected, output.frameCount()); // still to be mixed

    ManualTimerClock clock;
    TickMailbox mailbox;
    MetronomeTimer timer(mailbox, clock);
    WorkerThread worker(mailbox, timer, player);
    mailbox.offer(tick);
    ASSERT_TRUE(eventually([&] { return player.isPlaying(); }));

    std::int64_t firstSound = -1;
    for (int more = 0; more < 20 && firstSound < 0; ++more, ++buffer) {
        const std::int64_t first = output.frameCount();
        output.mixNext(mixed, start + buffer * bufferTime);
        for (std::size_t frame = 0; frame < 2048; ++frame) {
            if (mixed[frame * 2] != 0) {
                firstSound = first + static_cast<std::int64_t>(frame);
                EXPECT_EQ(mixed[frame * 2], FakePcmSource::sampleFor(0));
                break;
            }
        }
    }
    EXPECT_EQ(firstSound, expected);
    // The worker rewinds once the click has been mixed.
    EXPECT_TRUE(eventually([&] { return source.rewinds() == 1; }));
}

// The metronome on the silent output: a click of `frames` frames, the timer on
// a clock the test advances, and the worker on a thread that stops with the
// rig.
struct SilentMetronome {
    SilentMetronome(std::unique_ptr<AudioOutput> opened, std::size_t frames)
        : output(std::move(opened)), source(frames) {}

    std::unique_ptr<AudioOutput> output;
    FakePcmSource source;
    Player player{output->mixer(), source};
    // The worker places each click by its tick's time on the output's real
    // clock, so this clock starts at the real now.
    ManualTimerClock clock{Clock::now()};
    TickMailbox mailbox;
    MetronomeTimer timer{mailbox, clock};
    WorkerThread worker{mailbox, timer, player};
};

// Fails the test at once when the silent output cannot be opened.
void startSilentMetronome(std::size_t frames, std::unique_ptr<SilentMetronome>& rig) {
    auto output = AudioOutput::open(std::make_unique<NoDevice>(), AudioOutput::Options{});
    ASSERT_TRUE(output.has_value()) << output.error().message;
    (*output)->waitReady();
    rig = std::make_unique<SilentMetronome>(std::move(*output), frames);
}

TEST(ClickWorker, OffWhileATickWaitsGivesExactlyOneMoreClick) {
    std::unique_ptr<SilentMetronome> started;
    ASSERT_NO_FATAL_FAILURE(startSilentMetronome(22050, started)); // 500 ms
    SilentMetronome& rig = *started;
    rig.timer.reset(10ms);
    rig.clock.advance(10ms); // the first tick: its click sounds
    ASSERT_TRUE(eventually([&] { return rig.player.isPlaying(); }));
    rig.clock.advance(10ms); // the second waits for the end of that click
    ASSERT_TRUE(eventually([&] { return rig.player.isPlaying() && rig.worker.tickWaits(); }));
    applyTempo(rig.timer, "off");
    // The sounding click ends, the waiting tick clicks once more, then quiet.
    ASSERT_TRUE(eventually([&] { return rig.source.rewinds() == 2; }));
    rig.clock.advance(1s);
    EXPECT_FALSE(rig.worker.tickWaits());
    EXPECT_EQ(rig.source.rewinds(), 2);
    EXPECT_FALSE(rig.player.isPlaying());
}

TEST(ClickWorker, FastestTempoPlaysClicksBackToBack) {
    constexpr int bufferFrames = 441; // 10 ms
    constexpr int clickBuffers = 5;   // a 50 ms click
    ManualOutput output(bufferFrames);
    FakePcmSource source(bufferFrames * clickBuffers);
    Player player(output.mixer(), source);
    ManualTimerClock clock;
    TickMailbox mailbox;
    MetronomeTimer timer(mailbox, clock);
    WorkerThread worker(mailbox, timer, player);

    // The output's clock runs an hour ahead of the ticks, so every tick's
    // frame has passed and each click starts with the next buffer mixed.
    Clock::time_point mixedAt = clock.now() + 1h;
    std::vector<std::int16_t> mixed(bufferFrames * 2);
    // Mixes one click's worth of buffers, the timer firing every 1 ms
    // meanwhile; true when they held exactly one whole click.
    const auto mixOneClick = [&](bool sounding) {
        bool whole = true;
        for (int buffer = 0; buffer < clickBuffers; ++buffer) {
            clock.advance(10ms);
            output.mixNext(mixed, mixedAt);
            mixedAt += 10ms;
            for (std::size_t frame = 0; frame < mixed.size() / 2; ++frame) {
                const std::size_t clickFrame = std::size_t(buffer * bufferFrames) + frame;
                const std::int16_t want = sounding ? FakePcmSource::sampleFor(clickFrame) : 0;
                if (mixed[frame * 2] != want) {
                    ADD_FAILURE() << "buffer " << buffer << " frame " << frame << ": "
                                  << mixed[frame * 2] << " instead of " << want;
                    whole = false;
                    break;
                }
            }
        }
        return whole;
    };

    applyTempo(timer, "60000"); // 1 ms
    clock.advance(1ms);
    for (int click = 1; click <= 4; ++click) {
        // A tick made during the previous click waits; it starts this click
        // at once, so no buffer goes without sound and no two clicks overlap.
        ASSERT_TRUE(eventually([&] { return player.isPlaying(); })) << "click " << click;
        ASSERT_TRUE(mixOneClick(true)) << "click " << click;
        ASSERT_TRUE(eventually([&] { return source.rewinds() == click; })) << "click " << click;
    }
    // Fifty firings made one tick per click; the rest were dropped. After
    // "off" the tick that waits makes one more click, then all is quiet.
    applyTempo(timer, "off");
    ASSERT_TRUE(eventually([&] { return player.isPlaying(); }));
    ASSERT_TRUE(mixOneClick(true));
    ASSERT_TRUE(eventually([&] { return source.rewinds() == 5; }));
    EXPECT_TRUE(mixOneClick(false));
    EXPECT_EQ(source.rewinds(), 5);
    EXPECT_FALSE(worker.tickWaits());
}

TEST(ClickWorker, ClosedPlayerFallsSilentAndTheWorkerGoesOn) {
    std::unique_ptr<SilentMetronome> started;
    ASSERT_NO_FATAL_FAILURE(startSilentMetronome(441, started));
    SilentMetronome& rig = *started;
    ASSERT_TRUE(rig.player.close().has_value());
    for (int i = 1; i <= 3; ++i) {
        rig.mailbox.offer(Tick{Clock::now()});
        ASSERT_TRUE(eventually([&] { return rig.source.rewinds() == i; }));
        EXPECT_FALSE(rig.player.isPlaying());
    }
}

} // namespace
} // namespace kw::metronome
