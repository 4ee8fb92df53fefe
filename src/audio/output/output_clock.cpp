/*
 * Supplies the steady clock and its condition-variable waits through one shared instance, built on
 * first use.
 */
#include "audio/output/output_clock.hpp"

namespace kw::audio {

namespace {

class SteadyOutputClock final : public OutputClock {
public:
    Clock::time_point now() override { return Clock::now(); }
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                   Clock::time_point deadline, const std::function<bool()>& done) override {
        // No limit means an untimed wait: arithmetic on the largest time point inside a timed one
        // could overflow.
        if (deadline == Clock::time_point::max()) {
            changed.wait(lock, done);
            return true;
        }
        return changed.wait_until(lock, deadline, done);
    }
};

} // namespace

OutputClock& steadyOutputClock() {
    static SteadyOutputClock clock;
    return clock;
}

} // namespace kw::audio
