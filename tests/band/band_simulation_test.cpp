// A band on simulated clocks and a simulated LAN (band_simulation.hpp): clocks
// seconds apart and up to 100 ppm off, Wi-Fi jitter on one way of each pair,
// loss and reordering. The band clocks and the beats of each instruction must
// agree within 0.1 ms after a few seconds, whoever joins or leaves, and a
// client that lies must not move the beat further than the engine's bound.
#include "band/band_simulation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace kw::band::testing {
namespace {

constexpr double agreeMs = 0.1;

const Way noisy{ms(4), ms(16), 0.03, 0.03, ms(30)};
const Way quiet{ms(4), ms(0.1), 0.03, 0.03, ms(30)};

// Every pair of `clients` jittery one way, the way chosen by the seed.
void wifi(BandSimulation& sim, const std::vector<std::size_t>& clients, std::uint64_t seed) {
    for (std::size_t a = 0; a < clients.size(); ++a) {
        for (std::size_t b = a + 1; b < clients.size(); ++b) {
            if ((seed + a * 3 + b) % 2 == 0) {
                sim.setPair(clients[a], clients[b], noisy, quiet);
            } else {
                sim.setPair(clients[b], clients[a], noisy, quiet);
            }
        }
    }
}

// How far apart the band clocks of `clients` are at the simulation's now, ms.
double spreadMs(BandSimulation& sim, const std::vector<std::size_t>& clients) {
    double low = INFINITY;
    double high = -INFINITY;
    for (const std::size_t client : clients) {
        const double band = sim.bandTimeAt(client, sim.now());
        low = std::min(low, band);
        high = std::max(high, band);
    }
    return (high - low) / 1e6;
}

// The true moments of beat `beat` of the instructions `handles` as the clients
// place it: each asks for it a latency (200 ms) before it is heard, as the
// driver does. Runs the simulation to that moment.
std::vector<double> placeBeat(BandSimulation& sim, const std::vector<std::size_t>& handles,
                              Nanos beat) {
    const double due = sim.beatAt(handles[0], beat).value_or(0);
    sim.runUntil(std::max(sim.now(), static_cast<Nanos>(due) - ms(200)));
    std::vector<double> placed;
    for (const std::size_t handle : handles) {
        placed.push_back(sim.beatAt(handle, beat).value_or(NAN));
    }
    return placed;
}

// The client's band time less true time, ms: flat while nothing moves it but
// the band's rate.
double bandOffsetMs(BandSimulation& sim, std::size_t client) {
    return (sim.bandTimeAt(client, sim.now()) - static_cast<double>(sim.now())) / 1e6;
}

// ---- the clocks and the beats --------------------------------------------------

class AsymmetricWifi : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(AsymmetricWifi, BandClocksAndBeatsAgreeWithinATenthOfAMillisecond) {
    const std::uint64_t seed = GetParam();
    BandSimulation sim(seed);
    const std::vector<std::size_t> clients = {sim.addClient(-7.3, -100), sim.addClient(2.1, -30),
                                              sim.addClient(9.8, 45), sim.addClient(-0.4, 100)};
    wifi(sim, clients, seed);
    // The server reaches the clients 2 to 41 ms apart: 120, then 140 300 ms
    // later, then "off", then 97 for the rest of the run.
    const std::vector<std::pair<double, Tempo>> sent = {
        {10.0, 120}, {10.3, 140}, {10.6, off}, {12.0, 97}};
    const std::vector<double> arrival = {2, 17, 41, 9};
    std::vector<std::vector<std::size_t>> handles;
    for (const auto& [at, tempo] : sent) {
        handles.emplace_back();
        for (const std::size_t client : clients) {
            handles.back().push_back(
                sim.instruct(client, tempo, seconds(at) + ms(arrival[client] + at)));
        }
    }
    double worst = 0;
    const auto runTo = [&](Nanos end) {
        for (Nanos t = std::max(sim.now(), seconds(8)); t <= end; t += ms(100)) {
            sim.runUntil(t);
            worst = std::max(worst, spreadMs(sim, clients));
        }
        sim.runUntil(end);
    };
    runTo(seconds(9.5));
    // Each tempo's first click falls one interval after the earliest arrival
    // (client 0's), at every client, as placed.
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const Nanos earliest = seconds(sent[i].first) + ms(arrival[0] + sent[i].first);
        if (sent[i].second == off) {
            runTo(earliest + ms(100));
            for (std::size_t client = 0; client < clients.size(); ++client) {
                const auto answer = sim.answerNow(handles[i][client]);
                ASSERT_TRUE(answer);
                EXPECT_FALSE(answer->mayMove);
                EXPECT_EQ(answer->origin,
                          sim.local(client,
                                    seconds(sent[i].first) + ms(arrival[client] + sent[i].first)));
            }
            continue;
        }
        runTo(earliest);
        const double due = static_cast<double>(earliest + intervalOf(sent[i].second));
        for (const double placed : placeBeat(sim, handles[i], 1)) {
            EXPECT_NEAR(placed, due, ms(agreeMs)) << "tempo " << sent[i].second;
        }
    }
    // Rates up to 200 ppm apart: 47 s on, every client still places each
    // beat of the last tempo with the others.
    runTo(seconds(59));
    const Nanos lateBeat = (seconds(59.5) - seconds(12)) / intervalOf(97);
    const auto late = placeBeat(sim, handles.back(), lateBeat);
    EXPECT_LE((*std::max_element(late.begin(), late.end()) -
               *std::min_element(late.begin(), late.end())) /
                  1e6,
              agreeMs)
        << "47 s after the tempo";
    runTo(seconds(60));
    EXPECT_LE(worst, agreeMs) << "band clocks apart from 8 s on";
}

