// The metronome timer: a periodic timer whose firings drop ticks into a
// one-slot mailbox that the click worker takes them from.
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace kw::click {

using Clock = std::chrono::steady_clock;

struct Tick {
    Clock::time_point due; // the schedule time of the firing that made it
};

// Holds at most one tick. Offering never waits; taking waits for a tick.
class TickMailbox {
public:
    // False when the slot was full and `tick` was dropped.
    bool offer(Tick tick);
    // Waits for a tick; nullopt only when `stop` is requested.
    std::optional<Tick> take(std::stop_token stop = {});
    bool holdsTick();

private:
    std::mutex mutex_;
    std::condition_variable_any filled_;
    std::optional<Tick> slot_;
};

// The first firing time after `now` of a schedule that fired at `scheduled`:
// scheduled plus a whole number (at least one) of intervals, so a late firing
// skips the times it missed and the schedule keeps its phase.
Clock::time_point nextFiring(Clock::time_point scheduled, Clock::duration interval,
                             Clock::time_point now);

// Fires on its own thread. Reset and stop never touch the mailbox; a firing
// offers a tick and drops it when the slot is full.
class MetronomeTimer {
public:
    // Starts stopped, with an interval of one second that never fires.
    explicit MetronomeTimer(TickMailbox& mailbox);
    ~MetronomeTimer();
    MetronomeTimer(const MetronomeTimer&) = delete;
    MetronomeTimer& operator=(const MetronomeTimer&) = delete;

    // Runs with `interval` (positive); the first firing comes one interval
    // after this call.
    void reset(Clock::duration interval);
    // No firing happens after this returns.
    void stop();

    bool running();
    Clock::duration interval();

private:
    void run(std::stop_token stop);

    TickMailbox& mailbox_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    bool running_ = false;
    Clock::duration interval_ = std::chrono::seconds(1);
    Clock::time_point next_{};
    std::uint64_t generation_ = 0; // changes with every reset and stop
    std::jthread thread_;
};

} // namespace kw::click
