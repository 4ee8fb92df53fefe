#include "band/band_engine.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kw::band {

namespace {

using Duration = std::chrono::nanoseconds;

// No moment a peer tells of lies further than this from the one it is
// measured against (a receipt from the last seconds, a grid that plays): a
// bound that keeps every sum within 64 bits, whatever a datagram says.
constexpr Nanos farApart = Duration(std::chrono::hours(1)).count();
// A clock word is stamped as its datagram is sent, so it is fresh.
constexpr Nanos freshWord = Duration(std::chrono::seconds(10)).count();

// a − b, when it is within `limit` either way.
std::optional<Nanos> distance(Nanos a, Nanos b, Nanos limit) {
    Nanos difference = 0;
    if (__builtin_sub_overflow(a, b, &difference) || difference > limit || difference < -limit) {
        return std::nullopt;
    }
    return difference;
}

double rateOf(const ClockWord& word) {
    return static_cast<double>(word.ratePpb) * 1e-9;
}

// A peer's band moment `band` on its steady clock, by the word it stamped.
std::optional<Nanos> peerLocalOfBand(const ClockWord& word, Nanos band) {
    const auto fromWord = distance(band, word.bandTime, farApart);
    if (!fromWord) {
        return std::nullopt;
    }
    const auto elapsed = std::llround(static_cast<double>(*fromWord) / (1 + rateOf(word)));
    Nanos local = 0;
    if (__builtin_add_overflow(word.localTime, elapsed, &local)) {
        return std::nullopt;
    }
    return local;
}

// A peer's band clock seen from here. Through our own band clock when the
// peer's agrees with it (`shared`): then every client of the band turns the
// same band moments into the same true moments, up to how well the band
// clocks agree, which the band's median makes better than any one estimate.
// Otherwise through the word it stamped and our estimate of its steady clock.
struct PeerBand {
    const ClockWord& word;
    const ClockRelation& relation;
    const BandClock* shared = nullptr;

    // Its steady clock's moment `peerLocal` on ours.
    std::optional<Nanos> ourLocalOfPeerLocal(Nanos peerLocal) const {
        // peerLocal = x + offset + rate · (x − anchor), for our moment x.
        const auto fromAnchor =
            distance(peerLocal, relation.anchor, std::numeric_limits<Nanos>::max() / 2);
        if (!fromAnchor) {
            return std::nullopt;
        }
        const double elapsed =
            (static_cast<double>(*fromAnchor) - relation.offset) / (1 + relation.rate);
        if (!(std::abs(elapsed) <= static_cast<double>(2 * farApart))) {
            return std::nullopt;
        }
        return relation.anchor + std::llround(elapsed);
    }

    // Its band moment `band` (near its word's) on our steady clock.
    std::optional<Nanos> ourLocalOfBand(Nanos band) const {
        if (!distance(band, word.bandTime, farApart)) {
            return std::nullopt;
        }
        if (shared != nullptr) {
            return shared->toLocal(band);
        }
        const auto peerLocal = peerLocalOfBand(word, band);
        return peerLocal ? ourLocalOfPeerLocal(*peerLocal) : std::nullopt;
    }