INSTANTIATE_TEST_SUITE_P(Seeds, AsymmetricWifi, ::testing::Values(1, 2, 3));

TEST(BandSimulation, EachArrivalIsMatchedWithTheNearestInstructionOfItsTempo) {
    // The same tempo twice, 50 ms apart: every client's first 120 is one
    // instruction and its second another, though both arrivals of the
    // earliest client lie within the window of the later client's second.
    BandSimulation sim(31);
    const std::vector<std::size_t> clients = {sim.addClient(1, 10), sim.addClient(-3, 60),
                                              sim.addClient(2, -70)};
    wifi(sim, clients, 31);
    const std::vector<double> arrival = {2, 30, 15};
    std::vector<std::size_t> firsts;
    std::vector<std::size_t> seconds_;
    for (const std::size_t client : clients) {
        firsts.push_back(sim.instruct(client, 120, seconds(10) + ms(arrival[client])));
        seconds_.push_back(sim.instruct(client, 120, seconds(10.05) + ms(arrival[client])));
    }
    sim.runUntil(seconds(10.2));
    for (const double placed : placeBeat(sim, firsts, 1)) {
        EXPECT_NEAR(placed, static_cast<double>(seconds(10) + ms(2) + intervalOf(120)),
                    ms(agreeMs));
    }
    for (const double placed : placeBeat(sim, seconds_, 1)) {
        EXPECT_NEAR(placed, static_cast<double>(seconds(10.05) + ms(2) + intervalOf(120)),
                    ms(agreeMs));
    }
}

TEST(BandSimulation, JitterOnBothWaysStillAgreesWithinAFewTenths) {
    // The hardest link: 0–16 ms of jitter on both ways. The edges still find
    // the base; it takes longer, and a few tenths is what some seconds give.
    BandSimulation sim(11);
    const std::vector<std::size_t> clients = {sim.addClient(3.3, 60), sim.addClient(-1.9, -80),
                                              sim.addClient(0.5, 10)};
    sim.setDefaultWay(noisy);
    double worst = 0;
    for (Nanos t = seconds(10); t <= seconds(40); t += ms(100)) {
        sim.runUntil(t);
        worst = std::max(worst, spreadMs(sim, clients));
    }
    EXPECT_LE(worst, 0.5);
}

// ---- who plays -------------------------------------------------------------------

