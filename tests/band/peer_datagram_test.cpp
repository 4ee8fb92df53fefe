// The band's datagrams: what encode writes, decode gives back exactly; what
// no encoder of this version writes, decode refuses as a value.
#include "band/peer_datagram.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kw::band {
namespace {

// The envelope the datagrams in these tests start from. It has to pass every check in decode by
// itself, because each refused case further down breaks one thing in it and expects that one thing
// to be the cause. The large and negative numbers make a dropped high byte or a lost sign show up
// in the round trip.
PeerDatagram header() {
    PeerDatagram datagram;
    datagram.band = bandIdOf("192.0.2.7:187");
    datagram.sender = 0x1122334455667788;
    datagram.sequence = 0xfedcba98;
    datagram.clock = {0x0102030405060708, true, -5, 0x7fffffff00000001, -987654};
    return datagram;
}

// The vector holds just the range encode returns, not the whole buffer, so its size is the
// datagram's real length. The length cases below depend on that.
std::vector<std::uint8_t> bytesOf(const PeerDatagram& datagram) {
    DatagramBytes buffer;
    const auto written = encode(datagram, buffer);
    return {written.begin(), written.end()};
}

PeerDatagram withBody(std::variant<Ping, Pong, State> body) {
    PeerDatagram datagram = header();
    datagram.body = std::move(body);
    return datagram;
}

// Equality covers the envelope as well as the body. The states have no receipts, one receipt and
// the full maxReceipts, so both ends of the count are tried.
TEST(PeerDatagram, EveryKindComesBackExactly) {
    State full;
    full.receiptCount = maxReceipts;
    // A receipt may carry off as its tempo, as the second one does, and maxTempo itself is still
    // allowed.
    full.receipts = {Receipt{1, 120, -3}, Receipt{2, off, 1LL << 60}, Receipt{3, maxTempo, 0},
                     Receipt{0xffffffff, 1, 7}};
    full.grid = Grid{maxTempo, -(1LL << 62)};
    State one;
    one.receiptCount = 1;
    one.receipts[0] = {9, 97, 12345};
    const std::vector<PeerDatagram> datagrams = {
        withBody(Ping{1, 2, 0, 0, 0}),
        withBody(Ping{~0ULL, -1, 77, 1LL << 50, -(1LL << 50)}),
        withBody(Pong{5, -6, 7, 7}),
        withBody(State{}),
        withBody(one),
        withBody(full),
    };
    for (const PeerDatagram& datagram : datagrams) {
        const auto bytes = bytesOf(datagram);
        EXPECT_LE(bytes.size(), 200u);
        const auto decoded = decode(bytes);
        // Stops here on failure, because the next line dereferences the result.
        ASSERT_TRUE(decoded) << decoded.error().message;
        EXPECT_EQ(*decoded, datagram);
    }
    // 56 bytes of header, 14 for each of four receipts and 10 for the grid make 122. This pins the
    // wire size, which a round trip alone would not notice changing.
    EXPECT_EQ(bytesOf(withBody(full)).size(), 56u + 4 * 14 + 10);
}

// The same text names the same band on every client; FNV-1a's own vectors.
TEST(PeerDatagram, BandIdIsTheServersAddressHashed) {
    EXPECT_EQ(bandIdOf(""), 0xcbf29ce484222325u);
    EXPECT_EQ(bandIdOf("a"), 0xaf63dc4c8601ec8cu);
    EXPECT_EQ(bandIdOf("192.0.2.7:187"), bandIdOf("192.0.2.7:187"));
    // The port is part of the hashed text, so two servers on one host are two bands.
    EXPECT_NE(bandIdOf("192.0.2.7:187"), bandIdOf("192.0.2.7:4187"));
}

// One row of the refusal table. In the table, damaged goes with a wrong length or a wrong byte
// among the first eight, and refused with a datagram that is laid out properly but holds a value
// decode does not accept.
struct Refused {
    const char* name;
    // A function, so the bytes are built when the test runs and not when the table is set up.
    std::function<std::vector<std::uint8_t>()> bytes;
    ErrorKind kind;
};

// GoogleTest finds this by argument type and shows the row's name instead of a dump of the
// struct's bytes.
void PrintTo(const Refused& refused, std::ostream* out) {
    *out << refused.name;
}

// Encodes a datagram and overwrites one byte, for values encode would not produce itself. The
// offset is not checked and must lie inside the encoded bytes.
std::vector<std::uint8_t> changed(PeerDatagram datagram, std::size_t at, std::uint8_t value) {
    auto bytes = bytesOf(datagram);
    bytes[at] = value;
    return bytes;
}

PeerDatagram ping() {
    return withBody(Ping{42, 1000, 0, 0, 0});
}

// A state without receipts whose grid has the given tempo. Unlike a receipt, a grid may not be
// off.
PeerDatagram stateWithGrid(Tempo tempo) {
    State state;
    state.grid = Grid{tempo, 5};
    return withBody(state);
}

class RefusedDatagram : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedDatagram, IsAnErrorOfItsKind) {
    const auto decoded = decode(GetParam().bytes());
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind, GetParam().kind) << decoded.error().message;
    // With a start position of 0, rfind can match only at the beginning, so this asks for a
    // prefix.
    EXPECT_EQ(decoded.error().message.rfind("band datagram: ", 0), 0u) << decoded.error().message;
}

