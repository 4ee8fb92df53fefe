/*
 * Sends and receives IPv4 UDP datagrams without waiting in either call, for group members and
 * plain senders alike. Both factories open a descriptor with shared options, hand it to a
 * move-only owner and bind it; the group kind also joins its group. A caller waits in
 * waitForDatagrams, then calls receive, which dates each datagram on the steady clock from the
 * kernel's stamp. Failures come back as values carrying the system's error code.
 */
#include "platform/multicast.hpp"
#include "util/steady_time.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>

#include "platform/socket_address.hpp"

namespace kw::platform {

namespace {

std::unexpected<Error> systemFailure(const std::string& what, int code) {
    char buffer[256];
    // GNU strerror_r returns the text, which may not be in `buffer`; joining it to `what` copies
    // it before `buffer` goes out of scope.
    return failSystem(code, what + ": " + ::strerror_r(code, buffer, sizeof buffer));
}

Status setOption(int fd, int level, int name, int value, const char* what) {
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
        return systemFailure(what, errno);
    }
    return {};
}

std::int64_t nanosecondsOf(const timespec& time) {
    // Widened before multiplying, so the product is computed in 64 bits: 1 s and 500 ns give
    // 1,000,000,500.
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// A UDP socket that never waits, with what both kinds share: sends to the
// group stay on the LAN and come back to this host's own sockets, and each
// datagram is stamped by the kernel as it arrives.
Result<int> openDatagramSocket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return systemFailure("socket", errno);
    }
    // All three options are set before the loop looks at a result; the first failure in list order
    // is the one reported. No owner holds the descriptor yet, so it is closed by hand.
    for (auto set : {setOption(fd, IPPROTO_IP, IP_MULTICAST_TTL, 1, "multicast TTL"),
                     setOption(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 1, "multicast loop"),
                     setOption(fd, SOL_SOCKET, SO_TIMESTAMPNS, 1, "receive stamps")}) {
        if (!set) {
            ::close(fd);
            return std::unexpected(set.error());
        }
    }
    return fd;
}

Status bindAny(int fd, std::uint16_t port) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        return systemFailure("bind 0.0.0.0:" + std::to_string(port), errno);
    }
    return {};
}

} // namespace

MulticastSocket::MulticastSocket(MulticastSocket&& other) noexcept : handle_(other.handle_) {
    // The source gives up the descriptor, so only one object closes it.
    other.handle_ = invalidSocket;
}

MulticastSocket& MulticastSocket::operator=(MulticastSocket&& other) noexcept {
    // Moving a socket onto itself must not close the descriptor it is about to keep.
    if (this != &other) {
        close();
        handle_ = other.handle_;
        other.handle_ = invalidSocket;
    }
    return *this;
}

MulticastSocket::~MulticastSocket() {
    close();
}

void MulticastSocket::close() {
    if (handle_ != invalidSocket) {
        ::close(handle_);
        // Makes a second close, or the destructor after it, do nothing; the number may already
        // belong to another descriptor.
        handle_ = invalidSocket;
    }
}

Result<MulticastSocket> MulticastSocket::joinGroup(const Endpoint& group) {
    auto opened = openDatagramSocket();
    if (!opened) {
        return std::unexpected(opened.error());
    }
    // From here the socket object owns the descriptor, so each early return below closes it.
    MulticastSocket socket(*opened);
    // Must come before the bind, where it lets several sockets on this host share the group's
    // port.
    if (auto set = setOption(*opened, SOL_SOCKET, SO_REUSEADDR, 1, "address reuse"); !set) {
        return std::unexpected(set.error());
    }
    // Only the groups this socket joined, not every group a socket of the
    // host joined on the same port.
    (void)setOption(*opened, IPPROTO_IP, IP_MULTICAST_ALL, 0, "only the joined groups");
    if (auto bound = bindAny(*opened, group.port); !bound) {
        return std::unexpected(bound.error());
    }
    ip_mreq membership{};
    // The address bytes are already in network order, so they are copied without conversion.
    std::memcpy(&membership.imr_multiaddr, group.address.data(), 4);
    // No particular interface is named; the system picks the one to join on.
    membership.imr_interface.s_addr = htonl(INADDR_ANY);
    if (::setsockopt(*opened, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
        return systemFailure("join " + group.addressText(), errno);
    }
    return socket;
}

Result<MulticastSocket> MulticastSocket::openUnicast() {
    auto opened = openDatagramSocket();
    if (!opened) {
        return std::unexpected(opened.error());
    }
    MulticastSocket socket(*opened);
    // Port 0 lets the system choose a free port, which localPort can then report.
    if (auto bound = bindAny(*opened, 0); !bound) {
        return std::unexpected(bound.error());
    }
    return socket;
}

Status MulticastSocket::sendTo(std::span<const std::uint8_t> bytes, const Endpoint& to) {
    sockaddr_storage address{};
    const socklen_t length = socketAddressOf(to, address);
    ssize_t sent = 0;
    do {
        sent = ::sendto(handle_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&address), length);
    } while (sent < 0 && errno == EINTR);
    // A full send buffer is an error here too, since nothing waits for room. A datagram is taken
    // whole or not at all, so there is no partial send to continue.
    if (sent < 0) {
        return systemFailure("send to " + to.text(), errno);
    }
    return {};
}