TEST(BandSimulation, JoiningAndLeavingMoveNobodysBandTime) {
    BandSimulation sim(5);
    const std::vector<std::size_t> first = {sim.addClient(1.0, 80), sim.addClient(-4.0, -20),
                                            sim.addClient(6.0, -90)};
    const std::size_t late = sim.addClient(-9.0, 50, seconds(20));
    wifi(sim, {0, 1, 2, 3}, 5);

    // Band time against true time runs at the band's rate: a straight line,
    // from which a joiner or a leaver must not bend it.
    const auto lines = [&](const std::vector<std::size_t>& watched, Nanos from, Nanos to,
                           Nanos then) {
        sim.runUntil(from);
        std::vector<double> start;
        for (const std::size_t client : watched) {
            start.push_back(bandOffsetMs(sim, client));
        }
        sim.runUntil(to);
        std::vector<double> expected;
        for (std::size_t i = 0; i < watched.size(); ++i) {
            const double end = bandOffsetMs(sim, watched[i]);
            expected.push_back(end + (end - start[i]) * static_cast<double>(then - to) /
                                         static_cast<double>(to - from));
        }
        sim.runUntil(then);
        return expected;
    };
    auto expected = lines({0, 1, 2}, seconds(12), seconds(19.9), seconds(28));
    for (const std::size_t client : first) {
        EXPECT_NEAR(bandOffsetMs(sim, client), expected[client], agreeMs)
            << "client " << client << " moved when another joined";
    }
    EXPECT_EQ(sim.engine(late).clock().timeline(), sim.engine(0).clock().timeline());
    EXPECT_LE(spreadMs(sim, {0, 1, 2, late}), agreeMs) << "the joiner took the band's time";

    sim.leave(0, seconds(35));
    expected = lines({1, 2, late}, seconds(29), seconds(34.9), seconds(42));
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(bandOffsetMs(sim, std::vector<std::size_t>{1, 2, late}[i]), expected[i],
                    agreeMs)
            << "moved when the founder left";
    }
    EXPECT_LE(spreadMs(sim, {1, 2, late}), agreeMs);
}

TEST(BandSimulation, ClientsThatStartTogetherSettleOnOneTimeline) {
    BandSimulation sim(8);
    const std::vector<std::size_t> clients = {sim.addClient(0.7, 30), sim.addClient(-0.2, -30)};
    wifi(sim, clients, 8);
    sim.runUntil(seconds(8));
    EXPECT_NE(sim.engine(0).clock().timeline(), 0u);
    EXPECT_EQ(sim.engine(0).clock().timeline(), sim.engine(1).clock().timeline());
    EXPECT_LE(spreadMs(sim, clients), agreeMs);
}

TEST(BandSimulation, TwoBandsThatMeetBecomeOne) {
    BandSimulation sim(9);
    const std::vector<std::size_t> clients = {sim.addClient(5, 20), sim.addClient(-3, -40),
                                              sim.addClient(8, 70), sim.addClient(-6, -60)};
    wifi(sim, clients, 9);
    // Two halves that cannot hear each other for 15 s.
    const Way cut{ms(1), 0, 1.0};
    for (const std::size_t a : {0, 1}) {
        for (const std::size_t b : {2, 3}) {
            sim.setWay(a, b, cut);
            sim.setWay(b, a, cut);
        }
    }
    sim.runUntil(seconds(15));
    EXPECT_NE(sim.engine(0).clock().timeline(), sim.engine(2).clock().timeline());
    wifi(sim, clients, 9);
    sim.runUntil(seconds(30));
    for (const std::size_t client : clients) {
        EXPECT_EQ(sim.engine(client).clock().timeline(), sim.engine(0).clock().timeline());
    }
    EXPECT_LE(spreadMs(sim, clients), agreeMs);
    EXPECT_EQ(sim.engine(0).summary().peers, 3u);
}

TEST(BandSimulation, ALateJoinerTakesTheBandsBeat) {
    BandSimulation sim(13);
    const std::vector<std::size_t> band = {sim.addClient(2, 40), sim.addClient(-5, -70)};
    const std::size_t joiner = sim.addClient(7, 90, seconds(20));
    wifi(sim, {0, 1, 2}, 13);
    const std::vector<std::size_t> playing = {sim.instruct(0, 120, seconds(10) + ms(3)),
                                              sim.instruct(1, 120, seconds(10) + ms(21))};

    // The band's grid is known to the joiner before its server says a word;
    // it plays nothing until then (it has no instruction to ask about).
    sim.runUntil(seconds(21));
    const auto grid = sim.engine(joiner).bandGrid(sim.local(joiner, sim.now()));
    ASSERT_TRUE(grid);
    EXPECT_EQ(grid->tempo, 120);
    EXPECT_EQ(grid->players, 2u);

    // Its own server sends the tempo at a moment of its own.
    const Nanos receipt = seconds(21.37);
    const std::size_t joined = sim.instruct(joiner, 120, receipt);
    sim.runUntil(seconds(21.6));
    const auto answer = sim.answerNow(joined);
    ASSERT_TRUE(answer);
    const Nanos localReceipt = sim.local(joiner, receipt);
    EXPECT_LE(answer->origin, localReceipt);
    EXPECT_GT(answer->origin, localReceipt - intervalOf(120)) << "moved more than an interval";
    // Its first click, beat 1, lands on the band's beat.
    const Nanos bandBeat = (receipt - seconds(10)) / intervalOf(120) + 1;
    const double first = *sim.beatAt(joined, 1);
    EXPECT_NEAR(first, *sim.beatAt(playing[0], bandBeat), ms(0.5)) << "the first click";
    sim.runUntil(seconds(28));
    EXPECT_NEAR(*sim.beatAt(joined, 20), *sim.beatAt(playing[0], bandBeat + 19), ms(agreeMs));
    EXPECT_NEAR(*sim.beatAt(joined, 20), *sim.beatAt(playing[1], bandBeat + 19), ms(agreeMs));
}