// The cases made with changed() use these offsets: 0 for the magic, 4 for the version, 5 for the
// kind, 6 for the flags and 7 for the receipt count. A count of 5 is one more than maxReceipts,
// and 0x10 is refused although its low four bits are zero.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedDatagram,
    ::testing::Values(
        Refused{"empty", [] { return std::vector<std::uint8_t>{}; }, ErrorKind::damaged},
        Refused{"shorterThanAHeader",
                [] {
                    auto bytes = bytesOf(ping());
                    // One byte less than the 56 of the header.
                    bytes.resize(55);
                    return bytes;
                },
                ErrorKind::damaged},
        Refused{"truncatedPing",
                [] {
                    auto bytes = bytesOf(ping());
                    bytes.pop_back();
                    return bytes;
                },
                ErrorKind::damaged},
        Refused{"paddedPing",
                [] {
                    auto bytes = bytesOf(ping());
                    // A spare byte at the end is refused too: the length has to match exactly, not
                    // merely suffice.
                    bytes.push_back(0);
                    return bytes;
                },
                ErrorKind::damaged},
        Refused{"oversized",
                [] {
                    auto bytes = bytesOf(ping());
                    bytes.resize(maxDatagramSize + 1);
                    return bytes;
                },
                ErrorKind::damaged},
        Refused{"aStateShortOfItsReceipt",
                [] {
                    State state;
                    state.receiptCount = 1;
                    auto bytes = bytesOf(withBody(state));
                    // The count byte still announces one receipt, but its 14 bytes are no longer
                    // all there.
                    bytes.pop_back();
                    return bytes;
                },
                ErrorKind::damaged},
        Refused{"foreignMagic", [] { return changed(ping(), 0, 'Q'); }, ErrorKind::damaged},
        Refused{"nextVersion", [] { return changed(ping(), 4, datagramVersion + 1); },
                ErrorKind::damaged},
        Refused{"versionZero", [] { return changed(ping(), 4, 0); }, ErrorKind::damaged},
        Refused{"kindZero", [] { return changed(ping(), 5, 0); }, ErrorKind::damaged},
        Refused{"unknownKind", [] { return changed(ping(), 5, 4); }, ErrorKind::damaged},
        Refused{"unknownFlag", [] { return changed(ping(), 6, 0x03); }, ErrorKind::damaged},
        Refused{"aCountOnAPing", [] { return changed(ping(), 7, 1); }, ErrorKind::damaged},
        Refused{"fiveReceipts", [] { return changed(withBody(State{}), 7, 5); },
                ErrorKind::damaged},
        Refused{"reservedCountBits", [] { return changed(withBody(State{}), 7, 0x10); },
                ErrorKind::damaged},
        Refused{"senderZero",
                [] {
                    PeerDatagram datagram = ping();
                    // encode writes the zero as it stands; the check is in decode.
                    datagram.sender = 0;
                    return bytesOf(datagram);
                },
                ErrorKind::refused},
        Refused{"settledWithoutATimeline",
                [] {
                    PeerDatagram datagram = ping();
                    // The clock from header() is still marked as settled, which needs a timeline
                    // other than zero.
                    datagram.clock.timeline = 0;
                    return bytesOf(datagram);
                },
                ErrorKind::refused},
        Refused{"aRateNoClockRuns",
                [] {
                    PeerDatagram datagram = ping();
                    datagram.clock.ratePpb = maxRatePpb + 1;
                    return bytesOf(datagram);
                },
                ErrorKind::refused},
        Refused{"pingNonceZero",
                [] {
                    return bytesOf(withBody(Ping{0, 1, 0, 0, 0}));
                },
                ErrorKind::refused},
        Refused{"anEchoOfNoAnswer",
                [] {
                    // The third value is zero while the fourth is 5. The pings accepted above have
                    // either zeros in all of the last three places or a third value that is not
                    // zero.
                    return bytesOf(withBody(Ping{1, 1, 0, 5, 0}));
                },
                ErrorKind::refused},
        Refused{"pongNonceZero",
                [] {
                    return bytesOf(withBody(Pong{0, 1, 2, 3}));
                },
                ErrorKind::refused},
        Refused{"anAnswerBeforeItsPing",
                [] {
                    // The last time, 8, lies before the 9 in front of it. Equal times are fine, as
                    // the pong with 7 and 7 in the round trip shows.
                    return bytesOf(withBody(Pong{1, 1, 9, 8}));
                },
                ErrorKind::refused},
        Refused{"aTempoPastTheLast",
                [] {
                    State state;
                    state.receiptCount = 1;
                    state.receipts[0] = {1, static_cast<Tempo>(maxTempo + 1), 0};
                    return bytesOf(withBody(state));
                },
                ErrorKind::refused},
        Refused{"aGridThatIsOff", [] { return bytesOf(stateWithGrid(off)); }, ErrorKind::refused},
        Refused{"aGridPastTheLastTempo",
                [] { return bytesOf(stateWithGrid(static_cast<Tempo>(maxTempo + 1))); },
                ErrorKind::refused}),
    [](const ::testing::TestParamInfo<Refused>& info) { return std::string(info.param.name); });

} // namespace
} // namespace kw::band
