/*
 * Sends and receives IPv4 UDP datagrams on Winsock sockets that belong either to a multicast group
 * or to a port the system picks. Both kinds start from the same non-blocking socket and are then
 * bound to all local addresses; a MulticastSocket owns the handle and closes it when destroyed.
 * Because receive returns at once when nothing is queued, callers use waitForDatagrams to sleep
 * until a socket has something. Winsock must have been started before any of this is called.
 */
#include "platform/multicast.hpp"
#include "platform/windows/system_text_windows.hpp"
#include "util/steady_time.hpp"

// winsock2.h first: windows.h would otherwise bring the old winsock.h.
#include <winsock2.h>

#include <windows.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <string>

#include "platform/socket_address.hpp"

namespace kw::platform {

namespace {

// The code is fetched before the message is built, because later system calls may replace the
// thread's last error.
std::unexpected<Error> lastFailure(const std::string& what) {
    const int code = ::WSAGetLastError();
    return failSystem(code, what + ": " + windows::systemText(static_cast<unsigned long>(code)));
}

SOCKET asSocket(NativeSocket handle) {
    return static_cast<SOCKET>(handle);
}

// The value is a DWORD because Winsock reads these options as four bytes; for the on/off ones 1
// means on.
Status setOption(NativeSocket handle, int level, int name, DWORD value, const char* what) {
    if (::setsockopt(asSocket(handle), level, name, reinterpret_cast<const char*>(&value),
                     sizeof value) != 0) {
        return lastFailure(what);
    }
    return {};
}

// A UDP socket that never waits, not inherited by child processes, whose
// sends to the group stay on the LAN and come back to this host's sockets.
// Windows gives no receive stamps here: a datagram is timed when the receive
// returns.
Result<NativeSocket> openDatagramSocket() {
    const SOCKET handle = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                                       WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (handle == INVALID_SOCKET) {
        return lastFailure("socket");
    }
    const auto result = static_cast<NativeSocket>(handle);
    u_long nonBlocking = 1;
    if (::ioctlsocket(handle, FIONBIO, &nonBlocking) != 0) {
        // The failure is recorded before closesocket, which could overwrite the last error.
        auto failure = lastFailure("non-blocking socket");
        ::closesocket(handle);
        return failure;
    }
    // Both options are set while the list is built, before the loop looks at either result; each
    // Status already holds its own error, so the second call cannot disturb the first one's. A TTL
    // of 1 keeps datagrams from passing a router.
    for (auto set : {setOption(result, IPPROTO_IP, IP_MULTICAST_TTL, 1, "multicast TTL"),
                     setOption(result, IPPROTO_IP, IP_MULTICAST_LOOP, 1, "multicast loop")}) {
        if (!set) {
            ::closesocket(handle);
            return std::unexpected(set.error());
        }
    }
    // The caller now owns a bare handle and should wrap it before anything else can fail.
    return result;
}

// Port 0 asks the system for a free port, which localPort can read back afterwards.
Status bindAny(NativeSocket handle, std::uint16_t port) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(port);
    if (::bind(asSocket(handle), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        return lastFailure("bind 0.0.0.0:" + std::to_string(port));
    }
    return {};
}

} // namespace

// The source is left with invalidSocket, so its destructor does not close the handle that moved
// here.
MulticastSocket::MulticastSocket(MulticastSocket&& other) noexcept : handle_(other.handle_) {
    other.handle_ = invalidSocket;
}

// The socket held so far is closed first, or its handle would leak; the self-check keeps an object
// from closing the very handle it is about to keep.
MulticastSocket& MulticastSocket::operator=(MulticastSocket&& other) noexcept {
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
        ::closesocket(asSocket(handle_));
        handle_ = invalidSocket;
    }
}

