// The datagrams the clients of one band send each other over the LAN: small,
// versioned, and decoded strictly, so that anything not written by this very
// encoder (another program on the port, another version, a truncated or
// padded datagram) is refused as a value and never read in part.
//
// Every datagram carries the band it belongs to (the server the sender is
// joined to), the sender, its sequence number, and the sender's band clock as
// it stood when it was stamped; then one body:
//
//   ping   a timed exchange begins: a nonce and the moment it was sent (t1);
//          with it, the latest answer the sender had from the recipient (its
//          nonce, when the recipient sent it and when it arrived), which
//          gives the recipient one more measurement of the way to the sender
//   pong   its answer: the nonce and t1 echoed, the moment the ping arrived
//          (t2) and the moment the answer was sent (t3)
//   state  what the sender played and heard: the latest tempo instructions its
//          server sent it, each with the band moment it arrived, and the grid
//          it plays (tempo and origin on the band clock), if any
//
// All integers are big-endian; a datagram is never longer than
// maxDatagramSize bytes.
#pragma once

#include "util/error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

namespace kw::band {

// A moment or a span of time in nanoseconds: of the local steady clock, of a
// peer's, or of the band clock, as each name says.
using Nanos = std::int64_t;

// Beats per minute as a server sends them, 1 to 60000; `off` is "off".
using Tempo = std::uint16_t;
inline constexpr Tempo off = 0;
inline constexpr Tempo maxTempo = 60000;

// The clicks' interval at `tempo`, as the metronome keeps it: 60000 / tempo
// milliseconds, truncated.
inline constexpr Nanos intervalOf(Tempo tempo) {
    return Nanos{60000 / tempo} * 1'000'000;
}

using BandId = std::uint64_t;
using PeerId = std::uint64_t;
using TimelineId = std::uint64_t;

// The band of the clients joined to the server at `serverAddress`, the text of
// the address and port the client connected to ("192.0.2.7:187").
BandId bandIdOf(std::string_view serverAddress);

inline constexpr std::array<std::uint8_t, 4> datagramMagic = {'K', 'W', 'b', 'd'};
inline constexpr std::uint8_t datagramVersion = 1;
inline constexpr std::size_t maxDatagramSize = 160;
// The receipts a state datagram carries at most.
inline constexpr std::size_t maxReceipts = 4;
// The band clock's rate against the sender's steady clock is carried in parts
// per billion; no clock that is followed runs this far off.
inline constexpr std::int32_t maxRatePpb = 1'000'000;

// The sender's band clock: its band time at one moment of its steady clock,
// and how fast band time runs against its steady clock.
struct ClockWord {
    TimelineId timeline = 0; // 0: no timeline yet
    bool settled = false;    // the sender's band time may be steered toward
    Nanos localTime = 0;
    Nanos bandTime = 0;
    std::int32_t ratePpb = 0; // band rate / steady rate − 1, in 1e-9

    bool operator==(const ClockWord&) const = default;
};

struct Ping {
    std::uint64_t nonce = 0; // never 0
    Nanos sentAt = 0;        // t1, the sender's steady clock
    // The latest answer from the recipient; nonce 0 and both moments 0 for none.
    std::uint64_t answerNonce = 0;
    Nanos answerSentAt = 0;     // its t3, echoed
    Nanos answerReceivedAt = 0; // when it arrived, the sender's steady clock

    bool operator==(const Ping&) const = default;
};

struct Pong {
    std::uint64_t nonce = 0;  // the ping's
    Nanos pingSentAt = 0;     // t1, echoed
    Nanos pingReceivedAt = 0; // t2, the answering side's steady clock
    Nanos sentAt = 0;         // t3, the same clock, not before t2

    bool operator==(const Pong&) const = default;
};

// A tempo instruction the sender's server sent it, and the band moment it
// arrived.
struct Receipt {
    std::uint32_t serial = 0; // the sender's count of its instructions
    Tempo tempo = off;
    Nanos bandTime = 0;

    bool operator==(const Receipt&) const = default;
};

// The grid a client plays: beat k at origin + k * intervalOf(tempo), band time.
struct Grid {
    Tempo tempo = 1; // never off
    Nanos origin = 0;

    bool operator==(const Grid&) const = default;
};

struct State {
    std::uint8_t receiptCount = 0; // at most maxReceipts
    std::array<Receipt, maxReceipts> receipts{};
    std::optional<Grid> grid;

    std::span<const Receipt> heard() const { return {receipts.data(), receiptCount}; }
    bool operator==(const State&) const = default;
};

struct PeerDatagram {
    BandId band = 0;
    PeerId sender = 0; // never 0
    std::uint32_t sequence = 0;
    ClockWord clock;
    std::variant<Ping, Pong, State> body;

    bool operator==(const PeerDatagram&) const = default;
};

using DatagramBytes = std::array<std::uint8_t, maxDatagramSize>;

// Writes `datagram` into `out` and returns the bytes written. A value that
// decode would refuse (a zero sender or nonce, a tempo out of range, ...) is
// written all the same: the caller's values are its own.
std::span<const std::uint8_t> encode(const PeerDatagram& datagram, DatagramBytes& out);

// The datagram in `bytes`, or an error of kind damaged (not a datagram of this
// version: wrong size, magic, version or kind, bits that must be zero) or
// refused (well-formed but with a value no sender of this version writes).
Result<PeerDatagram> decode(std::span<const std::uint8_t> bytes);

} // namespace kw::band