    // Our moment `local` on its band clock.
    std::optional<Nanos> bandOfOurLocal(Nanos local) const {
        if (shared != nullptr) {
            return shared->toBand(local);
        }
        // Its steady clock at `local`, less the word's stamp.
        const auto anchorToWord =
            distance(relation.anchor, word.localTime, std::numeric_limits<Nanos>::max() / 2);
        if (!anchorToWord) {
            return std::nullopt;
        }
        const double elapsedHere = static_cast<double>(local - relation.anchor);
        const double elapsedThere = static_cast<double>(*anchorToWord) + relation.offset +
                                    elapsedHere * (1 + relation.rate);
        if (!(std::abs(elapsedThere) <= static_cast<double>(farApart))) {
            return std::nullopt;
        }
        const auto elapsed = std::llround(elapsedThere * (1 + rateOf(word)));
        Nanos band = 0;
        if (__builtin_add_overflow(word.bandTime, elapsed, &band)) {
            return std::nullopt;
        }
        return band;
    }
};

// The beat of a grid (origin, interval) at or before `moment`, as a count of
// intervals from the origin; moments before the origin count as beat 0.
Nanos beatAtOrBefore(Nanos origin, Nanos interval, Nanos moment) {
    return moment <= origin ? 0 : (moment - origin) / interval;
}

Nanos beatAtOrAfter(Nanos origin, Nanos interval, Nanos moment) {
    return moment <= origin ? 0 : (moment - origin + interval - 1) / interval;
}

// How far apart two phases of one interval lie, the shorter way round.
Nanos phaseDistance(Nanos a, Nanos b, Nanos interval) {
    Nanos difference = (a - b) % interval;
    if (difference < 0) {
        difference += interval;
    }
    return std::min(difference, interval - difference);
}

} // namespace

BandEngine::BandEngine(const EngineOptions& options)
    : options_(options), clock_(options.start), randomState_(options.seed ^ 0x9e3779b97f4a7c15ULL),
      nextClockUpdate_(options.start), nextState_(options.start) {}

