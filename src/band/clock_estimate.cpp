#include "band/clock_estimate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

namespace kw::band {

namespace {

// Clocks of one LAN whose difference moves by more than this between two
// exchanges are no clocks that can be followed; the bound keeps every
// difference in the window well within 64 bits.
constexpr Nanos farApart = std::chrono::nanoseconds(std::chrono::hours(1)).count();
// Two steady clocks differ by less: sums of an offset and a moment fit 64 bits.
constexpr Nanos widest = Nanos{1} << 62;

// 128 bits for the products of two 64-bit differences.
__extension__ typedef __int128 Wide;

// Twice the signed area of the triangle a, b, c: positive when c lies left of
// the way from a to b. Exact: the stamps' differences are 64-bit, their
// products are not.
Wide turn(const auto& a, const auto& b, const auto& c) {
    return static_cast<Wide>(b.x - a.x) * (c.y - a.y) - static_cast<Wide>(b.y - a.y) * (c.x - a.x);
}

template <class P> void sortByTime(std::span<P> points) {
    // Nearly in order already (answers come back in the order they were
    // asked for, but for the odd one overtaken): an insertion sort is linear.
    for (std::size_t i = 1; i < points.size(); ++i) {
        const P point = points[i];
        std::size_t j = i;
        while (j > 0 && (points[j - 1].x > point.x ||
                         (points[j - 1].x == point.x && points[j - 1].y > point.y))) {
            points[j] = points[j - 1];
            --j;
        }
        points[j] = point;
    }
}

// The linear programme's line under `points` (sorted by time): the edge of
// their lower convex hull over their mean time. Its slope, and the points'
// mean height above it.
struct Edge {
    double slope = 0;
    double excess = 0;
};

template <class P> Edge lowerEdge(std::span<const P> points, std::span<P> hull) {
    std::size_t size = 0;
    double sumX = 0;
    double sumY = 0;
    for (const P& point : points) {
        sumX += static_cast<double>(point.x);
        sumY += static_cast<double>(point.y);
        // Of the points at one moment only the lowest, which comes first.
        if (size > 0 && hull[size - 1].x == point.x) {
            continue;
        }
        while (size >= 2 && turn(hull[size - 2], hull[size - 1], point) <= 0) {
            --size;
        }
        hull[size++] = point;
    }
    const double count = static_cast<double>(points.size());
    const double meanX = sumX / count;
    const double meanY = sumY / count;
    Edge edge;
    double lineAtMean = static_cast<double>(hull[0].y);
    for (std::size_t k = 0; k + 1 < size; ++k) {
        if (static_cast<double>(hull[k + 1].x) >= meanX) {
            edge.slope = static_cast<double>(hull[k + 1].y - hull[k].y) /
                         static_cast<double>(hull[k + 1].x - hull[k].x);
            lineAtMean = static_cast<double>(hull[k].y) +
                         edge.slope * (meanX - static_cast<double>(hull[k].x));
            break;
        }
    }
    edge.excess = std::max(0.0, meanY - lineAtMean);
    return edge;
}

} // namespace

void ClockEstimate::Way::push(const Point& point) {
    if (count == capacity) {
        first = (first + 1) % capacity;
        --count;
    }
    ring[(first + count) % capacity] = point;
    ++count;
}

void ClockEstimate::Way::dropBefore(Nanos x) {
    while (count > 0 && at(0).x < x) {
        first = (first + 1) % capacity;
        --count;
    }
}

void ClockEstimate::clear() {
    forward_.clear();
    backward_.clear();
    latest_ = 0;
    stale_ = false;
    relation_.reset();
}

ClockEstimate::Added ClockEstimate::add(const Exchange& exchange) {
    // The peer's stamps are whatever its datagram said: every difference is
    // checked before it is used.
    Nanos hold = 0;
    Nanos trip = 0;
    Nanos out = 0;
    Nanos back = 0;
    if (__builtin_sub_overflow(exchange.t3, exchange.t2, &hold) ||
        __builtin_sub_overflow(exchange.t4, exchange.t1, &trip) ||
        __builtin_sub_overflow(exchange.t2, exchange.t1, &out) ||
        __builtin_sub_overflow(exchange.t3, exchange.t4, &back)) {
        return Added::refused;
    }
    const Nanos roundTrip = trip - hold;
    if (trip < 0 || hold < 0 || hold > longestRoundTrip || roundTrip < 0 ||
        roundTrip > longestRoundTrip || !plausible(forward_, out) || !plausible(backward_, back)) {
        return Added::refused;
    }
    const Added outward = take(forward_, {exchange.t1, out}, true);
    const Added backward = take(backward_, {exchange.t4, back}, false);
    if (outward == Added::restarted || backward == Added::restarted) {
        return Added::restarted;
    }
    return outward == Added::taken || backward == Added::taken ? Added::taken : Added::refused;
}

ClockEstimate::Added ClockEstimate::addForward(Nanos sentHere, Nanos receivedThere) {
    Nanos out = 0;
    if (__builtin_sub_overflow(receivedThere, sentHere, &out) || !plausible(forward_, out)) {
        return Added::refused;
    }
    return take(forward_, {sentHere, out}, true);
}

ClockEstimate::Added ClockEstimate::addBackward(Nanos sentThere, Nanos receivedHere) {
    Nanos back = 0;
    if (__builtin_sub_overflow(sentThere, receivedHere, &back) || !plausible(backward_, back)) {
        return Added::refused;
    }
    return take(backward_, {receivedHere, back}, false);
}

bool ClockEstimate::plausible(const Way& way, Nanos y) const {
    if (y > widest || y < -widest) {
        return false;
    }
    if (way.count == 0) {
        return true;
    }
    const Nanos latest = way.at(way.count - 1).y;
    return y - latest <= farApart && y - latest >= -farApart;
}

ClockEstimate::Added ClockEstimate::take(Way& way, const Point& point, bool forward) {
    // Past the edge: a forward sample below the line the window has found, or
    // a backward one above it, by more than a LAN's stamps scatter. The line
    // of the latest fit will do; it moves by nanoseconds between fits.
    bool pastTheEdge = false;
    if (relation_ && forward_.count >= readyCount && backward_.count >= readyCount &&
        forward_.at(forward_.count - 1).x - forward_.at(0).x >= slopeSpan) {
        const double edge = forward ? relation_->offsetAt(point.x) + relation_->halfRoundTrip
                                    : relation_->offsetAt(point.x) - relation_->halfRoundTrip;
        const double beyond =
            forward ? edge - static_cast<double>(point.y) : static_cast<double>(point.y) - edge;
        pastTheEdge = beyond > static_cast<double>(stepTolerance);
    }
    if (pastTheEdge) {
        // Held back: one such sample is a glitch (a stamp taken late, a clock
        // read across a step of the system's time), and in the window it
        // would hold the edge wrong for as long as it stays there.
        way.pastTheEdge[way.pastTheEdgeCount++] = point;
        if (way.pastTheEdgeCount < stepRun) {
            return Added::refused;
        }
        const std::array<Point, stepRun> held = way.pastTheEdge;
        forward_.clear();
        backward_.clear();
        relation_.reset();
        for (const Point& kept : held) {
            way.push(kept);
        }
        latest_ = held.back().x;
        stale_ = true;
        return Added::restarted;
    }
    way.pastTheEdgeCount = 0;
    way.push(point);
    latest_ = std::max(latest_, point.x);
    forward_.dropBefore(latest_ - maxAge);
    backward_.dropBefore(latest_ - maxAge);
    stale_ = true;
    return Added::taken;
}

const std::optional<ClockRelation>& ClockEstimate::relation() const {
    if (stale_) {
        fit();
        stale_ = false;
    }
    return relation_;
}

void ClockEstimate::fit() const {
    if (forward_.count < readyCount || backward_.count < readyCount) {
        relation_.reset();
        return;
    }
    // Relative to the latest sample, so that every difference fits 64 bits
    // with room and every double keeps its nanoseconds.
    const Nanos x0 = latest_;
    const Nanos y0 = forward_.at(forward_.count - 1).y;
    // Each way's line of the linear programme; the backward way upside down,
    // so that its edge is a lower hull too.
    const auto edgeOf = [&](const Way& way, bool upsideDown, Nanos& span) {
        Nanos first = std::numeric_limits<Nanos>::max();
        Nanos last = std::numeric_limits<Nanos>::min();
        for (std::size_t i = 0; i < way.count; ++i) {
            const Point& point = way.at(i);
            const Nanos y = point.y - y0;
            sorted_[i] = {point.x - x0, upsideDown ? -y : y};
            first = std::min(first, point.x);
            last = std::max(last, point.x);
        }
        span = last - first;
        const std::span<Point> points(sorted_.data(), way.count);
        sortByTime(points);
        return lowerEdge<Point>(points, std::span<Point>(hull_.data(), way.count));
    };
    Nanos outSpan = 0;
    Nanos backSpan = 0;
    const Edge out = edgeOf(forward_, false, outSpan);
    const Edge back = edgeOf(backward_, true, backSpan);

    double slope = 0;
    if (outSpan >= slopeSpan && backSpan >= slopeSpan) {
        // A way whose points lie 10 µs above its line on average is as good
        // as a way can be on a LAN; below that the weights would only follow
        // the noise of the stamps.
        constexpr double floor = 10'000.0;
        const double outWeight = 1.0 / (out.excess * out.excess + floor * floor);
        const double backWeight = 1.0 / (back.excess * back.excess + floor * floor);
        slope = (outWeight * out.slope + backWeight * -back.slope) / (outWeight + backWeight);
        slope = std::clamp(slope, -maxRate, maxRate);
    }
    // With that slope, each way's edge is its best point.
    double lowestOut = std::numeric_limits<double>::infinity();
    double highestBack = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < forward_.count; ++i) {
        const Point& point = forward_.at(i);
        lowestOut = std::min(lowestOut, static_cast<double>(point.y - y0) -
                                            slope * static_cast<double>(point.x - x0));
    }
    for (std::size_t i = 0; i < backward_.count; ++i) {
        const Point& point = backward_.at(i);
        highestBack = std::max(highestBack, static_cast<double>(point.y - y0) -
                                                slope * static_cast<double>(point.x - x0));
    }
    ClockRelation relation;
    relation.anchor = x0;
    relation.offset = static_cast<double>(y0) + (lowestOut + highestBack) / 2;
    relation.rate = slope;
    relation.halfRoundTrip = std::max(0.0, (lowestOut - highestBack) / 2);
    relation_ = relation;
}

} // namespace kw::band
