// The band engine: the clients joined to one server agree among themselves on
// when each tempo instruction's beat falls, over the LAN.
//
// Pure logic: no sockets, no threads, no clock of its own. Every moment comes
// in as an argument, in nanoseconds of the local steady clock; datagrams come
// in through receive() and go out through an Outbox. BandLink runs it on real
// sockets; the tests and the simulation run it on manual clocks.
//
// What it does (docs/TIMING.md, "The band", has the values and why):
//
// - Finds the band: every client multicasts its state a few times a second to
//   the group; every peer heard is pinged by unicast, and the timed exchanges
//   feed a ClockEstimate of its steady clock against ours.
// - Keeps a BandClock, the timeline the band shares.
// - Tells the band when each tempo instruction arrived here (on the band
//   clock), and hears when it arrived at the others. The grid of an
//   instruction starts at the earliest arrival among the clients that got the
//   same tempo (or "off") within matchWindow of each other, so every client
//   places beat k at the same moment. An instruction none of the others got,
//   of the tempo they play, takes the band's phase instead (a late joiner).
// - Trusts peers only so far. A peer never starts, stops or changes a tempo:
//   it can only move the phase of an instruction this client's own server
//   sent, and only earlier, by at most matchWindow (or, for a late joiner,
//   less than one interval, to the band's beat). After that, the grid follows
//   the band clock's rate, which stays within BandClock::maxRate of the
//   steady clock. Datagrams of another band, version or shape, replays and
//   answers to pings never sent are dropped; the peers tracked, the samples
//   kept and the work per datagram are bounded, and nothing allocates once
//   the engine is made. Without peers, every answer is exactly what a client
//   alone would do.
#pragma once

#include "band/band_clock.hpp"
#include "band/clock_estimate.hpp"
#include "band/peer_datagram.hpp"
#include "platform/net.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

namespace kw::band {

// Where a datagram goes: the band's multicast group, or one peer.
struct Destination {
    bool group = true;
    platform::Endpoint peer; // when not the group
};

// Takes the datagrams the engine sends. Called from inside the engine's
// calls; must not call back into the engine.
class Outbox {
public:
    virtual ~Outbox() = default;
    virtual void send(const Destination& to, std::span<const std::uint8_t> bytes) = 0;
};

struct EngineOptions {
    BandId band = 0;
    PeerId self = 0;              // this client, random and never 0
    std::uint64_t seed = 1;       // for nonces and the pacing's jitter
    Nanos start = 0;              // the steady clock when the engine starts
    std::int64_t wallSeconds = 0; // the wall clock (Unix seconds) at `start`
};

using InstructionId = std::uint32_t;

// The grid of one instruction as known now.
struct GridAnswer {
    // Beat k at origin + k * intervalOf(tempo) on the local steady clock; the
    // first click is beat 1. Beats follow the band clock, whose rate differs
    // from the steady clock's by up to BandClock::maxRate, so the answer is
    // exact for the beat it was asked for and off for a beat n intervals away
    // by up to n · interval · maxRate (0.25 ms at 500 ms): ask again for each
    // beat before placing it.
    Nanos origin = 0;
    // True while the phase may still move (reports of other clients may still
    // come, clocks are still converging): until settleHorizon after the
    // instruction arrived. After it, answers move only with the band clock's
    // rate.
    bool mayMove = false;
};

// A grid the band plays, as the late joiner's server may ask it to join.
struct BandGrid {
    Tempo tempo = 1;
    Nanos origin = 0; // beat k at origin + k * intervalOf(tempo), for the beats from now on
    std::size_t players = 0;
};

struct BandSummary {
    // The other clients whose band clocks agree with ours (within
    // inBandWithin; out again past outOfBandPast).
    std::size_t peers = 0;
    // The largest difference between their band clocks and ours, measured now.
    Nanos agreement = 0;
    TimelineId timeline = 0;
};

class BandEngine {
public:
    using Duration = std::chrono::nanoseconds;
    static constexpr std::size_t maxPeers = 16;
    static constexpr std::size_t reportsPerPeer = 8;
    static constexpr std::size_t instructionsKept = 16;
    static constexpr std::size_t pingsInFlight = 4;

