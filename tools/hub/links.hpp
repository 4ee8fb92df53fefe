// The hub's links: when a frame that came in by one port leaves by each of the
// others, or, once the hub has seen its destination's address come in by a
// port, by that port alone, as a switch or an access point sends a frame for
// one station: without that, every host's unicast would load every link and
// the hub itself with a copy per host (a band of 16 sends thousands a
// second). Each port is a link with a delay of its own, the same both ways: a
// fixed base plus a jitter drawn afresh for every frame, as a Wi-Fi link
// delays what it carries in and out alike; or only on the way to its host, as
// a crowded access point delays what it sends and not what it hears. A link is
// a queue, so a frame never leaves a port before one that was bound for it
// earlier.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace kw::hub {

using Clock = std::chrono::steady_clock;
using Nanoseconds = std::chrono::nanoseconds;

struct PortSettings {
    std::string interface;
    Nanoseconds base{0};
    Nanoseconds jitter{0}; // drawn uniformly from 0 to this, per frame and way
    // The base and the jitter only on the way to the host; what the host
    // sends reaches the hub at once.
    bool towardsHostOnly = false;
    double lossPercent = 0; // of the frames, each way
    // IPv4 multicast is dropped both ways, as by a switch or access point
    // that keeps the group from this host; broadcast (ARP, the finder) and
    // unicast still pass.
    bool blockMulticast = false;
};

// A frame on its way along a link, and when it reaches the link's far end.
struct Passage {
    Clock::time_point at;
    std::shared_ptr<const std::vector<std::byte>> frame;
};

class Links {
public:
    // A link holds at most this many frames each way: a host that sends
    // faster than its link drains loses frames, as on a real link, instead
    // of the hub growing without end.
    static constexpr std::size_t queueLimit = 8192;

    Links(std::vector<PortSettings> ports, std::uint64_t seed);

    std::size_t portCount() const { return ports_.size(); }
    const PortSettings& settings(std::size_t port) const { return ports_[port].settings; }

    // Takes a frame that came in by `port` at `at`; it reaches the hub once
    // it has crossed that port's link.
    void arrive(std::size_t port, Clock::time_point at, std::span<const std::byte> frame);

    // Hands every frame due out by `now` to send(port, bytes), in the order
    // each port's link carries them: frames that have reached the hub by
    // `now` are first put on the links to the other ports, in the order they
    // reached it.
    template <class Send> void advance(Clock::time_point now, Send&& send) {
        while (const auto port = nextToReachHub(now)) {
            forward(*port);
        }
        for (std::size_t port = 0; port < ports_.size(); ++port) {
            auto& queue = ports_[port].outbound;
            while (!queue.empty() && queue.front().at <= now) {
                send(port, std::span<const std::byte>(*queue.front().frame));
                queue.pop_front();
            }
        }
    }

    // When advance() next has something to do, if anything is on its way.
    std::optional<Clock::time_point> nextEvent() const;

    // Frames dropped because a link's queue was full.
    std::uint64_t overflows() const { return overflows_; }

private:
    struct Port {
        PortSettings settings;
        std::deque<Passage> inbound;  // from the host to the hub
        std::deque<Passage> outbound; // from the hub to the host
    };

    Nanoseconds delay(const PortSettings& port);
    bool lost(const PortSettings& port);
    // The port whose first inbound frame reaches the hub soonest, by `now`.
    std::optional<std::size_t> nextToReachHub(Clock::time_point now) const;
    // Puts the first frame that reached the hub by `port` on every other link.
    void forward(std::size_t port);

    std::vector<Port> ports_;
    // The port each unicast source address last came in by.
    std::map<std::uint64_t, std::size_t> learned_;
    std::mt19937_64 random_;
    std::uint64_t overflows_ = 0;
};

bool isIpv4Multicast(std::span<const std::byte> frame);

} // namespace kw::hub
