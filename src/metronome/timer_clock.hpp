// The time a metronome timer runs on, and its wake-ups: in the program the
// steady clock with a waiting thread of its own; in tests a clock that moves
// only when told, so timing rules can be checked exactly and at once.
#pragma once

#include "platform/thread.hpp"
#include "util/error.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace kw::metronome {

using Clock = std::chrono::steady_clock;

// Holds one pending wake-up at a time.
class TimerClock {
public:
    using Firing = std::function<void(Clock::time_point due)>;

    virtual ~TimerClock() = default;

    virtual Clock::time_point now() = 0;
    // Calls `firing(due)` once `due` has come, in place of any wake-up asked
    // for before. The call never comes from inside wakeAt or cancel, so a
    // firing may ask for the next wake-up. A firing already under way when it
    // is replaced or cancelled may still run: its receiver must check that it
    // is still wanted.
    virtual void wakeAt(Clock::time_point due, Firing firing) = 0;
    // Drops the pending wake-up, if there is one.
    virtual void cancel() = 0;
};

// The steady clock, with a thread that waits on a condition variable for the
// pending wake-up and makes the firing.
//
// The thread is stopped through a flag under the clock's own lock, not a
// stop token: on Windows, libstdc++'s stop-token waits can lose the wake-up
// of the stop request itself (see TickMailbox), and the destructor would then
// wait for the thread for good.
class SteadyTimerClock final : public TimerClock {
public:
    // A thread that cannot be created is an error value, not an exception.
    static Result<std::unique_ptr<SteadyTimerClock>>
    start(const platform::ThreadStarter& starter = platform::startStdThread);
    // Stops the thread and waits for a firing under way to end.
    ~SteadyTimerClock() override;
    SteadyTimerClock(const SteadyTimerClock&) = delete;
    SteadyTimerClock& operator=(const SteadyTimerClock&) = delete;

    Clock::time_point now() override;
    void wakeAt(Clock::time_point due, Firing firing) override;
    void cancel() override;

private:
    SteadyTimerClock() = default;
    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Clock::time_point> due_;
    Firing firing_;
    std::uint64_t requests_ = 0; // changes with every wakeAt and cancel
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace kw::metronome