Result<MulticastSocket> MulticastSocket::joinGroup(const Endpoint& group) {
    auto opened = openDatagramSocket();
    if (!opened) {
        return std::unexpected(opened.error());
    }
    // From here the object owns the handle, so each early return below closes it. Address reuse
    // must be set before the bind, since it has no effect on a port already claimed.
    MulticastSocket socket(*opened);
    // On Windows address reuse is what lets several sockets bind the group's
    // port and each receive the group's datagrams.
    if (auto set = setOption(*opened, SOL_SOCKET, SO_REUSEADDR, 1, "address reuse"); !set) {
        return std::unexpected(set.error());
    }
    if (auto bound = bindAny(*opened, group.port); !bound) {
        return std::unexpected(bound.error());
    }
    ip_mreq membership{};
    std::memcpy(&membership.imr_multiaddr, group.address.data(), 4);
    membership.imr_interface.s_addr = htonl(INADDR_ANY);
    if (::setsockopt(asSocket(*opened), IPPROTO_IP, IP_ADD_MEMBERSHIP,
                     reinterpret_cast<const char*>(&membership), sizeof membership) != 0) {
        return lastFailure("join " + group.addressText());
    }
    return socket;
}

Result<MulticastSocket> MulticastSocket::openUnicast() {
    auto opened = openDatagramSocket();
    if (!opened) {
        return std::unexpected(opened.error());
    }
    MulticastSocket socket(*opened);
    if (auto bound = bindAny(*opened, 0); !bound) {
        return std::unexpected(bound.error());
    }
    return socket;
}

Status MulticastSocket::sendTo(std::span<const std::uint8_t> bytes, const Endpoint& to) {
    sockaddr_storage address{};
    const int length = socketAddressOf(to, address);
    const int size = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
    // A datagram goes out whole or not at all, so there is no loop for a remainder as there would
    // be on a stream. A full send buffer is reported as a failure, not waited for.
    if (::sendto(asSocket(handle_), reinterpret_cast<const char*>(bytes.data()), size, 0,
                 reinterpret_cast<const sockaddr*>(&address), length) == SOCKET_ERROR) {
        return lastFailure("send to " + to.text());
    }
    return {};
}

Result<std::optional<StampedDatagram>> MulticastSocket::receive(std::span<std::uint8_t> buffer) {
    sockaddr_in sender{};
    int senderLength = sizeof sender;
    const int size = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
    const int received = ::recvfrom(asSocket(handle_), reinterpret_cast<char*>(buffer.data()), size,
                                    0, reinterpret_cast<sockaddr*>(&sender), &senderLength);
    // The clock is read straight after the receive so that error handling and address conversion
    // do not delay the stamp.
    const std::int64_t now = nanosNow();
    if (received == SOCKET_ERROR) {
        const int code = ::WSAGetLastError();
        // Nothing queued is a normal outcome: an empty optional, distinct from an error and from a
        // datagram of zero bytes.
        if (code == WSAEWOULDBLOCK) {
            return std::optional<StampedDatagram>{};
        }
        // Winsock has filled the buffer and discarded the rest, so the cut datagram is reported
        // rather than returned as if complete.
        if (code == WSAEMSGSIZE) {
            return fail("receive: datagram larger than the " + std::to_string(buffer.size()) +
                        "-byte receive buffer");
        }
        return failSystem(code,
                          "receive: " + windows::systemText(static_cast<unsigned long>(code)));
    }
    return std::optional(
        StampedDatagram{static_cast<std::size_t>(received), endpointOf(sender), now});
}

Result<std::uint16_t> MulticastSocket::localPort() const {
    sockaddr_in local{};
    int length = sizeof local;
    if (::getsockname(asSocket(handle_), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return lastFailure("local address");
    }
    return ntohs(local.sin_port);
}

Result<bool> waitForDatagrams(std::span<const MulticastSocket* const> sockets,
                              std::chrono::nanoseconds limit) {
    std::array<WSAPOLLFD, 4> entries{};
    const std::size_t count = std::min(sockets.size(), entries.size());
    for (std::size_t i = 0; i < count; ++i) {
        entries[i].fd = asSocket(sockets[i]->native());
        entries[i].events = POLLRDNORM;
    }
    // Rounding up keeps a short wait from becoming none: 200 microseconds gives 1 ms, where
    // truncation would give 0 and make a waiting caller spin. The clamp turns a negative limit
    // into 0, since WSAPoll takes a negative timeout as forever, and ends longer waits after a
    // minute, so false can come before the limit.
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
    const int ready = ::WSAPoll(entries.data(), static_cast<ULONG>(count),
                                static_cast<INT>(std::clamp<long long>(milliseconds, 0, 60'000)));
    if (ready == SOCKET_ERROR) {
        return lastFailure("wait for the band");
    }
    // A socket with an error flag counts as ready too, so true does not promise a datagram.
    return ready > 0;
}

} // namespace kw::platform
