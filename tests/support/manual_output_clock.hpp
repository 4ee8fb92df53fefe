// An output clock that moves only when a test advances it. The output's
// threads wait on it as on the steady clock, untimed waits included;
// advance() wakes each of them, and settle() returns once every one is
// waiting again, so a test knows that the output has done all it does at the
// new moment.
#pragma once

#include "audio/output/output_clock.hpp"
#include "support/bounded_wait.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kw::testing {

class ManualOutputClock final : public audio::OutputClock {
public:
    // Well away from the clock's epoch, as a steady clock that has run a
    // while.
    // The audio output waits on its clock on two threads: its silent output
    // and its supervisor.
    static constexpr std::size_t outputThreads = 2;

    // `threads`: how many threads wait on the clock, which settle() waits
    // for until each has come to its first wait.
    explicit ManualOutputClock(std::size_t threads = outputThreads,
                               Clock::time_point start = Clock::time_point{} +
                                                         std::chrono::hours(7))
        : threads_(threads), now_(start) {}

    Clock::time_point now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }

    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                   Clock::time_point deadline, const std::function<bool()>& done) override {
        const std::thread::id me = std::this_thread::get_id();
        {
            std::lock_guard registry(mutex_);
            Waiter& waiter = waiters_[me];
            waiter.mutex = lock.mutex();
            waiter.changed = &changed;
            waiter.blocked = false;
        }
        for (;;) {
            if (done()) {
                return true;
            }
            {
                // The moment and the waiter's mark at once: an advance after
                // this notifies under the waiter's mutex, which is held until
                // the wait below has begun.
                std::lock_guard registry(mutex_);
                Waiter& waiter = waiters_[me];
                if (now_ >= deadline) {
                    waiter.blocked = false;
                    return false;
                }
                waiter.blocked = true;
                waiter.waitingAt = generation_;
            }
            changed.wait(lock);
            std::lock_guard registry(mutex_);
            waiters_[me].blocked = false;
        }
    }

    // Moves the clock on by `by` and wakes every wait.
    void advance(Clock::duration by) {
        std::vector<std::pair<std::mutex*, std::condition_variable*>> toWake;
        {
            std::lock_guard registry(mutex_);
            now_ += by;
            ++generation_;
            for (const auto& [thread, waiter] : waiters_) {
                toWake.emplace_back(waiter.mutex, waiter.changed);
            }
        }
        for (const auto& [mutex, changed] : toWake) {
            std::lock_guard lock(*mutex);
            changed->notify_all();
        }
    }

    // Returns once the threads that wait on this clock (but the caller's)
    // have all come, and each is waiting again at the moment the last
    // advance set: true within `limit` of real time. A thread that has
    // stopped waiting on the clock for good must not be left running when
    // this is called.
    bool settle(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const std::thread::id me = std::this_thread::get_id();
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            {
                std::lock_guard registry(mutex_);
                std::size_t others = 0;
                bool settled = true;
                for (const auto& [thread, waiter] : waiters_) {
                    others += thread == me ? 0 : 1;
                    settled = settled &&
                              (thread == me || (waiter.blocked && waiter.waitingAt == generation_));
                }
                if (settled && others >= threads_) {
                    return true;
                }
            }
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }

    // Advances a step at a time, settling after each: the output's threads
    // see every moment on the way, as they would in real time.
    bool run(Clock::duration span, Clock::duration step = std::chrono::milliseconds(5)) {
        for (Clock::duration done{}; done < span; done += step) {
            advance(step);
            if (!settle()) {
                return false;
            }
        }
        return true;
    }

private:
    // A thread that waits on the clock, and where it waits.
    struct Waiter {
        std::mutex* mutex = nullptr;
        std::condition_variable* changed = nullptr;
        bool blocked = false;
        std::uint64_t waitingAt = 0; // the generation it last began to wait at
    };

    const std::size_t threads_;
    std::mutex mutex_;
    Clock::time_point now_;
    std::uint64_t generation_ = 1;
    std::map<std::thread::id, Waiter> waiters_;
};

} // namespace kw::testing