TEST(BandSimulation, LosingEveryPeerLeavesAClientExactlyAsAlone) {
    BandSimulation sim(17);
    sim.addClient(1, 100);
    sim.addClient(-1, -100);
    wifi(sim, {0, 1}, 17);
    sim.leave(0, seconds(15));
    sim.runUntil(seconds(30));
    const Nanos now = sim.local(1, sim.now());
    EXPECT_EQ(sim.engine(1).clock().toBand(now), now);
    const std::size_t handle = sim.instruct(1, 130, seconds(31));
    sim.runUntil(seconds(40));
    const Nanos receipt = sim.local(1, seconds(31));
    for (const Nanos beat : {1, 7, 50}) {
        const auto answer = sim.engine(1).gridOrigin(
            *sim.instructionId(handle), sim.local(1, sim.now()), receipt + beat * intervalOf(130));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->origin, receipt);
    }
    EXPECT_EQ(sim.engine(1).summary().peers, 0u);
}

// ---- what it costs -----------------------------------------------------------------

// A peer is pinged fast while it is new, then once a pingInterval for as long
// as the band plays: its first samples ageing out of the windows do not bring
// the fast exchanges back. Each client sends, a second, a ping and an answer
// to each peer a pingInterval and a state a stateInterval (fewer answers
// where pings are lost), from 30 s on and past the windows' age.
TEST(BandSimulation, OnceMeasuredAPeerIsPingedAtTheSlowPaceForGood) {
    BandSimulation sim(23);
    const std::vector<std::size_t> clients = {sim.addClient(1, 40), sim.addClient(-2, -20),
                                              sim.addClient(3, 70)};
    wifi(sim, clients, 23);
    for (const std::size_t client : clients) {
        sim.instruct(client, 120, seconds(5) + ms(7.0 * static_cast<double>(client)));
    }
    const double peers = static_cast<double>(clients.size() - 1);
    const double steady = static_cast<double>(clients.size()) *
                          (2 * peers * 1e9 / static_cast<double>(BandEngine::pingInterval) +
                           1e9 / static_cast<double>(BandEngine::stateInterval));
    sim.runUntil(seconds(30));
    const std::size_t before = sim.datagramsSent();
    const Nanos span = ClockEstimate::maxAge + seconds(60);
    sim.runUntil(seconds(30) + span);
    const double perSecond =
        static_cast<double>(sim.datagramsSent() - before) / (static_cast<double>(span) / 1e9);
    EXPECT_LE(perSecond, steady * 1.05);
    EXPECT_GE(perSecond, steady * 0.9);
}

// ---- a client that lies ------------------------------------------------------------

struct Lie {
    const char* name;
    std::function<void(PeerDatagram&)> rewrite;
    // How much earlier than the honest earliest arrival the honest grids may
    // start, ms.
    double moveMs;
    // A lie about the clock may drag the band's rate as far as the band
    // clock follows any rate: the first click may come that much of an
    // interval early or late, at every client alike.
    bool dragsTheRate = false;
};

void PrintTo(const Lie& lie, std::ostream* out) {
    *out << lie.name;
}

void shiftReceipts(PeerDatagram& datagram, Nanos by) {
    if (auto* state = std::get_if<State>(&datagram.body)) {
        for (std::size_t i = 0; i < state->receiptCount; ++i) {
            state->receipts[i].bandTime += by;
        }
    }
}

class ALiar : public ::testing::TestWithParam<Lie> {};

