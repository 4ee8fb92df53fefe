/*
 * Runs one thread that calls a firing at the time asked for, with at most one wake-up pending.
 * wakeAt and cancel replace the pending due time and firing under mutex_, count the change in
 * requests_ and notify; run waits for the due time and looks again whenever the count has moved.
 * The destructor sets stopping_ and joins the thread, so it must not run inside a firing.
 */
#include "click/timer_clock.hpp"

#include <new>
#include <system_error>
#include <utility>

namespace kw::click {

std::thread startThread(std::function<void()> body) {
    return std::thread(std::move(body));
}

Result<std::unique_ptr<SteadyTimerClock>> SteadyTimerClock::start(const ThreadStarter& starter) {
    std::unique_ptr<SteadyTimerClock> clock;
    try {
        clock.reset(new SteadyTimerClock());
        // The thread gets a raw pointer, which stays good because the destructor joins before the
        // object goes.
        clock->thread_ = starter([raw = clock.get()] { raw->run(); });
    } catch (const std::system_error& error) {
        return failSystem(error.code().value(),
                          std::string("cannot start the metronome timer: ") + error.what());
    } catch (const std::bad_alloc&) {
        return fail("cannot start the metronome timer: out of memory");
    }
    return clock;
}

SteadyTimerClock::~SteadyTimerClock() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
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
        // Counted so that run notices a replacement even when its due time is the same as before.
        ++requests_;
    }
    changed_.notify_all();
}

// A firing that run has already taken out is neither stopped nor waited for.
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
        Firing firing = std::exchange(firing_, nullptr);
        due_.reset();
        // Unlocked, so that the firing can ask for its successor.
        lock.unlock();
        firing(due);
        lock.lock();
    }
}

} // namespace kw::click
