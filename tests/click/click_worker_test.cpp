#include "click/audio_output.hpp"
#include "click/click_worker.hpp"
#include "click/tempo.hpp"
#include "fake_pcm_source.hpp"
#include "manual_output.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace kw::click {
namespace {

using namespace std::chrono_literals;
using testing::FakePcmSource;
using testing::ManualOutput;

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

// A device that is never there, so the output runs on its silent clock.
class NoDevice : public AudioDevice {
public:
    Status open(int, Fill, void*) override { return fail("no device"); }
    bool lost() override { return false; }
    void close() override {}
};

std::unique_ptr<AudioOutput> silentOutput() {
    auto output = AudioOutput::open(std::make_unique<NoDevice>(), AudioOutput::Options{});
    EXPECT_TRUE(output.has_value());
    (*output)->waitReady();
    return std::move(*output);
}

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
    const auto expected = output.mixer().clock().frameAt(tick.due + clickLatency(output.mixer()));
    ASSERT_TRUE(expected.has_value());
    ASSERT_GT(*expected, output.frameCount()); // still to be mixed

    TickMailbox mailbox;
    std::jthread worker(
        [&](std::stop_token stop) { runClickWorker(mailbox, player, output.mixer(), stop); });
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
    EXPECT_EQ(firstSound, *expected);
    // The worker rewinds once the click has been mixed.
    EXPECT_TRUE(eventually([&] { return source.rewinds() == 1; }));
    worker.request_stop();
}

// The metronome on the silent output: a click of `frames` frames, the timer,
// and the worker on a thread that stops with the rig.
struct SilentMetronome {
    explicit SilentMetronome(std::size_t frames) : source(frames) {}
    ~SilentMetronome() {
        worker.request_stop();
        (void)player.close(); // wakes a worker waiting for the end of a click
    }

    std::unique_ptr<AudioOutput> output = silentOutput();
    FakePcmSource source;
    Player player{output->mixer(), source};
    TickMailbox mailbox;
    MetronomeTimer timer{mailbox};
    std::jthread worker{
        [this](std::stop_token stop) { runClickWorker(mailbox, player, output->mixer(), stop); }};
};

TEST(ClickWorker, OffWhileATickWaitsGivesExactlyOneMoreClick) {
    SilentMetronome rig(8820); // 200 ms
    rig.timer.reset(10ms);
    ASSERT_TRUE(eventually([&] { return rig.player.isPlaying() && rig.mailbox.holdsTick(); }));
    applyTempo(rig.timer, "off");
    // The sounding click ends, the waiting tick clicks once more, then quiet.
    ASSERT_TRUE(eventually([&] { return rig.source.rewinds() == 2; }));
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(rig.source.rewinds(), 2);
    EXPECT_FALSE(rig.player.isPlaying());
}

TEST(ClickWorker, FastestTempoPlaysClicksBackToBack) {
    SilentMetronome rig(2205); // 50 ms
    applyTempo(rig.timer, "60000");
    // Each click is played whole before the next; with one to two buffers per
    // click, a second holds several clicks and never stalls.
    std::this_thread::sleep_for(1s);
    applyTempo(rig.timer, "off");
    const int clicks = rig.source.rewinds();
    EXPECT_GE(clicks, 5);
    EXPECT_LE(clicks, 21); // never more than the mix can hold: 1 s / 50 ms + 1
}

TEST(ClickWorker, ClosedPlayerFallsSilentAndTheWorkerGoesOn) {
    SilentMetronome rig(441);
    ASSERT_TRUE(rig.player.close().has_value());
    for (int i = 1; i <= 3; ++i) {
        rig.mailbox.offer(Tick{Clock::now()});
        ASSERT_TRUE(eventually([&] { return rig.source.rewinds() == i; }));
        EXPECT_FALSE(rig.player.isPlaying());
    }
}

} // namespace
} // namespace kw::click
