/*
 * Turns the band's datagrams into bytes and back, and derives a band's number from a server
 * address. Both directions share one layout: a fixed header, then the fields of a ping, a pong or
 * a state, numbers with the highest byte first. Encoding writes what it is given without judging
 * it. Decoding first settles the shape (size, magic, version, kind, flags, exact length) and only
 * then reads the fields and checks their values, so the unchecked reads stay inside the bytes
 * received. A field added or moved on one side must change on the other, and in the sizes.
 */
#include "band/peer_datagram.hpp"

#include <string>

namespace kw::band {

namespace {

// These values go over the wire, so renumbering them makes clients of the same version misread
// each other.
enum Kind : std::uint8_t { pingKind = 1, pongKind = 2, stateKind = 3 };

// The magic, four single bytes (version, kind, flags, count), then 48 bytes of numbers: 8 + 8 + 4
// + 8 + 8 + 8 + 4.
constexpr std::size_t headerSize = 56;
constexpr std::size_t pingSize = headerSize + 40;
constexpr std::size_t pongSize = headerSize + 32;
// Serial 4, tempo 2, band time 8.
constexpr std::size_t receiptSize = 14;
constexpr std::size_t gridSize = 10;

// settledFlag belongs to the flags byte; gridFlag and countMask share the count byte after it, so
// 0x81 means one receipt and a grid.
constexpr std::uint8_t settledFlag = 0x01;
constexpr std::uint8_t gridFlag = 0x80;
constexpr std::uint8_t countMask = 0x07;

// Appends fields to the caller's buffer. It checks no bound, so the buffer must have room for the
// longest datagram.
class Writer {
public:
    explicit Writer(DatagramBytes& out) : out_(out) {}

    void u8(std::uint8_t value) { out_[at_++] = value; }
    void u16(std::uint16_t value) { unsignedBytes(value, 2); }
    void u32(std::uint32_t value) { unsignedBytes(value, 4); }
    void u64(std::uint64_t value) { unsignedBytes(value, 8); }
    void i32(std::int32_t value) { u32(static_cast<std::uint32_t>(value)); }
    void i64(std::int64_t value) { u64(static_cast<std::uint64_t>(value)); }

    // A view into the caller's buffer, valid only while that buffer lives and is not written
    // again.
    std::span<const std::uint8_t> written() const { return {out_.data(), at_}; }

private:
    // Shifting instead of copying memory keeps the bytes the same on every host: 0x1234 with a
    // count of 2 goes out as 0x12, 0x34.
    void unsignedBytes(std::uint64_t value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            out_[at_++] = static_cast<std::uint8_t>(value >> (8 * i));
        }
    }

    DatagramBytes& out_;
    std::size_t at_ = 0;
};

// Reads fields in order; the caller has checked the length first.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::uint8_t u8() { return bytes_[at_++]; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(unsignedBytes(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(unsignedBytes(4)); }
    std::uint64_t u64() { return unsignedBytes(8); }
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    std::int64_t i64() { return static_cast<std::int64_t>(u64()); }

private:
    std::uint64_t unsignedBytes(int count) {
        std::uint64_t value = 0;
        for (int i = 0; i < count; ++i) {
            // Mirrors the writer: 0x12, then 0x34 gives 0x12 << 8 | 0x34 = 0x1234.
            value = (value << 8) | bytes_[at_++];
        }
        return value;
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

// For bytes whose shape is wrong: size, magic, version, kind, flags or count.
std::unexpected<Error> damaged(std::string why) {
    return fail(ErrorKind::damaged, "band datagram: " + why);
}

// For a datagram of the right shape whose field values break a rule.
std::unexpected<Error> refused(std::string why) {
    return fail(ErrorKind::refused, "band datagram: " + why);
}

} // namespace

// The text is hashed as it stands, so two spellings of one server's address give different bands.
BandId bandIdOf(std::string_view serverAddress) {
    // FNV-1a, 64 bits: the same text gives the same band on every platform.
    std::uint64_t hash = 0xcbf29ce484222325;
    for (const char c : serverAddress) {
        // The cast matters where char is signed: a byte above 0x7F would otherwise spread its sign
        // over the upper bits and change the hash.
        hash ^= static_cast<std::uint8_t>(c);
        hash *= 0x100000001b3;
    }
    return hash;
}

// The result views `out`. Values that decode refuses, such as a nonce of 0, are written all the
// same, so the caller must fill the fields properly.
std::span<const std::uint8_t> encode(const PeerDatagram& datagram, DatagramBytes& out) {
    Writer write(out);
    for (const std::uint8_t byte : datagramMagic) {
        write.u8(byte);
    }
    write.u8(datagramVersion);
    const State* state = std::get_if<State>(&datagram.body);
    write.u8(std::holds_alternative<Ping>(datagram.body)   ? pingKind
             : std::holds_alternative<Pong>(datagram.body) ? pongKind
                                                           : stateKind);
    write.u8(datagram.clock.settled ? settledFlag : 0);
    std::uint8_t count = 0;
    if (state != nullptr) {
        // Receipts beyond maxReceipts are left out. The clipped count goes into the count byte and
        // also bounds the loop below, so the two agree.
        count = static_cast<std::uint8_t>(std::min<std::size_t>(state->receiptCount, maxReceipts));
        write.u8(static_cast<std::uint8_t>(count | (state->grid ? gridFlag : 0)));
    } else {
        write.u8(0);
    }
    write.u64(datagram.band);
    write.u64(datagram.sender);
    write.u32(datagram.sequence);
    write.u64(datagram.clock.timeline);
    write.i64(datagram.clock.localTime);
    write.i64(datagram.clock.bandTime);
    write.i32(datagram.clock.ratePpb);
    if (const Ping* ping = std::get_if<Ping>(&datagram.body)) {
        write.u64(ping->nonce);
        write.i64(ping->sentAt);
        write.u64(ping->answerNonce);
        write.i64(ping->answerSentAt);
        write.i64(ping->answerReceivedAt);
    } else if (const Pong* pong = std::get_if<Pong>(&datagram.body)) {
        write.u64(pong->nonce);
        write.i64(pong->pingSentAt);
        write.i64(pong->pingReceivedAt);
        write.i64(pong->sentAt);
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            write.u32(state->receipts[i].serial);
            write.u16(state->receipts[i].tempo);
            write.i64(state->receipts[i].bandTime);
        }
        if (state->grid) {
            write.u16(state->grid->tempo);
            write.i64(state->grid->origin);
        }
    }
    return write.written();
}

