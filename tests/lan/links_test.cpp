// The hub's links on a clock of the test's own: the delays each frame gets,
// the order on each link, what a blocked port and a lossy link let through.
#include "links.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>

namespace kw::hub {
namespace {

using namespace std::chrono_literals;

const Clock::time_point start{};

// A frame to a unicast address, its number in the payload.
std::vector<std::byte> frame(std::uint32_t number, std::uint8_t firstByte = 0x02) {
    std::vector<std::byte> bytes(64);
    bytes[0] = std::byte{firstByte};
    std::memcpy(bytes.data() + 14, &number, sizeof number);
    return bytes;
}

std::vector<std::byte> multicastFrame() {
    auto bytes = frame(0);
    bytes[0] = std::byte{0x01};
    bytes[1] = std::byte{0x00};
    bytes[2] = std::byte{0x5e};
    return bytes;
}

std::uint32_t numberOf(std::span<const std::byte> bytes) {
    std::uint32_t number = 0;
    std::memcpy(&number, bytes.data() + 14, sizeof number);
    return number;
}

struct Sent {
    std::size_t port;
    Clock::time_point at;
    std::uint32_t number;
    std::vector<std::byte> bytes;
};

// Lets every frame go at its departure, as the hub's loop does.
std::vector<Sent> drain(Links& links) {
    std::vector<Sent> sent;
    while (const auto next = links.nextEvent()) {
        links.advance(*next, [&](std::size_t port, std::span<const std::byte> bytes) {
            sent.push_back(Sent{port, *next, numberOf(bytes),
                                std::vector<std::byte>(bytes.begin(), bytes.end())});
        });
    }
    return sent;
}

PortSettings port(std::string name, Nanoseconds base, Nanoseconds jitter = 0ns) {
    PortSettings settings;
    settings.interface = std::move(name);
    settings.base = base;
    settings.jitter = jitter;
    return settings;
}

// Each frame crosses the link it came in by and the one it goes out by:
// never sooner than both bases, never later than both bases and both
// jitters when nothing is queued ahead of it; and every frame reaches every
// other port, unchanged.
TEST(HubLinks, DelayIsBothLinksBasesPlusTheirJitters) {
    Links links({port("a", 3ms, 2ms), port("b", 5ms, 7ms), port("c", 11ms)}, 7);
    std::map<std::pair<std::size_t, std::uint32_t>, Clock::time_point> arrivals;
    const std::array<std::size_t, 3> from = {0, 1, 2};
    // Far enough apart that no frame waits for one before it.
    for (std::uint32_t n = 0; n < 300; ++n) {
        const std::size_t in = from[n % 3];
        const auto at = start + n * 100ms;
        const auto bytes = frame(n);
        links.arrive(in, at, bytes);
        arrivals[{in, n}] = at;
    }
    const auto sent = drain(links);
    ASSERT_EQ(sent.size(), 600u);
    const std::array<Nanoseconds, 3> base = {3ms, 5ms, 11ms};
    const std::array<Nanoseconds, 3> jitter = {2ms, 7ms, 0ms};
    Nanoseconds longest{0};
    for (const Sent& each : sent) {
        const std::size_t in = from[each.number % 3];
        ASSERT_NE(each.port, in) << "a frame went back out by its own port";
        const auto delay = each.at - arrivals.at({in, each.number});
        const auto least = base[in] + base[each.port];
        EXPECT_GE(delay, least) << "frame " << each.number << " from " << in << " to " << each.port;
        EXPECT_LE(delay, least + jitter[in] + jitter[each.port])
            << "frame " << each.number << " from " << in << " to " << each.port;
        longest = std::max(longest, delay - least);
        EXPECT_EQ(each.bytes, frame(each.number));
    }
    // The jitter is drawn, not left out: the largest spread comes near the
    // sum of the two largest jitters (9 ms between a and b).
    EXPECT_GT(longest, 6ms);
}

// With a jitter far larger than the frames' spacing, the frames one host
// sends leave every other port in the order they were sent, and a link's
// frames leave it in the order they reached the hub.
TEST(HubLinks, NoFrameOvertakesAnotherOnALink) {
    Links links({port("a", 1ms, 20ms), port("b", 0ms, 20ms), port("c", 2ms, 30ms)}, 3);
    for (std::uint32_t n = 0; n < 2000; ++n) {
        links.arrive(n % 2 == 0 ? 0 : 2, start + n * 50us, frame(n));
    }
    const auto sent = drain(links);
    ASSERT_EQ(sent.size(), 4000u);
    // Per port, then per sender: a is even, c is odd.
    std::map<std::pair<std::size_t, std::uint32_t>, std::vector<std::uint32_t>> numbers;
    std::map<std::size_t, Clock::time_point> lastLeft;
    for (const Sent& each : sent) {
        numbers[{each.port, each.number % 2}].push_back(each.number);
        EXPECT_GE(each.at, lastLeft[each.port]);
        lastLeft[each.port] = each.at;
    }
    EXPECT_EQ(numbers.size(), 4u); // a to b and c, c to a and b
    for (const auto& [route, series] : numbers) {
        EXPECT_EQ(series.size(), 1000u);
        EXPECT_TRUE(std::is_sorted(series.begin(), series.end()))
            << "out of order to port " << route.first;
    }
}

// A slow link holds up the frames on it, not those of the other links: a
// frame from a fast host reaches a third before an earlier one from a slow
// host.
TEST(HubLinks, ASlowLinkHoldsUpOnlyItsOwnFrames) {
    Links links({port("fast", 1ms), port("to", 1ms), port("slow", 50ms)}, 1);
    links.arrive(2, start, frame(1));
    links.arrive(0, start + 1ms, frame(2));
    const auto sent = drain(links);
    std::vector<std::pair<std::uint32_t, Nanoseconds>> toThird;
    for (const Sent& each : sent) {
        if (each.port == 1) {
            toThird.emplace_back(each.number, each.at - start);
        }
    }
    const std::vector<std::pair<std::uint32_t, Nanoseconds>> expected = {{2, 3ms}, {1, 51ms}};
    EXPECT_EQ(toThird, expected);
}

// A link delayed only towards its host: what the host sends crosses it at
// once and waits only for the far link; what comes to it waits for both.
TEST(HubLinks, OneWayLinkDelaysOnlyTheFramesToItsHost) {
    auto wifi = port("wifi", 4ms, 16ms);
    wifi.towardsHostOnly = true;
    Links links({port("wire", 1ms), wifi}, 9);
    for (std::uint32_t n = 0; n < 200; ++n) {
        links.arrive(n % 2, start + n * 100ms, frame(n));
    }
    Nanoseconds longestTowards{0};
    for (const Sent& each : drain(links)) {
        const auto delay = each.at - (start + each.number * 100ms);
        if (each.port == 0) {
            EXPECT_EQ(delay, 1ms) << "frame " << each.number << " from the one-way link";
        } else {
            EXPECT_GE(delay, 5ms) << "frame " << each.number << " to the one-way link";
            EXPECT_LE(delay, 21ms) << "frame " << each.number << " to the one-way link";
            longestTowards = std::max(longestTowards, delay);
        }
    }
    EXPECT_GT(longestTowards, 15ms);
}

// The seed alone decides the jitter: a run can be repeated.
TEST(HubLinks, SameSeedSameDelays) {
    const auto run = [](std::uint64_t seed) {
        Links links({port("a", 1ms, 10ms), port("b", 1ms, 10ms)}, seed);
        for (std::uint32_t n = 0; n < 50; ++n) {
            links.arrive(0, start + n * 100ms, frame(n));
        }
        std::vector<Clock::time_point> times;
        for (const Sent& each : drain(links)) {
            times.push_back(each.at);
        }
        return times;
    };
    EXPECT_EQ(run(42), run(42));
    EXPECT_NE(run(42), run(43));
}

// A port whose multicast is blocked neither sends nor gets IPv4 multicast,
// but gets unicast and broadcast; the other ports still exchange multicast.
TEST(HubLinks, BlockedPortHasNoMulticastEitherWay) {
    auto blocked = port("c", 0ms);
    blocked.blockMulticast = true;
    Links links({port("a", 0ms), port("b", 0ms), blocked}, 1);
    links.arrive(0, start, multicastFrame());
    links.arrive(2, start, multicastFrame());
    links.arrive(0, start + 1ms, frame(1, 0xff));
    links.arrive(0, start + 2ms, frame(2));
    std::map<std::size_t, std::vector<std::uint8_t>> firstBytes;
    for (const Sent& each : drain(links)) {
        firstBytes[each.port].push_back(std::to_integer<std::uint8_t>(each.bytes[0]));
    }
    EXPECT_EQ(firstBytes[1], (std::vector<std::uint8_t>{0x01, 0xff, 0x02}));
    EXPECT_EQ(firstBytes[2], (std::vector<std::uint8_t>{0xff, 0x02}));
    EXPECT_EQ(firstBytes[0], (std::vector<std::uint8_t>{}));
}

// Unicast to an address the hub has seen come in by a port leaves by that
// port alone; to one it has not seen yet, and broadcast, by every other. A
// host that moves to another port is found there by its next frame.
TEST(HubLinks, FrameToAKnownAddressLeavesByItsPortAlone) {
    Links links({port("a", 0ms), port("b", 0ms), port("c", 0ms)}, 1);
    // A frame to host `to` from host `from`, whose addresses are
    // 02:00:00:00:00:0N; `to` 0 is the broadcast address.
    const auto addressed = [](std::uint32_t number, std::uint8_t to, std::uint8_t from) {
        auto bytes = frame(number);
        for (std::size_t i = 0; i < 6; ++i) {
            const std::uint8_t host = i == 0 ? 0x02 : 0;
            bytes[i] = std::byte{to == 0 ? std::uint8_t{0xff} : i == 5 ? to : host};
            bytes[6 + i] = std::byte{i == 5 ? from : host};
        }
        return bytes;
    };
    const auto receivers = [&](std::span<const std::byte> bytes, std::size_t in) {
        links.arrive(in, start, bytes);
        std::vector<std::size_t> ports;
        for (const Sent& each : drain(links)) {
            ports.push_back(each.port);
        }
        std::sort(ports.begin(), ports.end());
        return ports;
    };
    using Ports = std::vector<std::size_t>;
    EXPECT_EQ(receivers(addressed(1, 2, 1), 0), (Ports{1, 2})) << "to b, not yet seen";
    EXPECT_EQ(receivers(addressed(2, 1, 2), 1), (Ports{0})) << "to a, seen on port a";
    EXPECT_EQ(receivers(addressed(3, 2, 1), 0), (Ports{1})) << "to b, seen on port b";
    EXPECT_EQ(receivers(addressed(4, 0, 1), 0), (Ports{1, 2})) << "broadcast";
    EXPECT_EQ(receivers(addressed(5, 1, 2), 2), (Ports{0})) << "b, now on port c, to a";
    EXPECT_EQ(receivers(addressed(6, 2, 1), 0), (Ports{2})) << "to b, now on port c";
}

// A lossy link drops about its share each way, independently per frame; a
// link that loses everything lets nothing through either way.
TEST(HubLinks, LossIsTheLinksShareEachWay) {
    auto lossy = port("b", 0ms);
    lossy.lossPercent = 20;
    Links links({port("a", 0ms), lossy}, 5);
    for (std::uint32_t n = 0; n < 10000; ++n) {
        links.arrive(n % 2, start + n * 1us, frame(n));
    }
    const auto sent = drain(links);
    // 5000 each way, each passing with 0.8: 4000 expected, the binomial's
    // deviation 28; the bounds are 7 of them.
    std::array<int, 2> through = {0, 0};
    for (const Sent& each : sent) {
        ++through[each.port];
    }
    EXPECT_NEAR(through[0], 4000, 200);
    EXPECT_NEAR(through[1], 4000, 200);

    auto dead = port("b", 0ms);
    dead.lossPercent = 100;
    Links cut({port("a", 0ms), dead}, 5);
    for (std::uint32_t n = 0; n < 100; ++n) {
        cut.arrive(n % 2, start + n * 1us, frame(n));
    }
    EXPECT_TRUE(drain(cut).empty());
}

// A port that cannot drain keeps a bounded queue; the rest is dropped and
// counted, and what was kept still leaves in order.
TEST(HubLinks, FullQueueDropsTheNewestFrames) {
    Links links({port("a", 0ms), port("b", 10s)}, 1);
    const std::uint32_t offered = Links::queueLimit + 100;
    for (std::uint32_t n = 0; n < offered; ++n) {
        links.arrive(0, start, frame(n));
    }
    EXPECT_EQ(links.overflows(), 100u);
    const auto sent = drain(links);
    ASSERT_EQ(sent.size(), Links::queueLimit);
    EXPECT_EQ(sent.front().number, 0u);
    EXPECT_EQ(sent.back().number, Links::queueLimit - 1);
}

} // namespace
} // namespace kw::hub
