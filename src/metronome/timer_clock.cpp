/*
 * Keeps one waiting thread that fires the latest wake-up asked for. wakeAt and cancel only change
 * the pending state under the mutex and signal; run, on the thread, does the waiting and makes the
 * call. The destructor sets a flag under the same mutex and joins.
 */
#include "metronome/timer_clock.hpp"

#include <new>
#include <utility>

namespace kw::metronome {

Result<std::unique_ptr<SteadyTimerClock>>
SteadyTimerClock::start(const platform::ThreadStarter& starter) {
    std::unique_ptr<SteadyTimerClock> clock(new (std::nothrow) SteadyTimerClock());
    if (!clock) {
        return fail("cannot start the metronome timer: out of memory");
    }
    // The raw pointer stays good when the unique_ptr is returned, since the clock itself does not
    // move.
    auto thread = platform::startThread(
        "the metronome timer", [raw = clock.get()] { raw->run(); }, starter);
    if (!thread) {
        return std::unexpected(thread.error());
    }
    clock->thread_ = std::move(*thread);
    return clock;
}

SteadyTimerClock::~SteadyTimerClock() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // Not joinable when the thread could not be started and start drops the clock.
    if (thread_.joinable()) {
        thread_.join();
    }
}

Clock::time_point SteadyTimerClock::now() {
    return Clock::now();
}

void SteadyTimerClock::wakeAt(Clock::time_point due, Firing firing) {
    {
        std::lock_guard lock(mutex_);
        due_ = due;
        firing_ = std::move(firing);
        // Counted, so that a replacement with the same due time is noticed too.
        ++requests_;
    }
    changed_.notify_all();
}

void SteadyTimerClock::cancel() {
    {
        std::lock_guard lock(mutex_);
        due_.reset();
        firing_ = nullptr;
        ++requests_;
    }
    changed_.notify_all();
}

void SteadyTimerClock::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (!due_) {
            changed_.wait(lock, [&] { return stopping_ || due_.has_value(); });
            continue;
        }
        const Clock::time_point due = *due_;
        const std::uint64_t seen = requests_;
        // Wakes early when the wake-up is replaced or cancelled: it is then
        // read again.
        if (changed_.wait_until(lock, due, [&] { return stopping_ || requests_ != seen; })) {
            continue;
        }
        // Emptied before unlocking: clearing afterwards would wipe out a wake-up the firing had
        // just asked for.
        Firing firing = std::exchange(firing_, nullptr);
        due_.reset();
        // Unlocked, so that the firing can ask for its successor.
        lock.unlock();
        firing(due);
        lock.lock();
    }
}

} // namespace kw::metronome
