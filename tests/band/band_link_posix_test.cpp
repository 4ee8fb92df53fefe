// BandLink on real sockets in a private network namespace: two clients of one
// server on one host find each other over the group and agree on an
// instruction's grid; a client of another server stays apart; without a
// route for multicast the link does not start, and the client plays alone.
#include "band/band_link.hpp"
#include "util/steady_time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kw::band {
namespace {

using namespace std::chrono_literals;

// Polls `done` every 50 ms for at most `limit`.
template <class Done> bool within(std::chrono::seconds limit, Done done) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

struct Notices {
    std::mutex mutex;
    std::vector<std::string> lines;

    std::function<void(std::string_view)> sink() {
        return [this](std::string_view line) {
            std::lock_guard lock(mutex);
            lines.emplace_back(line);
        };
    }
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

TEST(BandLinkOnALan, TwoClientsOfOneServerClickTogether) {
    Notices firstSaid;
    Notices secondSaid;
    auto first = BandLink::start({"192.0.2.7:187", groupAddress, firstSaid.sink()});
    ASSERT_TRUE(first) << first.error().message;
    auto second = BandLink::start({"192.0.2.7:187", groupAddress, secondSaid.sink()});
    ASSERT_TRUE(second) << second.error().message;
    auto stranger = BandLink::start({"192.0.2.8:187", groupAddress, {}});
    ASSERT_TRUE(stranger) << stranger.error().message;

    ASSERT_TRUE(within(
        30s, [&] { return (*first)->summary().peers == 1 && (*second)->summary().peers == 1; }))
        << "peers: " << (*first)->summary().peers << " and " << (*second)->summary().peers;
    EXPECT_EQ((*stranger)->summary().peers, 0u);
    EXPECT_EQ((*first)->summary().timeline, (*second)->summary().timeline);

    // One steady clock for both: the grids can be compared directly. The
    // second heard the tempo 10 ms later; both start at the first's arrival.
    const Nanos receipt = nanosNow();
    const InstructionId a = (*first)->receivedInstruction(120, receipt);
    const InstructionId b = (*second)->receivedInstruction(120, receipt + 10'000'000);
    // The second's origin moves to the first's arrival once the first's
    // report is in, well within the first interval.
    EXPECT_TRUE(within(10s,
                       [&] {
                           const auto origin = (*second)->gridOrigin(b, nanosNow());
                           return origin && std::abs(origin->origin - receipt) < 1'000'000;
                       }))
        << "the second's origin stayed " << ((*second)->gridOrigin(b, nanosNow())->origin - receipt)
        << " ns off";
    const auto firstOrigin = (*first)->gridOrigin(a, nanosNow());
    ASSERT_TRUE(firstOrigin);
    EXPECT_LT(std::abs(firstOrigin->origin - receipt), 1'000'000);

    // Each says once that it clicks with the other.
    ASSERT_TRUE(within(10s, [&] { return !firstSaid.taken().empty(); }));
    const std::string line = firstSaid.taken().front();
    EXPECT_EQ(line.rfind("knockwright: clicking with 1 other client; clocks agree within ", 0), 0u)
        << line;

    // The second leaves; the first says it clicks alone, once.
    second->reset();
    ASSERT_TRUE(within(30s, [&] { return firstSaid.taken().size() >= 2; }));
    EXPECT_EQ(firstSaid.taken().back(),
              "knockwright: clicking alone; no other client of this server answers");
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(firstSaid.taken().size(), 2u);
}

TEST(BandLinkWithoutMulticast, DoesNotStartAndTheClientPlaysAlone) {
    auto link = BandLink::start({"192.0.2.7:187", groupAddress, {}});
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().kind, ErrorKind::system) << link.error().message;
}

TEST(BandNotice, SaysHowManyClickAlongAndHowCloselyOnlyWhenThatChanges) {
    EXPECT_FALSE(bandNotice(2, BandSummary{2, 50'000, 1}));
    EXPECT_EQ(bandNotice(0, BandSummary{2, 84'000, 1}),
              "knockwright: clicking with 2 other clients; clocks agree within 0.08 ms");
    EXPECT_EQ(bandNotice(2, BandSummary{1, 4'000, 1}),
              "knockwright: clicking with 1 other client; clocks agree within 0.00 ms");
    EXPECT_EQ(bandNotice(1, BandSummary{0, 0, 1}),
              "knockwright: clicking alone; no other client of this server answers");
}

} // namespace
} // namespace kw::band
