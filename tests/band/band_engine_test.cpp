// The engine on a manual clock, a client alone and one datagram at a time:
// alone it answers exactly what a client alone does; it tells the band of
// each instruction at once, and a newcomer its grid; it drops what is not for
// it, a replay and a flood.
#include "band/band_engine.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kw::band {
namespace {

constexpr Nanos start = 18'000'000'000'000;
constexpr Nanos ms = 1'000'000;

struct Sent {
    Destination to;
    std::vector<std::uint8_t> bytes;
};

// Keeps what the engine sends, in order, so that a test can decode it afterwards.
class Capture final : public Outbox {
public:
    void send(const Destination& to, std::span<const std::uint8_t> bytes) override {
        // The span is only a view of the sender's buffer, so the bytes are copied to outlast the
        // call.
        sent.push_back({to, {bytes.begin(), bytes.end()}});
    }
    std::vector<Sent> sent;
};

const platform::Endpoint peerAddress = platform::Endpoint::ipv4(0xc0000202, 40000);

// One engine with a fixed id, seed and start. Nothing runs by itself: a test passes the time to
// each call and then reads `out_`, which it clears when earlier traffic would blur the count.
class BandEngineAlone : public ::testing::Test {
protected:
    BandEngineAlone() : engine_(options()) {}

    static EngineOptions options() {
        EngineOptions options;
        options.band = bandIdOf("192.0.2.7:187");
        options.self = 0xabc;
        options.seed = 4;
        options.start = start;
        options.wallSeconds = 1'700'000'000;
        return options;
    }

    std::vector<std::uint8_t> ping(PeerId sender, std::uint32_t sequence, BandId band) {
        PeerDatagram datagram;
        datagram.band = band;
        datagram.sender = sender;
        datagram.sequence = sequence;
        datagram.body = Ping{sequence + 100ULL, start, 0, 0, 0};
        DatagramBytes bytes;
        // Copied into a vector because the buffer ends with this function.
        const auto encoded = encode(datagram, bytes);
        return {encoded.begin(), encoded.end()};
    }

    // When each state it sent was sent, on its clock.
    std::vector<Nanos> statesSent() const {
        std::vector<Nanos> at;
        for (const Sent& sent : out_.sent) {
            const auto datagram = decode(sent.bytes);
            if (datagram && std::holds_alternative<State>(datagram->body)) {
                // The sender's own time stamp, which tests compare with the times they polled at.
                at.push_back(datagram->clock.localTime);
            }
        }
        return at;
    }

    std::size_t pongs() const {
        std::size_t count = 0;
        for (const Sent& sent : out_.sent) {
            const auto datagram = decode(sent.bytes);
            // Adds one for a pong and zero for anything else, a datagram that does not decode
            // included.
            count += datagram && std::holds_alternative<Pong>(datagram->body);
        }
        return count;
    }

