// A timeline's points (an output frame and the moment it is heard) and the
// two pieces of arithmetic both of the output's lines are fitted with: the
// mean point, and the least-squares slope about it. Every sum is counted from
// a point of the set, so that moments of a clock that has run for weeks keep
// their nanoseconds in a double.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace kw::audio {

struct TimedFrame {
    std::int64_t frame;
    std::int64_t nanos; // when it is heard, on the steady clock
};

// A point counted from another, in doubles.
struct Offset {
    double frames = 0;
    double nanos = 0;
};

// The mean of `points` (not empty), counted from `origin`.
Offset meanFrom(std::span<const TimedFrame> points, TimedFrame origin);

// The least-squares slope, in nanoseconds per frame, of `points` about their
// `mean` (counted from `origin`); nothing when they do not spread over frames.
std::optional<double> leastSquaresSlope(std::span<const TimedFrame> points, TimedFrame origin,
                                        Offset mean);

} // namespace kw::audio
