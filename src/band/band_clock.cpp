#include "band/band_clock.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace kw::band {

namespace {

// The median of `values` (which it reorders); of an even count, the mean of
// the middle two.
double median(std::span<double> values) {
    const std::size_t middle = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle),
                     values.end());
    const double upper = values[middle];
    if (values.size() % 2 == 1) {
        return upper;
    }
    const double lower =
        *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle));
    return (lower + upper) / 2;
}

// The mean of the values within `reach` of their median; the median itself
// when none is (two values far apart).
double robustMean(std::span<double> values, double reach) {
    std::array<double, BandClock::maxPeers + 1> copy{};
    std::copy(values.begin(), values.end(), copy.begin());
    const double middle = median({copy.data(), values.size()});
    double sum = 0;
    std::size_t count = 0;
    for (const double value : values) {
        if (std::abs(value - middle) <= reach) {
            sum += value;
            ++count;
        }
    }
    return count > 0 ? sum / static_cast<double>(count) : middle;
}

} // namespace

Nanos BandClock::toBand(Nanos local) const {
    // Steps and rates are bounded and every update re-anchors, so these
    // products stay far inside 64 bits.
    const Nanos elapsed = local - anchorLocal_;
    return anchorBand_ + elapsed + std::llround(static_cast<double>(elapsed) * rate_);
}

Nanos BandClock::toLocal(Nanos band) const {
    const Nanos elapsed = band - anchorBand_;
    return anchorLocal_ + elapsed -
           std::llround(static_cast<double>(elapsed) * rate_ / (1 + rate_));
}

ClockWord BandClock::word(Nanos local) const {
    ClockWord word;
    word.timeline = timeline_;
    word.settled = settled_;
    word.localTime = local;
    word.bandTime = toBand(local);
    word.ratePpb = static_cast<std::int32_t>(std::llround(rate_ * 1e9));
    return word;
}

void BandClock::moveBy(Nanos now, double offset, double rate) {
    anchorBand_ = toBand(now) + std::llround(offset);
    anchorLocal_ = now;
    rate_ = std::clamp(rate_ + rate, -maxRate, maxRate);
}

BandClock::Step BandClock::update(Nanos now, std::span<const PeerClock> peers,
                                  TimelineId newTimeline) {
    if (peers.size() > maxPeers) {
        peers = peers.first(maxPeers);
    }
    // The band to belong to: the lowest timeline a settled peer is on.
    TimelineId best = 0;
    for (const PeerClock& peer : peers) {
        if (peer.settled && peer.timeline != 0 && (best == 0 || peer.timeline < best)) {
            best = peer.timeline;
        }
    }
    std::array<double, maxPeers + 1> offsets{};
    std::array<double, maxPeers + 1> rates{};
    std::size_t count = 0;
    const auto gather = [&](TimelineId timeline) {
        count = 0;
        for (const PeerClock& peer : peers) {
            if (peer.settled && peer.timeline == timeline) {
                offsets[count] = peer.difference;
                rates[count] = peer.rateDifference;
                ++count;
            }
        }
    };

    if (best != 0 && (timeline_ == 0 || best < timeline_)) {
        gather(best);
        moveBy(now, median({offsets.data(), count}), median({rates.data(), count}));
        timeline_ = best;
        settled_ = false;
        settledAt_ = now + settling;
        return Step::adopted;
    }
    if (timeline_ == 0) {
        if (now - start_ < discovery) {
            return Step::waited;
        }
        timeline_ = newTimeline;
        settled_ = true;
        return Step::founded;
    }
    if (!settled_ && now >= settledAt_) {
        settled_ = true;
    }
    gather(timeline_);
    std::array<double, maxPeers + 1> steadyRates{};
    std::size_t members = 0;
    for (const PeerClock& peer : peers) {
        if (peer.settled && peer.timeline == timeline_) {
            steadyRates[members++] = peer.rate;
        }
    }
    if (settled_) {
        // Ourselves among the band, at no difference.
        offsets[count] = 0;
        rates[count] = 0;
        ++count;
        steadyRates[members++] = rate_;
    }
    if (count == 0 || (settled_ && count == 1)) {
        return Step::waited;
    }
    const double offset = robustMean({offsets.data(), count}, static_cast<double>(outlier));
    // The median for the rate: a liar can shift it only between the honest
    // members' values, which agree to a fraction of a ppm.
    double rate = median({rates.data(), count}) * rateGain;
    if (settled_) {
        rate -= median({steadyRates.data(), members}) * anchorGain;
    }
    const auto limit = static_cast<double>(maxStep);
    moveBy(now, std::clamp(offset * offsetGain, -limit, limit), rate);
    return Step::steered;
}

} // namespace kw::band