std::uint64_t BandEngine::random() {
    // splitmix64: enough for nonces that only a replay must not guess.
    std::uint64_t z = (randomState_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// ---- receiving ----------------------------------------------------------------

BandEngine::Peer* BandEngine::peerFor(PeerId id, Nanos now) {
    Peer* free = nullptr;
    Peer* quietest = nullptr;
    for (Peer& peer : peers_) {
        if (peer.used && peer.id == id) {
            return &peer;
        }
        if (!peer.used) {
            free = free != nullptr ? free : &peer;
        } else if (quietest == nullptr || peer.lastHeard < quietest->lastHeard) {
            quietest = &peer;
        }
    }
    // A full table makes room only by a peer that has gone quiet: a flood of
    // new senders cannot push out the band.
    Peer* slot = free != nullptr                                                  ? free
                 : quietest != nullptr && now - quietest->lastHeard > silentAfter ? quietest
                                                                                  : nullptr;
    if (slot == nullptr) {
        return nullptr;
    }
    slot->used = true;
    slot->id = id;
    slot->lastHeard = now;
    slot->highestSequence = 0;
    slot->seenBelow = 0;
    slot->word = {};
    slot->estimate.clear();
    slot->inFlight = {};
    slot->answersSent = {};
    slot->nextAnswer = 0;
    slot->latestAnswer = {};
    slot->nextPing = now;
    slot->measured = false;
    slot->pongTokens = pongBurst;
    slot->pongTokensAt = now;
    slot->reportCount = 0;
    slot->grid.reset();
    slot->inBand = false;
    // While we play, our state at once rather than at the next stateInterval:
    // a late joiner learns the band's grid before its own server's tempo
    // needs it. New slots are bounded (maxPeers, taken from a peer only once
    // silent), so a flood of senders cannot make us send more than a few.
    const Instruction* latest = latestInstruction();
    if (latest != nullptr && latest->tempo != off) {
        nextState_ = std::min(nextState_, now);
    }
    return slot;
}

bool BandEngine::takeSequence(Peer& peer, std::uint32_t sequence) {
    // The first datagram of a peer sets where its count stands.
    if (peer.highestSequence == 0 && peer.seenBelow == 0) {
        peer.highestSequence = sequence;
        peer.seenBelow = ~std::uint64_t{0} >> 1; // nothing older is taken
        return true;
    }
    if (sequence > peer.highestSequence) {
        const std::uint32_t shift = sequence - peer.highestSequence;
        peer.seenBelow =
            shift >= 64 ? 0 : (peer.seenBelow << shift) | (std::uint64_t{1} << (shift - 1));
        peer.highestSequence = sequence;
        return true;
    }
    const std::uint32_t behind = peer.highestSequence - sequence;
    if (behind == 0 || behind > 64) {
        return false;
    }
    const std::uint64_t bit = std::uint64_t{1} << (behind - 1);
    if ((peer.seenBelow & bit) != 0) {
        return false;
    }
    peer.seenBelow |= bit;
    return true;
}

void BandEngine::receive(std::span<const std::uint8_t> bytes, const platform::Endpoint& from,
                         Nanos receivedAt, Nanos now, Outbox& out) {
    auto decoded = decode(bytes);
    if (!decoded || decoded->band != options_.band || decoded->sender == options_.self) {
        return;
    }
    Peer* peer = peerFor(decoded->sender, now);
    if (peer == nullptr || !takeSequence(*peer, decoded->sequence)) {
        return;
    }
    peer->lastHeard = now;
    peer->address = from;
    peer->word = decoded->clock;
    if (const Ping* ping = std::get_if<Ping>(&decoded->body)) {
        handlePing(*peer, *ping, from, receivedAt, now, out);
    } else if (const Pong* pong = std::get_if<Pong>(&decoded->body)) {
        handlePong(*peer, *pong, receivedAt);
    } else {
        handleState(*peer, std::get<State>(decoded->body), decoded->clock);
    }
}

void BandEngine::handlePing(Peer& peer, const Ping& ping, const platform::Endpoint& from,
                            Nanos receivedAt, Nanos now, Outbox& out) {
    // The peer's exchanges measure the same two ways as ours: its ping is the
    // way back, and our answer it echoes, the way out.
    noteSample(peer, peer.estimate.addBackward(ping.sentAt, receivedAt));
    for (Answer& sent : peer.answersSent) {
        if (ping.answerNonce != 0 && sent.nonce == ping.answerNonce &&
            sent.sentAt == ping.answerSentAt) {
            noteSample(peer, peer.estimate.addForward(sent.sentAt, ping.answerReceivedAt));
            sent = {};
        }
    }
    const double refill = static_cast<double>(now - peer.pongTokensAt) * 1e-9 * pongRate;
    peer.pongTokens = std::min(pongBurst, peer.pongTokens + std::max(0.0, refill));
    peer.pongTokensAt = now;
    if (peer.pongTokens < 1) {
        return;
    }
    peer.pongTokens -= 1;
    Pong pong;
    pong.nonce = ping.nonce;
    pong.pingSentAt = ping.sentAt;
    pong.pingReceivedAt = receivedAt;
    pong.sentAt = std::max(now, receivedAt);
    peer.answersSent[peer.nextAnswer] = {pong.nonce, pong.sentAt, 0};
    peer.nextAnswer = (peer.nextAnswer + 1) % peer.answersSent.size();
    send(Destination{false, from}, pong, pong.sentAt, out);
}

void BandEngine::noteSample(Peer& peer, ClockEstimate::Added added) {
    if (added == ClockEstimate::Added::restarted) {
        peer.measured = false;
    } else if (peer.estimate.size() >= fastPingUntil) {
        peer.measured = true;
    }
}

void BandEngine::handlePong(Peer& peer, const Pong& pong, Nanos receivedAt) {
    for (InFlight& asked : peer.inFlight) {
        if (asked.nonce != 0 && asked.nonce == pong.nonce) {
            const bool echoed = asked.sentAt == pong.pingSentAt;
            const Nanos sentAt = asked.sentAt;
            asked = {};
            if (echoed) {
                noteSample(peer, peer.estimate.add(
                                     {sentAt, pong.pingReceivedAt, pong.sentAt, receivedAt}));
                peer.latestAnswer = {pong.nonce, pong.sentAt, receivedAt};
            }
            return;
        }
    }
}

void BandEngine::handleState(Peer& peer, const State& state, const ClockWord& word) {
    for (const Receipt& receipt : state.heard()) {
        const auto peerLocal = peerLocalOfBand(word, receipt.bandTime);
        if (!peerLocal) {
            continue;
        }
        const Report report{receipt.serial, receipt.tempo, receipt.bandTime, word.timeline,
                            *peerLocal};
        auto* const end = peer.reports.begin() + static_cast<std::ptrdiff_t>(peer.reportCount);
        auto* known = std::find_if(peer.reports.begin(), end, [&](const Report& kept) {
            return kept.serial == receipt.serial;
        });
        if (known != end) {
            *known = report;
        } else if (peer.reportCount < reportsPerPeer) {
            peer.reports[peer.reportCount++] = report;
        } else {
            auto* oldest =
                std::min_element(peer.reports.begin(), end, [](const Report& a, const Report& b) {
                    return a.serial < b.serial;
                });
            if (oldest->serial < receipt.serial) {
                *oldest = report;
            }
        }
    }
    // A grid is kept only with an origin near the word it came with, so that
    // every beat counted from it stays within 64 bits.
    peer.grid = state.grid && distance(state.grid->origin, word.bandTime, farApart) ? state.grid
                                                                                    : std::nullopt;
    peer.gridWord = word;
}

// ---- sending --------------------------------------------------------------------

void BandEngine::send(const Destination& to, const std::variant<Ping, Pong, State>& body, Nanos now,
                      Outbox& out) {
    PeerDatagram datagram;
    datagram.band = options_.band;
    datagram.sender = options_.self;
    datagram.sequence = ++sequence_;
    datagram.clock = clock_.word(now);
    datagram.body = body;
    DatagramBytes bytes;
    out.send(to, encode(datagram, bytes));
}

void BandEngine::sendPing(Peer& peer, Nanos now, Outbox& out) {
    InFlight* slot = &peer.inFlight[0];
    for (InFlight& asked : peer.inFlight) {
        if (asked.nonce == 0 || asked.sentAt < slot->sentAt) {
            slot = &asked;
            if (asked.nonce == 0) {
                break;
            }
        }
    }
    slot->nonce = random() | 1;
    slot->sentAt = now;
    const Answer echo = peer.latestAnswer;
    peer.latestAnswer = {};
    send(Destination{false, peer.address},
         Ping{slot->nonce, now, echo.nonce, echo.sentAt, echo.receivedAt}, now, out);
}

const BandEngine::Instruction* BandEngine::latestInstruction() const {
    const Instruction* latest = nullptr;
    for (const Instruction& instruction : instructions_) {
        if (instruction.id != 0 && (latest == nullptr || instruction.id > latest->id)) {
            latest = &instruction;
        }
    }
    return latest;
}

void BandEngine::sendState(Nanos now, Outbox& out) {
    State state;
    const Instruction* latest = latestInstruction();
    // The latest instructions first, so the newest are told when there are
    // more than a datagram holds.
    std::array<const Instruction*, instructionsKept> recent{};
    std::size_t recentCount = 0;
    for (const Instruction& instruction : instructions_) {
        if (instruction.id != 0 && now - instruction.receipt <= receiptMemory) {
            recent[recentCount++] = &instruction;
        }
    }
    std::sort(recent.begin(), recent.begin() + static_cast<std::ptrdiff_t>(recentCount),
              [](const Instruction* a, const Instruction* b) { return a->id > b->id; });
    for (std::size_t i = 0; i < recentCount && state.receiptCount < maxReceipts; ++i) {
        state.receipts[state.receiptCount++] =
            Receipt{recent[i]->id, recent[i]->tempo, clock_.toBand(recent[i]->receipt)};
    }
    if (latest != nullptr && latest->tempo != off) {
        state.grid = Grid{latest->tempo, bandPhaseOf(*latest, now)};
    }
    send(Destination{}, state, now, out);
}

// ---- the band clock ---------------------------------------------------------------

void BandEngine::updateClock(Nanos now) {
    std::array<PeerClock, maxPeers> measured{};
    std::size_t count = 0;
    const auto measure = [&](const Peer& peer) -> std::optional<PeerClock> {
        const auto& relation = peer.estimate.relation();
        if (!peer.used || now - peer.lastHeard > silentAfter || !relation) {
            return std::nullopt;
        }
        // Its band time now: from its word, along its steady clock.
        const auto sinceWord =
            distance(now, peer.word.localTime, std::numeric_limits<Nanos>::max() / 2);
        const auto bandApart =
            distance(peer.word.bandTime, clock_.toBand(now), std::numeric_limits<Nanos>::max() / 2);
        if (!sinceWord || !bandApart) {
            return std::nullopt;
        }
        const double elapsedThere = static_cast<double>(*sinceWord) + relation->offsetAt(now);
        if (!(std::abs(elapsedThere) <= static_cast<double>(freshWord))) {
            return std::nullopt;
        }
        const double theirRate = rateOf(peer.word);
        PeerClock clock;
        clock.timeline = peer.word.timeline;
        clock.settled = peer.word.settled;
        clock.difference = static_cast<double>(*bandApart) + elapsedThere * (1 + theirRate);
        clock.rateDifference = (1 + relation->rate) * (1 + theirRate) - (1 + clock_.rate());
        clock.rate = theirRate;
        return clock;
    };
    for (Peer& peer : peers_) {
        if (auto clock = measure(peer)) {
            measured[count] = *clock;
            ++count;
        }
    }
    const auto seconds = options_.wallSeconds + (now - options_.start) / 1'000'000'000;
    const TimelineId founded =
        (static_cast<std::uint64_t>(std::max<std::int64_t>(seconds, 0)) << 32) |
        ((random() & 0xffffffffULL) | 1);
    const Nanos before = clock_.toBand(now);
    if (clock_.update(now, {measured.data(), count}, founded) == BandClock::Step::adopted) {
        // A jump to another timeline: the settled phases go with it, so that
        // no beat moves.
        const Nanos jump = clock_.toBand(now) - before;
        for (Instruction& instruction : instructions_) {
            if (instruction.id != 0 && instruction.settled) {
                instruction.bandOrigin += jump;
            }
        }
    }

    // Who agrees with us now, after the step.
    BandSummary summary;
    summary.timeline = clock_.timeline();
    for (Peer& peer : peers_) {
        const auto clock = measure(peer);
        const bool ours = clock && clock->timeline == clock_.timeline() && clock_.timeline() != 0;
        const double apart = clock ? std::abs(clock->difference) : 0;
        if (!ours) {
            peer.inBand = false;
        } else if (apart < static_cast<double>(inBandWithin)) {
            peer.inBand = true;
        } else if (apart > static_cast<double>(outOfBandPast)) {
            peer.inBand = false;
        }
        if (peer.inBand) {
            ++summary.peers;
            summary.agreement =
                std::max(summary.agreement, static_cast<Nanos>(std::llround(apart)));
        }
    }
    summary_ = summary;
}

// ---- the loop -------------------------------------------------------------------

Nanos BandEngine::poll(Nanos now, Outbox& out) {
    bool anyone = false;
    for (Peer& peer : peers_) {
        if (peer.used && now - peer.lastHeard > forgetAfter) {
            peer.used = false;
            peer.inBand = false;
        }
        anyone = anyone || peer.used;
    }
    if (!anyone && !clock_.isSteady()) {
        // Every peer is gone: a client alone again, exactly. The grids that
        // play keep the beat they are at and go on from it on the steady
        // clock.
        for (Instruction& instruction : instructions_) {
            if (instruction.id != 0 && instruction.tempo != off) {
                const Nanos origin =
                    answer(instruction, bandPhaseOf(instruction, now), now, false).origin;
                instruction.bandOrigin = origin; // the band clock is the steady one from now
                instruction.settled = true;
            }
        }
        clock_.restart(now);
    }
    for (Instruction& instruction : instructions_) {
        if (instruction.id != 0 && !instruction.settled &&
            now - instruction.receipt >= settleHorizon) {
            settle(instruction, now);
        }
    }
    if (now >= nextClockUpdate_) {
        updateClock(now);
        nextClockUpdate_ = std::max(nextClockUpdate_ + BandClock::updateInterval, now);
    }
    bool stateDue = now >= nextState_;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < stateRepeatCount_; ++i) {
        if (stateRepeats_[i] <= now) {
            stateDue = true;
        } else {
            stateRepeats_[kept++] = stateRepeats_[i];
        }
    }
    stateRepeatCount_ = kept;
    if (stateDue) {
        sendState(now, out);
        nextState_ = now + stateInterval;
    }

    Nanos next = std::min(nextClockUpdate_, nextState_);
    for (std::size_t i = 0; i < stateRepeatCount_; ++i) {
        next = std::min(next, stateRepeats_[i]);
    }
    for (Peer& peer : peers_) {
        if (!peer.used || now - peer.lastHeard > silentAfter) {
            continue;
        }
        for (InFlight& asked : peer.inFlight) {
            if (asked.nonce != 0 && now - asked.sentAt > pingLimit) {
                asked = {};
            }
        }
        if (now >= peer.nextPing) {
            sendPing(peer, now, out);
            const Nanos interval = peer.measured ? pingInterval : fastPing;
            // A fifth either way, so that the exchanges do not keep step with
            // anything periodic on the way (a Wi-Fi beacon, a timer).
            const auto spread =
                static_cast<Nanos>(random() % static_cast<std::uint64_t>(interval / 5 * 2 + 1));
            peer.nextPing = now + interval - interval / 5 + spread;
        }
        next = std::min(next, peer.nextPing);
    }
    for (const Instruction& instruction : instructions_) {
        if (instruction.id != 0 && !instruction.settled) {
            next = std::min(next, instruction.receipt + settleHorizon);
        }
    }
    return std::max(next, now);
}

// ---- instructions -----------------------------------------------------------------

InstructionId BandEngine::receivedInstruction(Tempo tempo, Nanos receipt) {
    const InstructionId id = nextInstruction_++;
    Instruction& slot = instructions_[id % instructionsKept];
    slot = Instruction{id, tempo, receipt, tempo == off, clock_.toBand(receipt)};
    // Told at the next poll, and twice more soon after in case one is lost.
    stateRepeatCount_ = 0;
    stateRepeats_[stateRepeatCount_++] = receipt;
    for (const Nanos after : repeats) {
        stateRepeats_[stateRepeatCount_++] = receipt + after;
    }
    return id;
}

BandEngine::Instruction* BandEngine::findInstruction(InstructionId id) {
    Instruction& slot = instructions_[id % instructionsKept];
    return slot.id == id && id != 0 ? &slot : nullptr;
}

bool BandEngine::sharesOurClock(const Peer& peer, TimelineId timeline) const {
    return peer.inBand && timeline == clock_.timeline() && timeline != 0;
}

std::optional<Nanos> BandEngine::arrivalOf(const Peer& peer, const Report& report) const {
    if (!peer.used || !peer.estimate.relation()) {
        return std::nullopt;
    }
    if (sharesOurClock(peer, report.timeline)) {
        return clock_.toLocal(report.bandTime);
    }
    return PeerBand{peer.word, *peer.estimate.relation()}.ourLocalOfPeerLocal(report.peerLocal);
}

std::optional<Nanos> BandEngine::matchedArrival(const Peer& peer,
                                                const Instruction& instruction) const {
    // The server sends every client the same instructions in the same order,
    // so a peer's count of them runs alongside ours at some distance. Of the
    // distances that pair a report with an instruction of its tempo within
    // matchWindow, the one that pairs the most (then the closest) is the
    // peer's: arrival times alone cannot tell 120 from the next 120 when the
    // two came closer together than the clients' arrivals lie apart.
    struct Pair {
        std::int64_t shift = 0;
        std::size_t count = 0;
        Nanos apart = 0;
    };
    std::array<std::optional<Nanos>, reportsPerPeer> arrivals{};
    for (std::size_t r = 0; r < peer.reportCount; ++r) {
        arrivals[r] = arrivalOf(peer, peer.reports[r]);
    }
    const auto paired = [&](const Report& report, std::size_t r, const Instruction& ours) {
        return ours.id != 0 && report.tempo == ours.tempo && arrivals[r] &&
               std::abs(*arrivals[r] - ours.receipt) <= matchWindow;
    };
    std::optional<Pair> best;
    for (std::size_t r = 0; r < peer.reportCount; ++r) {
        for (const Instruction& ours : instructions_) {
            if (!paired(peer.reports[r], r, ours)) {
                continue;
            }
            Pair pair{static_cast<std::int64_t>(peer.reports[r].serial) - ours.id, 0, 0};
            for (std::size_t q = 0; q < peer.reportCount; ++q) {
                const std::int64_t serial =
                    static_cast<std::int64_t>(peer.reports[q].serial) - pair.shift;
                const Instruction& other =
                    instructions_[static_cast<std::size_t>(serial) % instructionsKept];
                if (serial > 0 && other.id == serial && paired(peer.reports[q], q, other)) {
                    ++pair.count;
                    pair.apart += std::abs(*arrivals[q] - other.receipt);
                }
            }
            if (!best || pair.count > best->count ||
                (pair.count == best->count && pair.apart < best->apart)) {
                best = pair;
            }
        }
    }
    if (!best) {
        return std::nullopt;
    }
    for (std::size_t r = 0; r < peer.reportCount; ++r) {
        if (static_cast<std::int64_t>(peer.reports[r].serial) - best->shift == instruction.id &&
            paired(peer.reports[r], r, instruction)) {
            return arrivals[r];
        }
    }
    return std::nullopt;
}

Nanos BandEngine::bandPhaseOf(const Instruction& instruction, Nanos now) const {
    return instruction.settled ? instruction.bandOrigin : clock_.toBand(phaseOf(instruction, now));
}

void BandEngine::settle(Instruction& instruction, Nanos now) {
    instruction.bandOrigin = bandPhaseOf(instruction, now);
    instruction.settled = true;
}

Nanos BandEngine::phaseOf(const Instruction& instruction, Nanos now) const {
    if (instruction.settled) {
        return clock_.toLocal(instruction.bandOrigin);
    }
    const Nanos receipt = instruction.receipt;
    Nanos earliest = receipt;
    bool matched = false;
    for (const Peer& peer : peers_) {
        if (const auto there = matchedArrival(peer, instruction)) {
            matched = true;
            earliest = std::min(earliest, *there);
        }
    }
    if (matched) {
        return std::max(earliest, receipt - matchWindow);
    }
    if (instruction.tempo != off && now - receipt >= lateJoinWait) {
        if (const auto phase = lateJoinPhase(instruction.tempo, receipt)) {
            return *phase;
        }
    }
    return receipt;
}

std::optional<Nanos> BandEngine::lateJoinPhase(Tempo tempo, Nanos receipt) const {
    const Nanos interval = intervalOf(tempo);
    struct Candidate {
        Nanos phase;
        PeerId peer;
    };
    std::array<Candidate, maxPeers> candidates{};
    std::size_t count = 0;
    for (const Peer& peer : peers_) {
        if (!peer.used || !peer.grid || peer.grid->tempo != tempo || !peer.estimate.relation()) {
            continue;
        }
        const PeerBand band{peer.gridWord, *peer.estimate.relation(),
                            sharesOurClock(peer, peer.gridWord.timeline) ? &clock_ : nullptr};
        const auto receiptThere = band.bandOfOurLocal(receipt);
        // Only a grid that already played: one that began with this very
        // instruction is the others' arrival, which matching takes care of.
        if (!receiptThere || *receiptThere - peer.grid->origin <= matchWindow) {
            continue;
        }
        const Nanos beat = peer.grid->origin +
                           beatAtOrBefore(peer.grid->origin, interval, *receiptThere) * interval;
        const auto here = band.ourLocalOfBand(beat);
        if (!here) {
            continue;
        }
        candidates[count++] = {std::clamp(*here, receipt - interval + 1, receipt), peer.id};
    }
    const Candidate* best = nullptr;
    std::size_t bestPlayers = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t players = 0;
        for (std::size_t j = 0; j < count; ++j) {
            players +=
                phaseDistance(candidates[i].phase, candidates[j].phase, interval) <= sameGrid;
        }
        if (players > bestPlayers || (players == bestPlayers && candidates[i].peer < best->peer)) {
            best = &candidates[i];
            bestPlayers = players;
        }
    }
    return best != nullptr ? std::optional(best->phase) : std::nullopt;
}

