// Threads that wait must wake when they are told to end, every time, also
// when the word comes just as they go to sleep. Each test repeats that race
// many times and waits for the end with a limit, so a lost wake-up fails the
// test instead of hanging the run.
#include "metronome/click_worker.hpp"
#include "metronome/metronome_timer.hpp"
#include "metronome/timer_clock.hpp"
#include "support/bounded_wait.hpp"
#include "support/fake_pcm_source.hpp"
#include "support/manual_output.hpp"
#include "support/manual_timer_clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace kw::metronome {
namespace {

// The worker drives the audio output's player and mixer.
using namespace audio;

using namespace std::chrono_literals;
using testing::Detached;
using testing::FakePcmSource;
using testing::ManualOutput;
using testing::ManualTimerClock;

constexpr int rounds = 300;
constexpr auto limit = 120s;

// A clock whose thread was stopped through a stop token hung in one of three
// thousand rounds under Wine on a busy machine; a thousand keep the test short.
TEST(SteadyTimerClock, DestroyedWhileItsThreadWaitsEndsEveryTime) {
    auto failures = std::make_shared<std::atomic<int>>(0);
    Detached run([failures] {
        for (int round = 0; round < 1000; ++round) {
            auto clock = SteadyTimerClock::start();
            if (!clock) {
                ++*failures;
                continue;
            }
            // Every other round the thread waits for a wake-up due in an
            // hour; otherwise it waits for one to be asked for.
            if (round % 2 == 0) {
                (*clock)->wakeAt(Clock::now() + 1h, [](Clock::time_point) {});
            }
            // Long enough, mostly, for the thread to be asleep when the
            // destructor stops it.
            std::this_thread::sleep_for(std::chrono::microseconds(round % 3 * 500));
        }
    });
    ASSERT_TRUE(run.endsWithin(limit)) << "a destroyed clock's thread never ended";
    EXPECT_EQ(failures->load(), 0);
}

TEST(TickMailbox, CloseWakesAWaitingTakerEveryTime) {
    Detached run([] {
        for (int round = 0; round < rounds; ++round) {
            TickMailbox mailbox;
            std::thread taker([&] {
                while (mailbox.take()) {
                }
            });
            mailbox.offer(Tick{Clock::now(), Clock::now(), Clock::now()});
            std::this_thread::sleep_for(std::chrono::microseconds(round % 3 * 500));
            mailbox.close();
            taker.join();
        }
    });
    EXPECT_TRUE(run.endsWithin(limit)) << "a taker of a closed mailbox never woke";
}

// The output never mixes, so each worker stays waiting for the end of its
// click until the player is closed.
TEST(ClickWorker, ClosingThePlayerEndsAWorkerWaitingForItsClickEveryTime) {
    struct Rig {
        ManualOutput output{441};
        FakePcmSource source{44100};
        Player player{output.mixer(), source};
        TickMailbox mailbox;
        ManualTimerClock clock;
        MetronomeTimer timer{mailbox, clock};
        ClickWorker clicks{mailbox, timer, player, nullptr, ClickWorker::Options{}};
    };
    auto stuck = std::make_shared<std::atomic<int>>(0);
    Detached run([stuck] {
        for (int round = 0; round < rounds / 3; ++round) {
            auto rig = std::make_shared<Rig>();
            std::thread worker([rig] { rig->clicks.playClicks(); });
            std::thread taker([rig] { rig->clicks.takeTicks(); });
            rig->mailbox.offer(Tick{Clock::now(), Clock::now(), Clock::now()});
            // Until the worker has started the click; a bounded wait.
            for (int wait = 0; wait < 5000 && !rig->player.isPlaying(); ++wait) {
                std::this_thread::sleep_for(1ms);
            }
            if (!rig->player.isPlaying()) {
                ++*stuck;
            }
            rig->mailbox.close();
            rig->clicks.close();
            (void)rig->player.close();
            worker.join();
            taker.join();
        }
    });
    ASSERT_TRUE(run.endsWithin(limit)) << "a worker waiting for its click never ended";
    EXPECT_EQ(stuck->load(), 0) << "rounds in which the worker never started its click";
}

} // namespace
} // namespace kw::metronome
