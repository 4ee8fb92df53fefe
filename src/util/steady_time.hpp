// Moments of the steady clock as whole nanoseconds: what lock-free state
// keeps in an atomic word, and what a timeline's arithmetic is done in.
#pragma once

#include <chrono>
#include <cstdint>

namespace kw {

using SteadyClock = std::chrono::steady_clock;

constexpr std::int64_t toNanos(SteadyClock::time_point moment) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(moment.time_since_epoch()).count();
}

constexpr SteadyClock::time_point fromNanos(std::int64_t nanos) {
    return SteadyClock::time_point(
        std::chrono::duration_cast<SteadyClock::duration>(std::chrono::nanoseconds(nanos)));
}

// The steady clock's now, in nanoseconds.
inline std::int64_t nanosNow() {
    return toNanos(SteadyClock::now());
}

} // namespace kw
