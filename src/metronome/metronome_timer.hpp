// The metronome timer: a periodic timer whose firings drop ticks into a
// one-slot mailbox that the click worker takes them from.
#pragma once

#include "metronome/timer_clock.hpp"
#include "util/error.hpp"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace kw::metronome {

struct Tick {
    Clock::time_point due;      // its beat's place on the schedule
    Clock::time_point heardAt;  // when its click is to be heard: due plus the latency
    Clock::time_point firedAt;  // when the timer was to make it: due less the lead
    std::uint64_t schedule = 0; // which of the timer's schedules made it
};

// Holds at most one tick. Offering never waits; taking waits for a tick.
//
// A taker is ended by closing the mailbox, not by a stop token: with
// libstdc++ 12 on Windows, a condition_variable_any wait that a stop request
// wakes removes its stop callback by waiting on a semaphore built on the same
// lossy wait as std::atomic::wait (see platform/atomic_wait.hpp). When the
// request's release falls just before that wait, the taker sleeps for good
// and whoever joins it hangs.
class TickMailbox {
public:
    // False when the slot was full and `tick` was dropped.
    bool offer(Tick tick);
    // Drops the tick waiting, if `unwanted` says so of it.
    void withdrawIf(const std::function<bool(const Tick&)>& unwanted);
    // Waits for a tick; nullopt once the mailbox is closed.
    std::optional<Tick> take();
    // The tick waiting, if there is one; never waits.
    std::optional<Tick> tryTake();
    bool holdsTick();
    // Wakes every taker, and take returns nothing from then on. The program
    // never closes its mailbox: its worker runs until the process ends.
    void close();

private:
    std::mutex mutex_;
    std::condition_variable filled_;
    std::optional<Tick> slot_;
    bool closed_ = false;
};

// The first firing time after `now` of a schedule that fired at `scheduled`:
// scheduled plus a whole number (at least one) of intervals, so a late firing
// skips the times it missed and the schedule keeps its phase.
Clock::time_point nextFiring(Clock::time_point scheduled, Clock::duration interval,
                             Clock::time_point now);

// Fires on the wake-ups of its clock; a firing offers a tick and drops it
// when the slot is full. Each tick carries the moment its click is to be
// heard: its due moment plus the latency, one value for every client of a
// band. A timer with a latency fires each tick early by as much (at most an
// interval early, and never before the reset that started its schedule), so
// that its click can be placed well before it is heard; a reset or stop then
// takes back the ticks it made that are not due yet, the waiting one and,
// through onChange, any whose click was placed. Without a latency, reset and
// stop never touch the mailbox.
class MetronomeTimer {
public:
    // Runs on `clock`, which must outlive it. Starts stopped, with an interval
    // of one second that never fires.
    MetronomeTimer(TickMailbox& mailbox, TimerClock& clock, Clock::duration latency = {});
    // The program's timer: on the steady clock, firing on a thread of its own.
    // A thread that cannot be created is an error.
    static Result<std::unique_ptr<MetronomeTimer>>
    start(TickMailbox& mailbox, Clock::duration latency = {},
          const platform::ThreadStarter& starter = platform::startStdThread);
    ~MetronomeTimer();
    MetronomeTimer(const MetronomeTimer&) = delete;
    MetronomeTimer& operator=(const MetronomeTimer&) = delete;

    // Where a schedule's beats fall as more is learnt (the band agrees on the
    // beat): the origin, beat k due at origin + k * interval, for the beat
    // near the moment given; nothing keeps the origin as it is. Asked before
    // each tick is made, on the timer's thread and under its lock: it must
    // answer at once.
    using GridOrigin = std::function<std::optional<Clock::time_point>(Clock::time_point beat)>;

    // Runs with `interval` (positive); the first tick is due one interval
    // after `from` (when the instruction came; now if not given, and never
    // later than now). Ticks due before now are not made: the schedule goes
    // on from the first that is still to come, on its grid. With `grid`, the
    // grid's origin may move while the schedule runs; a beat never comes
    // within half an interval of the one before it, so a move doubles no
    // click.
    void reset(Clock::duration interval, std::optional<Clock::time_point> from = std::nullopt,
               GridOrigin grid = {});
    // No firing happens after this returns.
    void stop();

    bool running();
    Clock::duration interval();
    Clock::duration latency() const { return latency_; }

    // Whether `tick` still stands: it was made by the schedule running now,
    // or it was due by the moment its schedule was reset or stopped.
    bool stands(const Tick& tick);
    // Called after every reset and stop, once the change is made and outside
    // the timer's lock, on the thread that made it: a tick that stood before
    // may not now. Replaces the one set before; empty: none.
    void onChange(std::function<void()> listener);

private:
    MetronomeTimer(TickMailbox& mailbox, std::unique_ptr<TimerClock> clock,
                   Clock::duration latency);
    // Asks the clock for the firing of the tick due at next_; the caller
    // holds mutex_.
    void scheduleNext();
    Clock::duration leadNow() const;
    void fire(std::uint64_t generation);
    // Before a tick is made; the caller holds mutex_.
    void followGrid();
    // The schedule running until now is over; the caller holds mutex_.
    void endSchedule(Clock::time_point now);
    void changed();

    TickMailbox& mailbox_;
    std::unique_ptr<TimerClock> ownedClock_;
    TimerClock& clock_;
    const Clock::duration latency_;
    std::mutex mutex_;
    bool running_ = false;
    Clock::duration interval_ = std::chrono::seconds(1);
    Clock::time_point next_{};    // when the next tick is due
    Clock::time_point origin_{};  // the schedule's beat 0
    Clock::time_point lastDue_{}; // when the last tick made was due
    GridOrigin grid_;
    std::uint64_t generation_ = 0; // changes with every reset and stop
    // When each of the last schedules ended, by generation modulo its size:
    // ticks of older ones no longer stand.
    static constexpr std::size_t remembered = 16;
    std::array<Clock::time_point, remembered> endedAt_{};
    std::mutex listenerMutex_;
    std::function<void()> listener_;
};

} // namespace kw::metronome
