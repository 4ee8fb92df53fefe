/*
 * Averages points as offsets from an origin and fits a least-squares slope about that average;
 * both calls need the same origin, because the mean is counted from it.
 */
#include "audio/output/line_fit.hpp"

namespace kw::audio {

Offset meanFrom(std::span<const TimedFrame> points, TimedFrame origin) {
    double frames = 0;
    double nanos = 0;
    for (const TimedFrame& point : points) {
        frames += static_cast<double>(point.frame - origin.frame);
        nanos += static_cast<double>(point.nanos - origin.nanos);
    }
    const double n = static_cast<double>(points.size());
    return Offset{frames / n, nanos / n};
}

std::optional<double> leastSquaresSlope(std::span<const TimedFrame> points, TimedFrame origin,
                                        Offset mean) {
    double sxx = 0;
    double sxy = 0;
    for (const TimedFrame& point : points) {
        const double dx = static_cast<double>(point.frame - origin.frame) - mean.frames;
        const double dy = static_cast<double>(point.nanos - origin.nanos) - mean.nanos;
        sxx += dx * dx;
        sxy += dx * dy;
    }
    // With all points on one frame sxx is 0 and the division has no meaning. Offsets (0, 0) and
    // (2, 10) give mean (1, 5), sxx 2, sxy 10, slope 5.
    if (sxx <= 0) {
        return std::nullopt;
    }
    return sxy / sxx;
}

} // namespace kw::audio