Result<std::optional<StampedDatagram>> MulticastSocket::receive(std::span<std::uint8_t> buffer) {
    sockaddr_in sender{};
    iovec part{buffer.data(), buffer.size()};
    // Room for one timestamp message, aligned so that its header can be read in place.
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(timespec))> control{};
    msghdr message{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof sender;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    ssize_t received = 0;
    do {
        received = ::recvmsg(handle_, &message, MSG_DONTWAIT);
    } while (received < 0 && errno == EINTR);
    // Both clocks right after the datagram, to carry its stamp over.
    const std::int64_t steady = nanosNow();
    timespec realNow{};
    ::clock_gettime(CLOCK_REALTIME, &realNow);
    if (received < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Nothing waiting is a success with an empty result. A datagram of zero bytes is
            // different: it yields a value with size 0.
            return std::optional<StampedDatagram>{};
        }
        return systemFailure("receive", errno);
    }
    // The kernel has already dropped the part that did not fit, so the datagram is refused rather
    // than handed on cut short.
    if ((message.msg_flags & MSG_TRUNC) != 0) {
        return fail("receive: datagram larger than the " + std::to_string(buffer.size()) +
                    "-byte receive buffer");
    }
    // Dated by the moment of return at first; this stands if no usable stamp is found below.
    StampedDatagram datagram{static_cast<std::size_t>(received), endpointOf(sender), steady};
    for (cmsghdr* part = CMSG_FIRSTHDR(&message); part != nullptr;
         part = CMSG_NXTHDR(&message, part)) {
        if (part->cmsg_level == SOL_SOCKET && part->cmsg_type == SCM_TIMESTAMPNS) {
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(part), sizeof stamp);
            // The stamp is on the system's wall clock: how long ago it was
            // is the same on the steady clock. A wall clock stepped between
            // the two readings gives a wait out of all reason, and the
            // moment the receive returned stands instead.
            const std::int64_t waited = nanosecondsOf(realNow) - nanosecondsOf(stamp);
            // With the wall clock at 12.000 s and a stamp of 11.997 s, waited is 3,000,000 ns and
            // the datagram is dated 3 ms before `steady`. A negative wait, or one of a second or
            // more, is not used.
            if (waited >= 0 && waited < 1'000'000'000) {
                datagram.receivedAt = steady - waited;
            }
        }
    }
    return std::optional(datagram);
}

Result<std::uint16_t> MulticastSocket::localPort() const {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(handle_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return systemFailure("local address", errno);
    }
    return ntohs(local.sin_port);
}

Result<bool> waitForDatagrams(std::span<const MulticastSocket* const> sockets,
                              std::chrono::nanoseconds limit) {
    std::array<pollfd, 4> entries{};
    // Only the first four sockets are watched, as many as `entries` holds.
    const std::size_t count = std::min(sockets.size(), entries.size());
    for (std::size_t i = 0; i < count; ++i) {
        entries[i] = {sockets[i]->native(), POLLIN, 0};
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Worked out again after each signal, so interruptions do not lengthen the wait. Rounded
        // up, 0.4 ms left becomes 1 ms instead of an early timeout. The clamp keeps a passed
        // deadline at 0, as poll takes a negative timeout as endless, and ends a longer wait after
        // 60 s with false.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const int ready = ::poll(entries.data(), count,
                                 static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000)));
        if (ready >= 0) {
            // True also when poll reports an error on a socket; the receive that follows then
            // brings it out.
            return ready > 0;
        }
        if (errno != EINTR) {
            return systemFailure("wait for the band", errno);
        }
    }
}

} // namespace kw::platform
