// UDP sockets for a band of clients on one LAN: one that hears an IPv4
// multicast group, and one of the client's own for what it sends and the
// answers it gets. posix/multicast_posix.cpp, windows/multicast_windows.cpp.
//
// Neither call waits: a send that finds the system's buffer full drops the
// datagram, and a receive with nothing queued says so. waitForDatagrams is the
// one wait, with a limit.
#pragma once

#include "platform/net.hpp"
#include "util/error.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

namespace kw::platform {

struct StampedDatagram {
    std::size_t size = 0;
    Endpoint sender;
    // When it arrived, in nanoseconds of the steady clock: the system's
    // receive stamp where it gives one (Linux), else the moment the receive
    // returned.
    std::int64_t receivedAt = 0;
};

class MulticastSocket {
public:
    MulticastSocket() = default;
    MulticastSocket(const MulticastSocket&) = delete;
    MulticastSocket& operator=(const MulticastSocket&) = delete;
    MulticastSocket(MulticastSocket&& other) noexcept;
    MulticastSocket& operator=(MulticastSocket&& other) noexcept;
    ~MulticastSocket();

    // Bound to the group's port on all addresses with address reuse, so that
    // every client on the host hears the group, and joined to the group (an
    // IPv4 multicast address) on the interface the system routes it to.
    static Result<MulticastSocket> joinGroup(const Endpoint& group);
    // Bound to a port the system picks, on all addresses. Both kinds send
    // to the group with a TTL of 1 (the LAN only) and hear their own group
    // datagrams (loop on), so that clients on one host hear each other.
    static Result<MulticastSocket> openUnicast();

    Status sendTo(std::span<const std::uint8_t> bytes, const Endpoint& to);
    // A datagram larger than `buffer` is an error, and dropped.
    Result<std::optional<StampedDatagram>> receive(std::span<std::uint8_t> buffer);
    Result<std::uint16_t> localPort() const;

    NativeSocket native() const { return handle_; }
    void close();

private:
    explicit MulticastSocket(NativeSocket handle) : handle_(handle) {}
    NativeSocket handle_ = invalidSocket;
};

// Waits until one of `sockets` has a datagram queued, at most `limit`: true
// when one has.
Result<bool> waitForDatagrams(std::span<const MulticastSocket* const> sockets,
                              std::chrono::nanoseconds limit);

// The steady clock in nanoseconds, as the band counts time.

} // namespace kw::platform
