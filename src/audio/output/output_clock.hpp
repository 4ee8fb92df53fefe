// The time the audio output runs on, and its timed waits: the steady clock in
// the program; in tests a clock that moves only when told, so that settling,
// stalls, losses and retries are checked without sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace kw::audio {

class OutputClock {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~OutputClock() = default;
    virtual Clock::time_point now() = 0;
    // Waits on `changed`, `lock` held on entry and on return, until `done()`
    // or until `deadline` has come on this clock (time_point::max(): no
    // limit); true when done. `changed` must be notified (under `lock`'s
    // mutex) when `done()` may have become true.
    virtual bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                           Clock::time_point deadline, const std::function<bool()>& done) = 0;
};

// The steady clock, its waits the condition variable's own.
OutputClock& steadyOutputClock();

} // namespace kw::audio
