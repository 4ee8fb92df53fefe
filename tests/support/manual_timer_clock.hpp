// A timer clock that moves only when a test advances it. advance(d) runs the
// wake-ups that have come due on the calling thread, before it returns, so a
// test sees their ticks at once and can assert exact times without sleeping.
#pragma once

#include "metronome/timer_clock.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

namespace kw::testing {

class ManualTimerClock final : public metronome::TimerClock {
public:
    // Well away from the clock's epoch, like a steady clock that has run a
    // while: a schedule that wrongly counts from zero shows.
    static constexpr metronome::Clock::time_point defaultStart =
        metronome::Clock::time_point{} + std::chrono::hours(5);

    explicit ManualTimerClock(metronome::Clock::time_point start = defaultStart) : now_(start) {}

    metronome::Clock::time_point now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }

    void wakeAt(metronome::Clock::time_point due, Firing firing) override {
        std::lock_guard lock(mutex_);
        pending_ = Pending{due, std::move(firing)};
    }

    void cancel() override {
        std::lock_guard lock(mutex_);
        pending_.reset();
    }

    // Moves the clock forward by `by`, then makes every wake-up due by then,
    // including those that firings ask for while they are due. A wake-up that
    // the jump passed fires late, with the clock already at its new time.
    void advance(metronome::Clock::duration by) {
        std::unique_lock lock(mutex_);
        now_ += by;
        while (pending_ && pending_->due <= now_) {
            Pending wake = std::move(*pending_);
            pending_.reset();
            lock.unlock();
            wake.firing(wake.due);
            lock.lock();
        }
    }

    // The time of the pending wake-up, if there is one.
    std::optional<metronome::Clock::time_point> pendingWakeUp() {
        std::lock_guard lock(mutex_);
        return pending_ ? std::optional(pending_->due) : std::nullopt;
    }

private:
    struct Pending {
        metronome::Clock::time_point due;
        Firing firing;
    };

    std::mutex mutex_;
    metronome::Clock::time_point now_;
    std::optional<Pending> pending_;
};

} // namespace kw::testing
