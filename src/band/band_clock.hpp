// The band clock: one timeline that the clients of a band share and that no
// one of them owns.
//
// Each client's band time is its steady clock plus a correction, an offset and
// a rate: band = anchorBand + (local − anchorLocal) · (1 + rate). A client
// alone keeps the correction at nothing, so its band time is its steady clock
// exactly. A timeline has an id; the client that founds one takes the id it is
// given (the engine makes it from the wall clock's seconds and a random
// number, so an older timeline has the lower id, whatever the clocks' other
// faults).
//
// The rules, applied every updateInterval to the peers whose clocks are
// measured (each peer's band time minus ours, now, and how fast that
// difference grows):
//
// - A new client listens for `discovery`. It adopts the band it hears there
//   (a jump to the median of the settled members' band times), else founds a
//   timeline of its own. It does not pull the band to itself: after adopting,
//   it is `settling` for a while, steered by the band and steering no one.
// - A settled member steers toward the band: toward the mean of its own band
//   time and the settled members', a fraction `offsetGain` of the way at each
//   update, and its rate toward their median. Members further than `outlier`
//   from the median are left out of the mean, so one member that reports
//   nonsense moves nobody, and the mean of agreeing clocks moves by no more
//   than their disagreement when one leaves, so nobody jumps.
// - Steering only the differences leaves the band's common rate free, and a
//   member that keeps lying a little would drag it along. So the common rate
//   is anchored too: each member also pulls its band rate toward the median
//   member's steady clock (from the rates the members tell against their own
//   steady clocks), and band time never moves by more than maxStep an update.
// - Two bands that meet become one: the timeline with the lower id wins, and
//   every member of the other adopts it. Both sides compare the same two ids,
//   so the two can never swap. Only the band time of the members that adopt
//   jumps; the grids the clients play are kept on their steady clocks and only
//   met on band time, so no click moves with it.
// - Rate: a client's band rate stays within maxRate of its steady clock.
#pragma once

#include "band/peer_datagram.hpp"

#include <chrono>
#include <span>

namespace kw::band {

// A peer's band clock as this client measures it at one moment.
struct PeerClock {
    TimelineId timeline = 0;
    bool settled = false;
    double difference = 0;     // its band time minus ours, ns
    double rateDifference = 0; // how fast that grows per ns of our steady clock
    double rate = 0;           // its band rate against its own steady clock, as it says
};

class BandClock {
public:
    using Duration = std::chrono::nanoseconds;
    static constexpr Nanos discovery = Duration(std::chrono::seconds(2)).count();
    static constexpr Nanos settling = Duration(std::chrono::seconds(3)).count();
    static constexpr Nanos updateInterval = Duration(std::chrono::milliseconds(100)).count();
    static constexpr double offsetGain = 0.25;
    static constexpr double rateGain = 0.1;
    // Slow beside the others: a band whose members change drifts to its new
    // median steady clock over a few minutes, bending band time by a
    // few hundredths of a millisecond instead of jumping.
    static constexpr double anchorGain = 0.001;
    static constexpr Nanos outlier = Duration(std::chrono::milliseconds(1)).count();
    // The most one update moves band time besides its rate: 0.5 ms a second,
    // four times what settling after an adoption needs, and a bound on how
    // fast anyone can drag it.
    static constexpr Nanos maxStep = Duration(std::chrono::microseconds(50)).count();
    static constexpr double maxRate = 500e-6;
    // The peers one update looks at, at most.
    static constexpr std::size_t maxPeers = 32;

    // A client that started at `start` of its steady clock: no timeline yet,
    // band time its steady time.
    explicit BandClock(Nanos start) : start_(start), anchorLocal_(start), anchorBand_(start) {}

    Nanos toBand(Nanos local) const;
    Nanos toLocal(Nanos band) const;
    // Band time's rate against the steady clock, less one.
    double rate() const { return rate_; }
    TimelineId timeline() const { return timeline_; }
    bool settled() const { return settled_; }
    // What this client tells its peers of its band clock, stamped at `local`.
    ClockWord word(Nanos local) const;

    enum class Step {
        waited,  // nothing to steer by yet
        founded, // a timeline of our own
        adopted, // the band time jumped to another timeline's (or the first)
        steered, // moved toward the band's median
    };
    // Back to a client alone at `now`: band time is the steady clock again,
    // no timeline, and a new discovery.
    void restart(Nanos now) { *this = BandClock(now); }
    // Band time is the steady clock exactly.
    bool isSteady() const { return rate_ == 0 && anchorBand_ == anchorLocal_; }

    // One update at `now`, from the peers measured now. `newTimeline` is the
    // id a timeline founded now would take.
    Step update(Nanos now, std::span<const PeerClock> peers, TimelineId newTimeline);

private:
    void moveBy(Nanos now, double offset, double rate);

    Nanos start_;
    Nanos anchorLocal_;
    Nanos anchorBand_;
    double rate_ = 0;
    TimelineId timeline_ = 0;
    bool settled_ = false;
    Nanos settledAt_ = 0;
};

} // namespace kw::band