    // Pacing: exchanges at `fastPing` intervals until a peer's windows hold
    // fastPingUntil samples (once for each peer heard, and again when its
    // estimate starts afresh), then at `pingInterval`; state at `stateInterval`,
    // at once when a new peer is heard, and at once and twice more (`repeats`
    // after it) when an instruction arrives.
    static constexpr Nanos fastPing = Duration(std::chrono::milliseconds(20)).count();
    static constexpr std::size_t fastPingUntil = 2048;
    static constexpr Nanos pingInterval = Duration(std::chrono::milliseconds(1000)).count();
    static constexpr Nanos stateInterval = Duration(std::chrono::milliseconds(500)).count();
    static constexpr std::array<Nanos, 2> repeats = {
        Duration(std::chrono::milliseconds(20)).count(),
        Duration(std::chrono::milliseconds(60)).count()};
    // A ping unanswered this long is given up.
    static constexpr Nanos pingLimit = Duration(std::chrono::seconds(1)).count();
    // A peer silent this long no longer steers the band clock nor is pinged;
    // silent `forgetAfter`, it is forgotten.
    static constexpr Nanos silentAfter = Duration(std::chrono::seconds(3)).count();
    static constexpr Nanos forgetAfter = Duration(std::chrono::seconds(10)).count();
    // Answers to one peer's pings: at most `pongBurst` at once, refilled at
    // `pongRate` a second.
    static constexpr double pongRate = 60;
    static constexpr double pongBurst = 20;

    // Instructions: arrivals within matchWindow of each other are one
    // instruction; a late joiner waits lateJoinWait for others' reports
    // before it takes the band's phase; receipts are told for
    // `receiptMemory`; the phase may move until settleHorizon.
    static constexpr Nanos matchWindow = Duration(std::chrono::milliseconds(100)).count();
    static constexpr Nanos lateJoinWait = Duration(std::chrono::milliseconds(150)).count();
    static constexpr Nanos receiptMemory = Duration(std::chrono::seconds(10)).count();
    static constexpr Nanos settleHorizon = Duration(std::chrono::seconds(4)).count();
    // Grids whose beats lie this close are one grid.
    static constexpr Nanos sameGrid = Duration(std::chrono::milliseconds(1)).count();

    // The summary's hysteresis.
    static constexpr Nanos inBandWithin = Duration(std::chrono::milliseconds(1)).count();
    static constexpr Nanos outOfBandPast = Duration(std::chrono::milliseconds(3)).count();

    explicit BandEngine(const EngineOptions& options);
    BandEngine(const BandEngine&) = delete;
    BandEngine& operator=(const BandEngine&) = delete;

    // A datagram from `from`, which the system received at `receivedAt`
    // (its receive stamp, or the moment the receive returned) and which is
    // handled at `now`. Anything but a well-formed datagram of this band from
    // another client, not seen before, is dropped.
    void receive(std::span<const std::uint8_t> bytes, const platform::Endpoint& from,
                 Nanos receivedAt, Nanos now, Outbox& out);

    // Sends what is due at `now` and returns when to be called again.
    Nanos poll(Nanos now, Outbox& out);

    // This client's server sent a tempo instruction (`off` for "off") that
    // arrived at `receipt`. The next poll tells the band.
    InstructionId receivedInstruction(Tempo tempo, Nanos receipt);

    // The grid of instruction `id` as known at `now`, exact for the beat
    // nearest `beat` (a moment of the steady clock near the beat about to be
    // placed; by default, the first beat from `now` on). Nothing for an id
    // not given out, or one so old that instructionsKept newer ones came
    // after it. For "off", the receipt, never moving.
    std::optional<GridAnswer> gridOrigin(InstructionId id, Nanos now,
                                         std::optional<Nanos> beat = std::nullopt);

    // The grid the most peers play, as known at `now`, if any plays.
    std::optional<BandGrid> bandGrid(Nanos now) const;

    BandSummary summary() const { return summary_; }
    const BandClock& clock() const { return clock_; }

private:
    struct Report {
        std::uint32_t serial = 0;
        Tempo tempo = off;
        Nanos bandTime = 0;      // when it arrived there, on the peer's band clock
        TimelineId timeline = 0; // of that band clock
        Nanos peerLocal = 0;     // the same moment on the peer's steady clock
    };