    BandEngine engine_;
    Capture out_;
};

TEST_F(BandEngineAlone, AnswersWhatAClientAloneDoes) {
    const Nanos receipt = start + 3'000 * ms + 123;
    engine_.poll(start, out_);
    const InstructionId id = engine_.receivedInstruction(120, receipt);
    for (Nanos now = receipt; now < receipt + 10'000 * ms; now += 100 * ms) {
        engine_.poll(now, out_);
        // Asked anew at each step: the origin must stay at the receipt to the nanosecond, while
        // `mayMove` turns false exactly when `settleHorizon` has passed since it.
        const auto answer = engine_.gridOrigin(id, now, now + 200 * ms);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->origin, receipt);
        EXPECT_EQ(answer->mayMove, now - receipt < BandEngine::settleHorizon);
    }
    // A stop is final at once: its origin is its own receipt, it may not move, and the band has no
    // grid any more.
    const InstructionId stop = engine_.receivedInstruction(off, receipt + 11'000 * ms);
    const auto stopped = engine_.gridOrigin(stop, receipt + 11'000 * ms);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->origin, receipt + 11'000 * ms);
    EXPECT_FALSE(stopped->mayMove);
    EXPECT_FALSE(engine_.bandGrid(receipt + 11'000 * ms));
    EXPECT_EQ(engine_.summary().peers, 0u);
    EXPECT_FALSE(engine_.gridOrigin(999, receipt));
    // This many newer instructions push out the first one. Its id must then give no answer rather
    // than the origin of a newer instruction.
    for (std::size_t i = 0; i < BandEngine::instructionsKept; ++i) {
        engine_.receivedInstruction(90, receipt + 12'000 * ms);
    }
    EXPECT_FALSE(engine_.gridOrigin(id, receipt + 12'000 * ms)) << "forgotten, not mixed up";
}

TEST_F(BandEngineAlone, TellsTheBandOfAnInstructionAtOnceAndTwiceMore) {
    engine_.poll(start, out_);
    const Nanos receipt = start + 1'000 * ms;
    const InstructionId id = engine_.receivedInstruction(140, receipt);
    // Drops what the first poll sent, so that only datagrams about the instruction are left to
    // check.
    out_.sent.clear();
    // `receivedInstruction` has no outbox, so the first telling waits for the next poll, here 1 ns
    // later. From then on the loop polls at the time the engine itself asks for, as its thread
    // would.
    Nanos now = receipt + 1;
    for (int i = 0; i < 4 && now < receipt + 200 * ms; ++i) {
        now = engine_.poll(now, out_);
    }
    std::vector<Nanos> told;
    for (const Sent& sent : out_.sent) {
        const auto datagram = decode(sent.bytes);
        ASSERT_TRUE(datagram);
        EXPECT_TRUE(sent.to.group);
        const State& state = std::get<State>(datagram->body);
        ASSERT_EQ(state.receiptCount, 1);
        EXPECT_EQ(state.receipts[0], (Receipt{id, 140, receipt}));
        ASSERT_TRUE(state.grid);
        EXPECT_EQ(*state.grid, (Grid{140, receipt}));
        told.push_back(datagram->clock.localTime);
    }
    // The repeats are timed from the receipt, not from the first telling: 20 and 60 ms after it,
    // not 20 ms + 1 ns.
    EXPECT_EQ(told, (std::vector<Nanos>{receipt + 1, receipt + 20 * ms, receipt + 60 * ms}));
}

// While it plays, a peer it has not heard before gets its state at once, so
// that a late joiner learns the band's grid before its own server's tempo
// needs it, not a stateInterval later; a peer it knows, or a newcomer while
// nothing plays, waits for the next state.
TEST_F(BandEngineAlone, TellsANewcomerItsStateAtOnceWhilePlaying) {
    const BandId band = bandIdOf("192.0.2.7:187");
    engine_.poll(start, out_);
    out_.sent.clear();
    const Nanos quiet = start + 100 * ms;
    engine_.receive(ping(0x77, 1, band), peerAddress, quiet, quiet, out_);
    engine_.poll(quiet, out_);
    EXPECT_EQ(statesSent(), std::vector<Nanos>{}) << "told a newcomer while nothing plays";

    const Nanos receipt = start + 1'000 * ms;
    engine_.receivedInstruction(120, receipt);
    // Uses up the three tellings of the instruction, so that a state sent at `joined` cannot be
    // one of them.
    for (const Nanos after : {Nanos{0}, 20 * ms, 60 * ms}) {
        engine_.poll(receipt + after, out_);
    }
    out_.sent.clear();
    const Nanos joined = receipt + 200 * ms;
    // Guards the premise: if the regular state were already due at 200 ms, the one seen below
    // would prove nothing about newcomers.
    ASSERT_LT(joined, receipt + 60 * ms + BandEngine::stateInterval);
    engine_.receive(ping(0x78, 1, band), peerAddress, joined, joined, out_);
    engine_.poll(joined, out_);
    EXPECT_EQ(statesSent(), std::vector<Nanos>{joined});

    out_.sent.clear();
    const Nanos again = joined + 50 * ms;
    engine_.receive(ping(0x78, 2, band), peerAddress, again, again, out_);
    // 0x77 was first heard while nothing played, and that is enough to make it known: it gets no
    // early state now either.
    engine_.receive(ping(0x77, 2, band), peerAddress, again, again, out_);
    engine_.poll(again, out_);
    EXPECT_EQ(statesSent(), std::vector<Nanos>{}) << "told a peer it knew before its time";
}

TEST_F(BandEngineAlone, DropsWhatIsNotForItAndEveryReplay) {
    const BandId band = bandIdOf("192.0.2.7:187");
    const Nanos now = start + 10 * ms;
    // In turn: another band's ping, one under the engine's own id as the multicast loop brings
    // back, a changed version byte and a cut datagram. None may be answered.
    engine_.receive(ping(0x77, 1, bandIdOf("192.0.2.8:187")), peerAddress, now, now, out_);
    engine_.receive(ping(0xabc, 1, band), peerAddress, now, now, out_);
    auto bytes = ping(0x77, 1, band);
    bytes[4] = 2; // another version
    engine_.receive(bytes, peerAddress, now, now, out_);
    bytes.resize(40);
    engine_.receive(bytes, peerAddress, now, now, out_);
    EXPECT_EQ(pongs(), 0u);

    // Starting at 5 leaves room for an older number. The count goes to 1 for 5, stays there for
    // its replay and for 4, and reaches 3 with 7 and the late 6, whose replay adds nothing.
    const auto first = ping(0x77, 5, band);
    engine_.receive(first, peerAddress, now, now, out_);
    engine_.receive(first, peerAddress, now + 1, now + 1, out_);
    EXPECT_EQ(pongs(), 1u) << "a replay was answered";
    engine_.receive(ping(0x77, 4, band), peerAddress, now + 2, now + 2, out_);
    EXPECT_EQ(pongs(), 1u) << "a datagram older than the first was answered";
    engine_.receive(ping(0x77, 7, band), peerAddress, now + 3, now + 3, out_);
    engine_.receive(ping(0x77, 6, band), peerAddress, now + 4, now + 4, out_);
    engine_.receive(ping(0x77, 6, band), peerAddress, now + 5, now + 5, out_);
    EXPECT_EQ(pongs(), 3u) << "one overtaken is new, its replay is not";
    const auto pong = decode(out_.sent.back().bytes);
    // A pong goes to the address its ping came from, not to the group. The stamp of now + 4 shows
    // that the last answer belongs to the first 6, not to its replay at now + 5.
    EXPECT_EQ(out_.sent.back().to.peer, peerAddress);
    EXPECT_FALSE(out_.sent.back().to.group);
    EXPECT_EQ(std::get<Pong>(pong->body).pingReceivedAt, now + 4);
}

TEST_F(BandEngineAlone, AnswersAFloodOfPingsOnlyAsFastAsABandNeeds) {
    const BandId band = bandIdOf("192.0.2.7:187");
    // All 500 arrive at the same instant, so no allowance can grow back between them, and each has
    // a new sequence number, so it is the limit that stops them and not the replay rule.
    for (std::uint32_t i = 1; i <= 500; ++i) {
        engine_.receive(ping(0x77, i, band), peerAddress, start, start, out_);
    }
    EXPECT_EQ(pongs(), static_cast<std::size_t>(BandEngine::pongBurst));
    // A flood of senders fills the table and pushes out no one.
    for (std::uint32_t i = 0; i < 1000; ++i) {
        engine_.receive(ping(0x1000 + i, 1, band), peerAddress, start + 1, start + 1, out_);
    }
    // The bound is one full burst for each place in the table, and the count still includes the
    // pongs 0x77 got above.
    EXPECT_LE(pongs(), static_cast<std::size_t>(BandEngine::pongBurst) * BandEngine::maxPeers);
}

} // namespace
} // namespace kw::band
