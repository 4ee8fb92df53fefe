/*
 * Runs a periodic schedule on the timer's own thread and hands each firing to a one-slot mailbox.
 * Callers change the schedule under the mutex and bump a generation count, which wakes the thread
 * to re-read it. The consumer waits on the mailbox's own lock, so a slow one loses ticks instead
 * of delaying the schedule.
 */
#include "click/metronome_timer.hpp"

#include <utility>

namespace kw::click {

bool TickMailbox::offer(Tick tick) {
    {
        std::lock_guard lock(mutex_);
        if (slot_) {
            return false;
        }
        slot_ = tick;
    }
    filled_.notify_one();
    return true;
}

std::optional<Tick> TickMailbox::take(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (!filled_.wait(lock, stop, [&] { return slot_.has_value(); })) {
        return std::nullopt;
    }
    // Empties the slot under the same lock that saw it full, so the next offer can succeed.
    return std::exchange(slot_, std::nullopt);
}

bool TickMailbox::holdsTick() {
    std::lock_guard lock(mutex_);
    return slot_.has_value();
}

Clock::time_point nextFiring(Clock::time_point scheduled, Clock::duration interval,
                             Clock::time_point now) {
    if (now < scheduled + interval) {
        return scheduled + interval;
    }
    // With scheduled at 0, an interval of 500 ms and now at 1200 ms, missed is 2 and the result
    // 1500 ms.
    const auto missed = (now - scheduled) / interval; // whole intervals already past
    return scheduled + (missed + 1) * interval;
}

MetronomeTimer::MetronomeTimer(TickMailbox& mailbox)
    : mailbox_(mailbox), thread_([this](std::stop_token stop) { run(stop); }) {}

MetronomeTimer::~MetronomeTimer() {
    // The join comes when thread_ is destroyed, which happens first because it is declared last,
    // while the mutex and condition variable still exist.
    thread_.request_stop();
    changed_.notify_all();
}

void MetronomeTimer::reset(Clock::duration interval) {
    {
        std::lock_guard lock(mutex_);
        interval_ = interval;
        next_ = Clock::now() + interval;
        running_ = true;
        ++generation_;
    }
    changed_.notify_all();
}

void MetronomeTimer::stop() {
    {
        std::lock_guard lock(mutex_);
        running_ = false;
        ++generation_;
    }
    changed_.notify_all();
}

bool MetronomeTimer::running() {
    std::lock_guard lock(mutex_);
    return running_;
}

Clock::duration MetronomeTimer::interval() {
    std::lock_guard lock(mutex_);
    return interval_;
}

void MetronomeTimer::run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        if (!running_) {
            changed_.wait(lock, stop, [&] { return running_; });
            continue;
        }
        const Clock::time_point due = next_;
        // A reset while running leaves running_ true, so the wait compares this count to notice
        // that next_ was replaced.
        const std::uint64_t generation = generation_;
        // Wakes early when reset or stopped: the schedule is then re-read.
        if (changed_.wait_until(lock, stop, due, [&] { return generation_ != generation; })) {
            continue;
        }
        if (stop.stop_requested()) {
            break;
        }
        // Reset and stop take this lock, so none slips in between the check
        // above and this firing.
        mailbox_.offer(Tick{due});
        next_ = nextFiring(due, interval_, Clock::now());
    }
}

} // namespace kw::click