    struct InFlight {
        std::uint64_t nonce = 0; // 0: free
        Nanos sentAt = 0;
    };

    // A pong, sent or received: its nonce, when it was sent (the answering
    // side's clock) and, for one received, when it arrived here.
    struct Answer {
        std::uint64_t nonce = 0; // 0: none
        Nanos sentAt = 0;
        Nanos receivedAt = 0;
    };

    struct Peer {
        bool used = false;
        PeerId id = 0;
        platform::Endpoint address;
        Nanos lastHeard = 0;
        std::uint32_t highestSequence = 0;
        std::uint64_t seenBelow = 0; // bit i: highestSequence − 1 − i seen
        ClockWord word;              // from its latest datagram
        ClockEstimate estimate;
        std::array<InFlight, pingsInFlight> inFlight{};
        std::array<Answer, pingsInFlight> answersSent{};
        std::size_t nextAnswer = 0;
        Answer latestAnswer; // the latest pong from it, echoed in our next ping
        Nanos nextPing = 0;
        // Its windows have held fastPingUntil samples since it was taken or
        // its estimate started afresh: pinged at pingInterval from then on.
        bool measured = false;
        double pongTokens = pongBurst;
        Nanos pongTokensAt = 0;
        std::array<Report, reportsPerPeer> reports{};
        std::size_t reportCount = 0;
        std::optional<Grid> grid; // on its band clock, as of gridWord
        ClockWord gridWord;
        bool inBand = false;
    };

    struct Instruction {
        InstructionId id = 0;
        Tempo tempo = off;
        Nanos receipt = 0;
        bool settled = false;
        // Once settled, the phase on the band clock: beats counted from one
        // band moment stay where the band is, whatever its rate did since.
        Nanos bandOrigin = 0;
    };

    Peer* peerFor(PeerId id, Nanos now);
    bool takeSequence(Peer& peer, std::uint32_t sequence);
    void handlePing(Peer& peer, const Ping& ping, const platform::Endpoint& from, Nanos receivedAt,
                    Nanos now, Outbox& out);
    void handlePong(Peer& peer, const Pong& pong, Nanos receivedAt);
    // After a sample of the peer's clock was offered to its estimate.
    void noteSample(Peer& peer, ClockEstimate::Added added);
    void handleState(Peer& peer, const State& state, const ClockWord& word);
    void updateClock(Nanos now);
    void sendState(Nanos now, Outbox& out);
    void sendPing(Peer& peer, Nanos now, Outbox& out);
    void send(const Destination& to, const std::variant<Ping, Pong, State>& body, Nanos now,
              Outbox& out);
    Instruction* findInstruction(InstructionId id);
    // The instruction that came last, if any.
    const Instruction* latestInstruction() const;
    bool sharesOurClock(const Peer& peer, TimelineId timeline) const;
    std::optional<Nanos> arrivalOf(const Peer& peer, const Report& report) const;
    std::optional<Nanos> matchedArrival(const Peer& peer, const Instruction& instruction) const;
    Nanos phaseOf(const Instruction& instruction, Nanos now) const;
    std::optional<Nanos> lateJoinPhase(Tempo tempo, Nanos receipt) const;
    Nanos bandPhaseOf(const Instruction& instruction, Nanos now) const;
    void settle(Instruction& instruction, Nanos now);
    GridAnswer answer(const Instruction& instruction, Nanos bandPhase, Nanos beatNear,
                      bool nearest) const;
    std::uint64_t random();

    EngineOptions options_;
    BandClock clock_;
    std::uint64_t randomState_;
    std::uint32_t sequence_ = 0;
    std::array<Peer, maxPeers> peers_{};
    std::array<Instruction, instructionsKept> instructions_{};
    InstructionId nextInstruction_ = 1;
    Nanos nextClockUpdate_ = 0;
    Nanos nextState_ = 0;
    std::array<Nanos, 3> stateRepeats_{};
    std::size_t stateRepeatCount_ = 0;
    BandSummary summary_;
};

} // namespace kw::band