TEST_P(ALiar, MovesTheBeatNoFurtherThanTheBound) {
    BandSimulation sim(21);
    const std::vector<std::size_t> honest = {sim.addClient(1, 30), sim.addClient(-2, -60),
                                             sim.addClient(4, 80)};
    const std::size_t liar = sim.addClient(-8, 10);
    wifi(sim, {0, 1, 2, 3}, 21);
    sim.tamper(liar, GetParam().rewrite);
    std::vector<std::size_t> handles;
    const std::vector<double> arrival = {12, 30, 19};
    for (const std::size_t client : honest) {
        handles.push_back(sim.instruct(client, 120, seconds(15) + ms(arrival[client])));
    }
    sim.instruct(liar, 120, seconds(15) + ms(25));
    sim.runUntil(seconds(15.2));

    // The first click, as each places it: one interval after the honest
    // earliest arrival, or as far earlier as the lie may move it.
    const double earliest = static_cast<double>(seconds(15) + ms(12));
    const auto placed = placeBeat(sim, handles, 1);
    const double drag =
        GetParam().dragsTheRate ? static_cast<double>(intervalOf(120)) * BandClock::maxRate : 0;
    for (std::size_t client = 0; client < honest.size(); ++client) {
        const double origin = placed[client] - static_cast<double>(intervalOf(120));
        EXPECT_LE(origin, earliest + ms(agreeMs) + drag) << "client " << client;
        EXPECT_GE(origin, earliest - ms(GetParam().moveMs + agreeMs) - drag) << "client " << client;
        // Never beyond the bound from its own arrival.
        EXPECT_GE(origin,
                  static_cast<double>(seconds(15) + ms(arrival[client]) - BandEngine::matchWindow) -
                      ms(agreeMs) - drag)
            << "client " << client;
        EXPECT_NEAR(placed[client], placed[0], ms(agreeMs)) << "client " << client;
    }
    sim.runUntil(seconds(24));
    const auto later = placeBeat(sim, handles, 20);
    for (std::size_t client = 0; client < honest.size(); ++client) {
        EXPECT_NEAR(later[client], later[0], ms(agreeMs)) << "client " << client;
    }
    EXPECT_LE(spreadMs(sim, honest), agreeMs);
}

INSTANTIATE_TEST_SUITE_P(
    Lies, ALiar,
    ::testing::Values(
        Lie{"arrivalsASecondEarly", [](PeerDatagram& d) { shiftReceipts(d, -seconds(1)); }, 0},
        // Within the window the lie is believed, as far as the bound.
        Lie{"arrivals90MsEarly", [](PeerDatagram& d) { shiftReceipts(d, -ms(90)); }, 90 - 12},
        Lie{"anotherTempo",
            [](PeerDatagram& d) {
                shiftReceipts(d, -ms(60));
                if (auto* state = std::get_if<State>(&d.body)) {
                    for (auto& receipt : state->receipts) {
                        receipt.tempo = receipt.tempo == 120 ? 140 : receipt.tempo;
                    }
                }
            },
            0},
        Lie{"aTimelineOfItsOwnTenSecondsOff",
            [](PeerDatagram& d) {
                d.clock.timeline = 1;
                d.clock.settled = true;
                d.clock.bandTime += seconds(10);
                d.clock.ratePpb = 900'000;
            },
            0, true},
        Lie{"pingStampsFarOff",
            [](PeerDatagram& d) {
                if (auto* pong = std::get_if<Pong>(&d.body)) {
                    pong->pingReceivedAt -= ms(40);
                }
            },
            0}),
    [](const ::testing::TestParamInfo<Lie>& info) { return std::string(info.param.name); });

TEST(BandSimulation, AFloodOfStrangersDoesNotPushOutTheBand) {
    BandSimulation sim(23);
    const std::vector<std::size_t> clients = {sim.addClient(1, 20), sim.addClient(-1, -20)};
    wifi(sim, clients, 23);
    sim.runUntil(seconds(8));
    ASSERT_EQ(sim.engine(0).summary().peers, 1u);
    // A thousand senders in a second, each with a well-formed state.
    for (std::uint64_t i = 0; i < 1000; ++i) {
        PeerDatagram datagram;
        datagram.band = bandIdOf("192.0.2.7:187");
        datagram.sender = 0x5000 + i;
        datagram.sequence = 1;
        datagram.body = State{};
        DatagramBytes bytes;
        const auto encoded = encode(datagram, bytes);
        sim.inject(0, {encoded.begin(), encoded.end()},
                   platform::Endpoint::ipv4(0x0a0000f0, static_cast<std::uint16_t>(1000 + i)),
                   seconds(8) + ms(static_cast<double>(i)));
    }
    sim.runUntil(seconds(12));
    EXPECT_EQ(sim.engine(0).summary().peers, 1u);
    EXPECT_LE(spreadMs(sim, clients), agreeMs);
}

} // namespace
} // namespace kw::band::testing