Result<PeerDatagram> decode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > maxDatagramSize) {
        return damaged(std::to_string(bytes.size()) + " bytes, more than any datagram");
    }
    // Must come before the first read, since the reader does not check for the end.
    if (bytes.size() < headerSize) {
        return damaged(std::to_string(bytes.size()) + " bytes, shorter than a header");
    }
    Reader read(bytes);
    for (const std::uint8_t byte : datagramMagic) {
        if (read.u8() != byte) {
            return damaged("not a band datagram");
        }
    }
    if (const std::uint8_t version = read.u8(); version != datagramVersion) {
        return damaged("version " + std::to_string(version) + ", not " +
                       std::to_string(datagramVersion));
    }
    const std::uint8_t kind = read.u8();
    const std::uint8_t flags = read.u8();
    const std::uint8_t extra = read.u8();
    // Unknown bits fail the datagram rather than being ignored.
    if ((flags & ~settledFlag) != 0) {
        return damaged("unknown flags");
    }
    std::size_t expected = 0;
    switch (kind) {
    case pingKind:
        expected = pingSize;
        break;
    case pongKind:
        expected = pongSize;
        break;
    case stateKind:
        // The count is bounded here, before it sizes the datagram and later indexes the receipts
        // array.
        if ((extra & ~(gridFlag | countMask)) != 0 || (extra & countMask) > maxReceipts) {
            return damaged("a state's count byte out of range");
        }
        // With a count byte of 0x81: 56 + 14 + 10 = 80 bytes.
        expected = headerSize + (extra & countMask) * receiptSize +
                   ((extra & gridFlag) != 0 ? gridSize : 0);
        break;
    default:
        return damaged("unknown kind " + std::to_string(kind));
    }
    if (kind != stateKind && extra != 0) {
        return damaged("a count byte where none belongs");
    }
    // Exact, not a minimum: a short datagram would be read past its end, and a long one carries
    // bytes nobody accounts for.
    if (bytes.size() != expected) {
        return damaged(std::to_string(bytes.size()) + " bytes where its kind has " +
                       std::to_string(expected));
    }

    PeerDatagram datagram;
    datagram.band = read.u64();
    datagram.sender = read.u64();
    datagram.sequence = read.u32();
    datagram.clock.settled = (flags & settledFlag) != 0;
    datagram.clock.timeline = read.u64();
    datagram.clock.localTime = read.i64();
    datagram.clock.bandTime = read.i64();
    datagram.clock.ratePpb = read.i32();
    if (datagram.sender == 0) {
        return refused("sender 0");
    }
    // An unsettled clock may carry timeline 0; a settled one must name its timeline.
    if (datagram.clock.settled && datagram.clock.timeline == 0) {
        return refused("settled without a timeline");
    }
    if (datagram.clock.ratePpb < -maxRatePpb || datagram.clock.ratePpb > maxRatePpb) {
        return refused("a band clock rate out of range");
    }
    if (kind == pingKind) {
        Ping ping;
        ping.nonce = read.u64();
        ping.sentAt = read.i64();
        ping.answerNonce = read.u64();
        ping.answerSentAt = read.i64();
        ping.answerReceivedAt = read.i64();
        if (ping.nonce == 0) {
            return refused("nonce 0");
        }
        // An answerNonce of 0 means the ping echoes no answer, so both moments must be 0 as well.
        if (ping.answerNonce == 0 && (ping.answerSentAt != 0 || ping.answerReceivedAt != 0)) {
            return refused("the moments of an answer that is none");
        }
        datagram.body = ping;
    } else if (kind == pongKind) {
        Pong pong;
        pong.nonce = read.u64();
        pong.pingSentAt = read.i64();
        pong.pingReceivedAt = read.i64();
        pong.sentAt = read.i64();
        if (pong.nonce == 0) {
            return refused("nonce 0");
        }
        // Equal moments pass. Only the order is checked: the difference of two far-apart stamps
        // can still overflow, so it has to be taken with a check, as ClockEstimate::add does.
        if (pong.sentAt < pong.pingReceivedAt) {
            return refused("an answer sent before its ping arrived");
        }
        datagram.body = pong;
    } else {
        State state;
        state.receiptCount = extra & countMask;
        for (std::size_t i = 0; i < state.receiptCount; ++i) {
            Receipt& receipt = state.receipts[i];
            receipt.serial = read.u32();
            receipt.tempo = read.u16();
            receipt.bandTime = read.i64();
            // Only the upper bound is tested for a receipt, whereas a grid below must not have the
            // tempo `off` either.
            if (receipt.tempo > maxTempo) {
                return refused("a tempo out of range");
            }
        }
        if ((extra & gridFlag) != 0) {
            Grid grid;
            grid.tempo = read.u16();
            grid.origin = read.i64();
            if (grid.tempo == off || grid.tempo > maxTempo) {
                return refused("a grid's tempo out of range");
            }
            state.grid = grid;
        }
        datagram.body = state;
    }
    return datagram;
}

} // namespace kw::band
