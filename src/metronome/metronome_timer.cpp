#include "metronome/metronome_timer.hpp"

#include <algorithm>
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

std::optional<Tick> TickMailbox::tryTake() {
    std::lock_guard lock(mutex_);
    return std::exchange(slot_, std::nullopt);
}

void TickMailbox::withdrawIf(const std::function<bool(const Tick&)>& unwanted) {
    std::lock_guard lock(mutex_);
    if (slot_ && unwanted(*slot_)) {
        slot_.reset();
    }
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

MetronomeTimer::MetronomeTimer(TickMailbox& mailbox, TimerClock& clock, Clock::duration latency)
    : mailbox_(mailbox), clock_(clock), latency_(std::max(latency, Clock::duration::zero())) {}

MetronomeTimer::MetronomeTimer(TickMailbox& mailbox, std::unique_ptr<TimerClock> clock,
                               Clock::duration latency)
    : mailbox_(mailbox), ownedClock_(std::move(clock)), clock_(*ownedClock_),
      latency_(std::max(latency, Clock::duration::zero())) {}

Result<std::unique_ptr<MetronomeTimer>>
MetronomeTimer::start(TickMailbox& mailbox, Clock::duration latency,
                      const platform::ThreadStarter& starter) {
    auto clock = SteadyTimerClock::start(starter);
    if (!clock) {
        return std::unexpected(clock.error());
    }
    try {
        return std::unique_ptr<MetronomeTimer>(
            new MetronomeTimer(mailbox, std::move(*clock), latency));
    } catch (const std::bad_alloc&) {
        return fail("cannot start the metronome timer: out of memory");
    }
}

MetronomeTimer::~MetronomeTimer() {
    clock_.cancel();
    // The clock's thread ends before the members it fires into go.
    ownedClock_.reset();
}

void MetronomeTimer::reset(Clock::duration interval, std::optional<Clock::time_point> from,
                           GridOrigin grid) {
    {
        std::lock_guard lock(mutex_);
        const Clock::time_point now = clock_.now();
        endSchedule(now);
        interval_ = interval;
        const Clock::time_point start = std::min(from.value_or(now), now);
        origin_ = start;
        lastDue_ = start;
        grid_ = std::move(grid);
        next_ = start + interval;
        if (next_ <= now) {
            next_ = nextFiring(start, interval, now);
        }
        running_ = true;
        scheduleNext();
    }
    changed();
}

void MetronomeTimer::stop() {
    {
        std::lock_guard lock(mutex_);
        endSchedule(clock_.now());
        running_ = false;
        grid_ = {};
        clock_.cancel();
    }
    changed();
}

// Ticks made ahead of their time by the schedule that ends here, and not yet
// due, no longer stand; the one waiting in the mailbox goes at once.
void MetronomeTimer::endSchedule(Clock::time_point now) {
    endedAt_[generation_ % remembered] = now;
    ++generation_;
    if (latency_ > Clock::duration::zero()) {
        mailbox_.withdrawIf([&](const Tick& tick) { return tick.due > now; });
    }
}

bool MetronomeTimer::stands(const Tick& tick) {
    std::lock_guard lock(mutex_);
    if (tick.schedule == generation_) {
        return true;
    }
    if (tick.schedule > generation_ || generation_ - tick.schedule > remembered) {
        return false;
    }
    return tick.due <= endedAt_[tick.schedule % remembered];
}

void MetronomeTimer::onChange(std::function<void()> listener) {
    std::lock_guard lock(listenerMutex_);
    listener_ = std::move(listener);
}

void MetronomeTimer::changed() {
    std::lock_guard lock(listenerMutex_);
    if (listener_) {
        listener_();
    }
}

bool MetronomeTimer::running() {
    std::lock_guard lock(mutex_);
    return running_;
}

Clock::duration MetronomeTimer::interval() {
    std::lock_guard lock(mutex_);
    return interval_;
}

// As early as the latency, at most an interval ahead, so each tick fires
// after the one before it is due and the first after its reset.
Clock::duration MetronomeTimer::leadNow() const {
    return std::min(latency_, interval_);
}

void MetronomeTimer::scheduleNext() {
    clock_.wakeAt(next_ - leadNow(),
                  [this, generation = generation_](Clock::time_point) { fire(generation); });
}

// The grid's origin as it stands now moves the beat about to be made with it,
// keeping its number on the grid; a beat that would come within half an
// interval of the last one made gives way to the next.
void MetronomeTimer::followGrid() {
    if (!grid_) {
        return;
    }
    const std::optional<Clock::time_point> origin = grid_(next_);
    if (!origin) {
        return;
    }
    const auto beat = (next_ - origin_ + interval_ / 2) / interval_;
    origin_ = *origin;
    next_ = origin_ + beat * interval_;
    while (next_ <= lastDue_ + interval_ / 2) {
        next_ += interval_;
    }
}

void MetronomeTimer::fire(std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    // A firing that was under way when a reset or stop came belongs to a
    // schedule that is gone. Reset and stop take this lock, so none slips in
    // between this check and the tick.
    if (!running_ || generation != generation_) {
        return;
    }
    followGrid();
    mailbox_.offer(Tick{next_, next_ + latency_, next_ - leadNow(), generation_});
    lastDue_ = next_;
    // A firing that comes late skips the ticks whose firing it missed.
    next_ = nextFiring(next_, interval_, clock_.now() + leadNow());
    scheduleNext();
}

} // namespace kw::metronome