GridAnswer BandEngine::answer(const Instruction& instruction, Nanos bandPhase, Nanos beatNear,
                              bool nearest) const {
    GridAnswer answer;
    answer.mayMove = !instruction.settled;
    if (instruction.tempo == off) {
        answer.origin = instruction.receipt;
        return answer;
    }
    // Beats follow the band clock: beat k falls at band time phase + k·I.
    // The origin is given for one beat, so that origin + k·I on the steady
    // clock is that beat exactly.
    const Nanos interval = intervalOf(instruction.tempo);
    const Nanos near = clock_.toBand(beatNear);
    const Nanos beat = nearest ? beatAtOrBefore(bandPhase, interval, near + interval / 2)
                               : beatAtOrAfter(bandPhase, interval, near);
    answer.origin = clock_.toLocal(bandPhase + beat * interval) - beat * interval;
    return answer;
}

std::optional<GridAnswer> BandEngine::gridOrigin(InstructionId id, Nanos now,
                                                 std::optional<Nanos> beat) {
    Instruction* instruction = findInstruction(id);
    if (instruction == nullptr) {
        return std::nullopt;
    }
    if (!instruction->settled && now - instruction->receipt >= settleHorizon) {
        settle(*instruction, now);
    }
    return answer(*instruction, bandPhaseOf(*instruction, now), beat.value_or(now),
                  beat.has_value());
}

