#include "metronome/metronome_timer.hpp"

#include <new>
#include <utility>

namespace kw::metronome {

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

std::optional<Tick> TickMailbox::take() {
    std::unique_lock lock(mutex_);
    filled_.wait(lock, [&] { return closed_ || slot_.has_value(); });
    if (closed_) {
        return std::nullopt;
    }
    return std::exchange(slot_, std::nullopt);
}

bool TickMailbox::holdsTick() {
    std::lock_guard lock(mutex_);
    return slot_.has_value();
}

void TickMailbox::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    filled_.notify_all();
}

Clock::time_point nextFiring(Clock::time_point scheduled, Clock::duration interval,
                             Clock::time_point now) {
    if (now < scheduled + interval) {
        return scheduled + interval;
    }
    const auto missed = (now - scheduled) / interval; // whole intervals already past
    return scheduled + (missed + 1) * interval;
}

MetronomeTimer::MetronomeTimer(TickMailbox& mailbox, TimerClock& clock)
    : mailbox_(mailbox), clock_(clock) {}

MetronomeTimer::MetronomeTimer(TickMailbox& mailbox, std::unique_ptr<TimerClock> clock)
    : mailbox_(mailbox), ownedClock_(std::move(clock)), clock_(*ownedClock_) {}

Result<std::unique_ptr<MetronomeTimer>>
MetronomeTimer::start(TickMailbox& mailbox, const platform::ThreadStarter& starter) {
    auto clock = SteadyTimerClock::start(starter);
    if (!clock) {
        return std::unexpected(clock.error());
    }
    try {
        return std::unique_ptr<MetronomeTimer>(new MetronomeTimer(mailbox, std::move(*clock)));
    } catch (const std::bad_alloc&) {
        return fail("cannot start the metronome timer: out of memory");
    }
}

MetronomeTimer::~MetronomeTimer() {
    clock_.cancel();
    // The clock's thread ends before the members it fires into go.
    ownedClock_.reset();
}

void MetronomeTimer::reset(Clock::duration interval) {
    std::lock_guard lock(mutex_);
    interval_ = interval;
    next_ = clock_.now() + interval;
    running_ = true;
    ++generation_;
    scheduleNext();
}

void MetronomeTimer::stop() {
    std::lock_guard lock(mutex_);
    running_ = false;
    ++generation_;
    clock_.cancel();
}

bool MetronomeTimer::running() {
    std::lock_guard lock(mutex_);
    return running_;
}

Clock::duration MetronomeTimer::interval() {
    std::lock_guard lock(mutex_);
    return interval_;
}

void MetronomeTimer::scheduleNext() {
    clock_.wakeAt(
        next_, [this, generation = generation_](Clock::time_point due) { fire(due, generation); });
}

void MetronomeTimer::fire(Clock::time_point due, std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    // A firing that was under way when a reset or stop came belongs to a
    // schedule that is gone. Reset and stop take this lock, so none slips in
    // between this check and the tick.
    if (!running_ || generation != generation_) {
        return;
    }
    mailbox_.offer(Tick{due});
    next_ = nextFiring(due, interval_, clock_.now());
    scheduleNext();
}

} // namespace kw::metronome
