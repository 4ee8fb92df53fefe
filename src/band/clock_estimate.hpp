// How a peer's steady clock runs against ours, from timed exchanges.
//
// Each exchange has four stamps, as NTP's: t1 when we sent a ping and t4 when
// its answer came back (our clock), t2 when the peer received the ping and t3
// when it answered (the peer's clock). With θ(x) the peer's clock minus ours
// at our moment x, and D the base delay of either way:
//
//   forward   t2 − t1 = θ(t1) + D + (queueing on the way out)
//   backward  t3 − t4 = θ(t4) − D − (queueing on the way back)
//
// Queueing, Wi-Fi retries and scheduling only ever add delay, so the forward
// points lie on or above the line θ + D and the backward points on or below
// θ − D, and the best of them lie close to it. A median of the round trips'
// mid-points is biased by half the difference of the two ways' mean
// queueing: 4 ms for a link with 0–16 ms of jitter one way and none the
// other. Here each way's edge is found on its own instead, over a window of
// samples, from the lower (upper) convex hull of its points:
//
// - The rate. Each way's hull gives the line of Moon, Skelly & Towsley (the
//   linear programme: the line under all points with the least total distance
//   to them, which is the hull's edge over the points' mean time). The two
//   slopes are averaged, each weighted by the inverse square of its way's mean
//   distance to its line, so a quiet way sets the rate even while the other
//   jitters by milliseconds.
// - The offset. With that one slope, each way's edge is the point closest to
//   the line: the lowest forward point and the highest backward point, taken
//   across the whole window. θ is the midpoint of the two edges, so jitter
//   that only one way has moves neither edge more than the gap between its
//   best points and the base, which shrinks as the window fills (16 ms of
//   uniform jitter leaves about 16 ms / n above the base among n points).
//
// The peer's own exchanges measure the same two ways: its ping, sent there and
// received here, is a sample of the way back, and our answer, which it echoes
// with the moment it arrived, one of the way out (addBackward, addForward). So
// each way is a window of its own, its samples from both directions.
//
// What no exchange can show is a base delay that differs between the two
// ways: it shifts θ by half the difference, and halfRoundTrip bounds it.
#pragma once

#include "band/peer_datagram.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>

namespace kw::band {

struct Exchange {
    Nanos t1 = 0; // ping sent, our clock
    Nanos t2 = 0; // ping received, the peer's clock
    Nanos t3 = 0; // answer sent, the peer's clock
    Nanos t4 = 0; // answer received, our clock
};

// The peer's steady clock against ours: a line through `anchor`.
struct ClockRelation {
    Nanos anchor = 0;         // a moment of our steady clock (the latest sample's)
    double offset = 0;        // the peer's clock minus ours at `anchor`, ns
    double rate = 0;          // d(peer's clock) / d(our clock) − 1
    double halfRoundTrip = 0; // half the base round trip at the edges, ns

    // The peer's clock minus ours at our moment `local`.
    double offsetAt(Nanos local) const {
        return offset + rate * static_cast<double>(local - anchor);
    }
};

class ClockEstimate {
public:
    // Each way's window: at most `capacity` samples, none older than `maxAge`
    // before the latest. See docs/TIMING.md for the values.
    static constexpr std::size_t capacity = 1024;
    static constexpr Nanos maxAge = std::chrono::nanoseconds(std::chrono::seconds(120)).count();
    // An estimate is given once each way has this many samples.
    static constexpr std::size_t readyCount = 8;
    // The rate is fitted once both ways span this long; before, the clocks
    // are taken to run alike (200 ppm over it is 0.2 ms).
    static constexpr Nanos slopeSpan = std::chrono::nanoseconds(std::chrono::seconds(1)).count();
    // No steady clock runs this far off another.
    static constexpr double maxRate = 500e-6;
    // An exchange whose round trip (less the peer's hold) or hold is longer is
    // no measurement of a LAN.
    static constexpr Nanos longestRoundTrip =
        std::chrono::nanoseconds(std::chrono::seconds(1)).count();
    // Samples that lie this far past the edge that the window has found,
    // `stepRun` in a row on one way, mean that a clock stepped (a peer that
    // slept): the window starts again from them. One alone is held back.
    static constexpr Nanos stepTolerance =
        std::chrono::nanoseconds(std::chrono::milliseconds(2)).count();
    static constexpr std::size_t stepRun = 3;

    enum class Added { taken, refused, restarted };

    // An exchange this client started, both ways at once. Refused: stamps
    // that no exchange can have (an answer before its ping, a round trip or
    // hold longer than longestRoundTrip), or a difference of the clocks that
    // moved by more than an hour.
    Added add(const Exchange& exchange);
    // One way alone, from an exchange the peer started: our answer, sent here
    // and received there (forward), or its ping, sent there and received here
    // (backward).
    Added addForward(Nanos sentHere, Nanos receivedThere);
    Added addBackward(Nanos sentThere, Nanos receivedHere);

    // The relation, once each way has readyCount samples. Fitted when asked
    // for after a change, not at every sample.
    const std::optional<ClockRelation>& relation() const;
    // Samples in the window, the two ways together.
    std::size_t size() const { return forward_.count + backward_.count; }
    void clear();

private:
    struct Point {
        Nanos x = 0; // our clock
        Nanos y = 0; // the peer's clock minus ours, plus (forward) or less (backward) the delay
    };

    struct Way {
        std::array<Point, capacity> ring{};
        std::size_t first = 0;
        std::size_t count = 0;
        std::array<Point, stepRun> pastTheEdge{};
        std::size_t pastTheEdgeCount = 0;

        const Point& at(std::size_t i) const { return ring[(first + i) % capacity]; }
        void push(const Point& point);
        void dropBefore(Nanos x);
        void clear() {
            first = 0;
            count = 0;
            pastTheEdgeCount = 0;
        }
    };

    Added take(Way& way, const Point& point, bool forward);
    bool plausible(const Way& way, Nanos y) const;
    void fit() const;

    Way forward_;
    Way backward_;
    Nanos latest_ = 0;
    mutable bool stale_ = false;
    mutable std::optional<ClockRelation> relation_;
    // Work space of fit(), kept to spare an allocation per fit.
    mutable std::array<Point, capacity> sorted_{};
    mutable std::array<Point, capacity> hull_{};
};

} // namespace kw::band