std::optional<BandGrid> BandEngine::bandGrid(Nanos now) const {
    struct Candidate {
        Tempo tempo;
        Nanos origin; // beat k at origin + k·I for the beats from now on
        PeerId peer;
    };
    std::array<Candidate, maxPeers> candidates{};
    std::size_t count = 0;
    for (const Peer& peer : peers_) {
        if (!peer.used || !peer.grid || !peer.estimate.relation() ||
            now - peer.lastHeard > silentAfter) {
            continue;
        }
        const Nanos interval = intervalOf(peer.grid->tempo);
        const PeerBand band{peer.gridWord, *peer.estimate.relation(),
                            sharesOurClock(peer, peer.gridWord.timeline) ? &clock_ : nullptr};
        const auto nowThere = band.bandOfOurLocal(now);
        if (!nowThere) {
            continue;
        }
        const Nanos beat = beatAtOrAfter(peer.grid->origin, interval, *nowThere);
        const auto here = band.ourLocalOfBand(peer.grid->origin + beat * interval);
        if (!here) {
            continue;
        }
        candidates[count++] = {peer.grid->tempo, *here - beat * interval, peer.id};
    }
    const Candidate* best = nullptr;
    std::size_t bestPlayers = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t players = 0;
        for (std::size_t j = 0; j < count; ++j) {
            players += candidates[i].tempo == candidates[j].tempo &&
                       phaseDistance(candidates[i].origin, candidates[j].origin,
                                     intervalOf(candidates[i].tempo)) <= sameGrid;
        }
        if (players > bestPlayers || (players == bestPlayers && candidates[i].peer < best->peer)) {
            best = &candidates[i];
            bestPlayers = players;
        }
    }
    if (best == nullptr) {
        return std::nullopt;
    }
    return BandGrid{best->tempo, best->origin, bestPlayers};
}

} // namespace kw::band
