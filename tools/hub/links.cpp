/*
 * Moves each frame over two queued hops: arrive() puts it on its port's inbound queue with the
 * time it reaches the hub, and forward() puts it on the outbound queues with the time it leaves.
 * The header's advance() drives this, forwarding what nextToReachHub() picks before sending what
 * is due. Times never decrease within a queue, so looking at the fronts is enough to find the
 * earliest passage.
 */
#include "links.hpp"

#include <algorithm>
#include <utility>

namespace kw::hub {

namespace {

// An Ethernet address as a number; its first byte's lowest bit marks a group
// (broadcast, multicast).
std::uint64_t addressAt(std::span<const std::byte> frame, std::size_t offset) {
    std::uint64_t address = 0;
    for (std::size_t i = 0; i < 6; ++i) {
        // The first byte ends up in bits 40 to 47, where isGroup() looks: 01:00:5e:00:00:01
        // becomes 0x01005e000001.
        address = (address << 8) | std::to_integer<std::uint64_t>(frame[offset + i]);
    }
    return address;
}

bool isGroup(std::uint64_t address) {
    return ((address >> 40) & 1) != 0;
}

} // namespace

Links::Links(std::vector<PortSettings> ports, std::uint64_t seed) : random_(seed) {
    ports_.reserve(ports.size());
    for (auto& settings : ports) {
        ports_.push_back(Port{std::move(settings), {}, {}});
    }
}

Nanoseconds Links::delay(const PortSettings& port) {
    if (port.jitter.count() <= 0) {
        return port.base;
    }
    std::uniform_int_distribution<std::int64_t> jitter(0, port.jitter.count());
    return port.base + Nanoseconds(jitter(random_));
}

bool Links::lost(const PortSettings& port) {
    if (port.lossPercent <= 0) {
        return false;
    }
    std::uniform_real_distribution<double> percent(0.0, 100.0);
    // The draw stays below 100, so a share of 100 loses every frame.
    return percent(random_) < port.lossPercent;
}

// A link is a queue: a frame reaches its far end at its own delay, or right
// after the frame ahead of it, whichever is later.
void Links::arrive(std::size_t port, Clock::time_point at, std::span<const std::byte> frame) {
    Port& in = ports_[port];
    if ((in.settings.blockMulticast && isIpv4Multicast(frame)) || lost(in.settings)) {
        return;
    }
    if (in.inbound.size() >= queueLimit) {
        ++overflows_;
        return;
    }
    auto reaches = in.settings.towardsHostOnly ? at : at + delay(in.settings);
    if (!in.inbound.empty()) {
        // With a frame due at 9 ms ahead of it, one arriving at 1 ms with a 4 ms delay reaches the
        // hub at 9 ms, not 5.
        reaches = std::max(reaches, in.inbound.back().at);
    }
    in.inbound.push_back(Passage{
        reaches, std::make_shared<const std::vector<std::byte>>(frame.begin(), frame.end())});
}

std::optional<std::size_t> Links::nextToReachHub(Clock::time_point now) const {
    std::optional<std::size_t> first;
    for (std::size_t port = 0; port < ports_.size(); ++port) {
        const auto& queue = ports_[port].inbound;
        // The strict comparison of times gives a tie to the lower port number.
        if (!queue.empty() && queue.front().at <= now &&
            (!first || queue.front().at < ports_[*first].inbound.front().at)) {
            first = port;
        }
    }
    return first;
}

void Links::forward(std::size_t port) {
    // The queue must not be empty; nextToReachHub() ensures that.
    const Passage reached = std::move(ports_[port].inbound.front());
    ports_[port].inbound.pop_front();
    const bool multicast = isIpv4Multicast(*reached.frame);
    std::optional<std::size_t> only;
    // Destination and source take six bytes each; a shorter frame teaches nothing and is offered
    // to all other ports.
    if (reached.frame->size() >= 12) {
        const std::uint64_t source = addressAt(*reached.frame, 6);
        if (!isGroup(source)) {
            learned_[source] = port;
        }
        const std::uint64_t destination = addressAt(*reached.frame, 0);
        if (const auto found = learned_.find(destination);
            !isGroup(destination) && found != learned_.end()) {
            // If this is the port the frame came in by, the loop below skips every port and the
            // frame goes nowhere.
            only = found->second;
        }
    }
    for (std::size_t other = 0; other < ports_.size(); ++other) {
        Port& out = ports_[other];
        if (other == port || (only && other != *only) ||
            (multicast && out.settings.blockMulticast) || lost(out.settings)) {
            continue;
        }
        if (out.outbound.size() >= queueLimit) {
            ++overflows_;
            continue;
        }
        // Counting from the time the frame reached the hub, not from now, keeps a late wake-up
        // from adding to the delay.
        auto leaves = reached.at + delay(out.settings);
        if (!out.outbound.empty()) {
            leaves = std::max(leaves, out.outbound.back().at);
        }
        // The outbound queues share one copy of the bytes.
        out.outbound.push_back(Passage{leaves, reached.frame});
    }
}

std::optional<Clock::time_point> Links::nextEvent() const {
    std::optional<Clock::time_point> next;
    for (const Port& port : ports_) {
        for (const auto* queue : {&port.inbound, &port.outbound}) {
            // Inbound fronts count too, since advance() must run to forward them.
            if (!queue->empty() && (!next || queue->front().at < *next)) {
                next = queue->front().at;
            }
        }
    }
    return next;
}

bool isIpv4Multicast(std::span<const std::byte> frame) {
    return frame.size() >= 3 && frame[0] == std::byte{0x01} && frame[1] == std::byte{0x00} &&
           frame[2] == std::byte{0x5e};
}

} // namespace kw::hub
