// Waiting on an atomic word: no wake may be lost. Two threads hand a turn
// back and forth many times, each waiting for the other's change; a wake that
// fell between a waiter's check and its sleep would leave both asleep, and
// the test would never end (the runner's time limit fails it).
#include "platform/atomic_wait.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace kw::platform {
namespace {

TEST(AtomicWait, NoWakeIsLostOverManyHandOvers) {
    constexpr std::uint32_t rounds = 100000;
    std::atomic<std::uint32_t> turn{0};
    // Even values are the first thread's turn, odd ones the second's.
    const auto take = [&turn](std::uint32_t parity) {
        for (std::uint32_t i = 0; i < rounds; ++i) {
            for (std::uint32_t seen = turn.load(); seen % 2 != parity; seen = turn.load()) {
                waitWhileEqual(turn, seen);
            }
            turn.fetch_add(1);
            wakeAll(turn);
        }
    };
    std::thread second(take, 1u);
    take(0u);
    second.join();
    EXPECT_EQ(turn.load(), 2 * rounds);
}

TEST(AtomicWait, ReturnsAtOnceWhenTheWordHasChanged) {
    std::atomic<int> word{5};
    waitWhileEqual(word, 4); // holds 5, not 4: no wait
    EXPECT_EQ(word.load(), 5);
}

} // namespace
} // namespace kw::platform
