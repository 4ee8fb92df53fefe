#include "platform/net.hpp"
#include "platform/windows/system_text_windows.hpp"

// winsock2.h first: windows.h would otherwise bring the old winsock.h.
#include <winsock2.h>

#include <mstcpip.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>

#include "platform/socket_address.hpp"

namespace kw::platform {

namespace {

std::unexpected<Error> systemFailure(const std::string& what, int code) {
    return failSystem(code, what + ": " + windows::systemText(static_cast<unsigned long>(code)));
}

std::unexpected<Error> lastFailure(const std::string& what) {
    return systemFailure(what, ::WSAGetLastError());
}

SOCKET native(NativeSocket handle) {
    return static_cast<SOCKET>(handle);
}

// The TCP options of Windows 10 1709 and later, by their values in the Windows
// SDK's ws2ipdef.h: older MinGW-w64 headers do not name them all.
constexpr int tcpKeepIdle = 3;          // TCP_KEEPIDLE (TCP_KEEPALIVE), seconds
constexpr int tcpMaxRetransmitTime = 5; // TCP_MAXRT, seconds
constexpr int tcpKeepCount = 16;        // TCP_KEEPCNT
constexpr int tcpKeepInterval = 17;     // TCP_KEEPINTVL, seconds

Status setOption(NativeSocket handle, int level, int name, int value, const char* what) {
    if (::setsockopt(native(handle), level, name, reinterpret_cast<const char*>(&value),
                     sizeof value) != 0) {
        return lastFailure(what);
    }
    return {};
}

// Not inherited by child processes, like SOCK_CLOEXEC on Linux.
Result<NativeSocket> openSocket(int family, int type, int protocol) {
    const SOCKET handle = ::WSASocketW(family, type, protocol, nullptr, 0,
                                       WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (handle == INVALID_SOCKET) {
        return lastFailure("socket");
    }
    return static_cast<NativeSocket>(handle);
}

// A connect that gives up after `limit`: started without blocking, waited
// for with select (WSAPoll misses a refused connect on older Windows 10), and
// the socket made blocking again once it is through.
Status connectWithin(NativeSocket handle, const sockaddr_storage& remote, int remoteLength,
                     std::chrono::milliseconds limit) {
    const auto failWith = [](int code) {
        return failSystem(code, windows::systemText(static_cast<unsigned long>(code)));
    };
    u_long nonBlocking = 1;
    if (::ioctlsocket(native(handle), FIONBIO, &nonBlocking) != 0) {
        return failWith(::WSAGetLastError());
    }
    if (::connect(native(handle), reinterpret_cast<const sockaddr*>(&remote), remoteLength) != 0) {
        const int code = ::WSAGetLastError();
        if (code != WSAEWOULDBLOCK) {
            return failWith(code);
        }
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(native(handle), &writable);
        FD_SET(native(handle), &failed);
        timeval timeout{};
        timeout.tv_sec = static_cast<long>(limit.count() / 1000);
        timeout.tv_usec = static_cast<long>((limit.count() % 1000) * 1000);
        const int ready = ::select(0, nullptr, &writable, &failed, &timeout);
        if (ready == SOCKET_ERROR) {
            return failWith(::WSAGetLastError());
        }
        if (ready == 0) {
            return fail(ErrorKind::timedOut,
                        "no answer within " + std::to_string(limit.count()) + " ms");
        }
        if (FD_ISSET(native(handle), &failed)) {
            int error = 0;
            int length = sizeof error;
            ::getsockopt(native(handle), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                         &length);
            return failWith(error != 0 ? error : WSAECONNREFUSED);
        }
    }
    u_long blocking = 0;
    if (::ioctlsocket(native(handle), FIONBIO, &blocking) != 0) {
        return failWith(::WSAGetLastError());
    }
    return {};
}

} // namespace

bool isAddressInUse(const Error& error) {
    // Access denied is how a port held for exclusive use, or reserved by the
    // system (Hyper-V's excluded ranges), answers a bind.
    return error.isSystem(WSAEADDRINUSE) || error.isSystem(WSAEACCES);
}

Status initNetwork() {
    static const int started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (started != 0) {
        return systemFailure("starting Winsock", started);
    }
    return {};
}

Result<std::vector<Endpoint>> resolve(const std::string& host, std::uint16_t port) {
    // The wide call: a host name typed in any language reaches the resolver
    // whole, where the narrow one would pass it through the ANSI code page.
    std::wstring wideHost;
    if (!host.empty()) {
        const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, host.data(),
                                               static_cast<int>(host.size()), nullptr, 0);
        if (size <= 0) {
            return fail("resolve " + host + ": not valid UTF-8");
        }
        wideHost.resize(static_cast<std::size_t>(size));
        ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, host.data(),
                              static_cast<int>(host.size()), wideHost.data(), size);
    }
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    ADDRINFOW* found = nullptr;
    if (const int code = ::GetAddrInfoW(wideHost.c_str(), nullptr, &hints, &found); code != 0) {
        return systemFailure("resolve " + host, code);
    }
    std::vector<Endpoint> endpoints = endpointsOf(found, port);
    ::FreeAddrInfoW(found);
    if (endpoints.empty()) {
        return fail("resolve " + host + ": no IPv4 or IPv6 address");
    }
    return endpoints;
}

// ---- UdpSocket ------------------------------------------------------------

Result<UdpSocket> UdpSocket::bindAny(std::uint16_t port) {
    auto opened = openSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    UdpSocket socket(*opened);
    // Windows lets a later socket that asks for SO_REUSEADDR bind the same port
    // and take over its datagrams unless the first holder claims the port for
    // itself; exclusive use is what "not shared" means there.
    for (auto set : {setOption(*opened, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1, "exclusive port use"),
                     setOption(*opened, SOL_SOCKET, SO_BROADCAST, 1, "broadcast permission")}) {
        if (!set) {
            return std::unexpected(set.error());
        }
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(port);
    if (::bind(native(*opened), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        return lastFailure("bind 0.0.0.0:" + std::to_string(port));
    }
    return socket;
}

Result<Datagram> UdpSocket::receiveFrom(std::span<char> buffer) {
    if (handle_ == invalidSocket) {
        return fail("receive on a closed socket");
    }
    sockaddr_in sender{};
    int senderLength = sizeof sender;
    const int size = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
    const int received = ::recvfrom(native(handle_), buffer.data(), size, 0,
                                    reinterpret_cast<sockaddr*>(&sender), &senderLength);
    if (received == SOCKET_ERROR) {
        const int code = ::WSAGetLastError();
        if (code == WSAEMSGSIZE) {
            return fail("receive: datagram larger than the " + std::to_string(buffer.size()) +
                        "-byte receive buffer");
        }
        return systemFailure("receive", code);
    }
    return Datagram{static_cast<std::size_t>(received), endpointOf(sender)};
}

void UdpSocket::close() {
    if (handle_ != invalidSocket) {
        ::closesocket(native(handle_));
        handle_ = invalidSocket;
    }
}

// ---- TcpConnection --------------------------------------------------------

Result<std::unique_ptr<TcpConnection>>
TcpConnection::connect(const Endpoint& remoteEndpoint,
                       std::optional<std::chrono::milliseconds> limit) {
    const std::string target = remoteEndpoint.text();
    sockaddr_storage remote{};
    const int remoteLength = socketAddressOf(remoteEndpoint, remote);
    auto opened = openSocket(remote.ss_family, SOCK_STREAM, IPPROTO_TCP);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    const NativeSocket handle = *opened;
    auto connection = std::make_unique<TcpConnection>(handle);
    for (auto set : {setOption(handle, IPPROTO_TCP, TCP_NODELAY, 1, "no-delay"),
                     setOption(handle, SOL_SOCKET, SO_KEEPALIVE, 1, "keep-alive")}) {
        if (!set) {
            return std::unexpected(set.error());
        }
    }
    const auto idle = static_cast<int>(keepAliveIdle.count());
    const auto interval = static_cast<int>(keepAliveInterval.count());
    const bool timed =
        setOption(handle, IPPROTO_TCP, tcpKeepIdle, idle, "keep-alive idle time") &&
        setOption(handle, IPPROTO_TCP, tcpKeepInterval, interval, "keep-alive interval") &&
        setOption(handle, IPPROTO_TCP, tcpKeepCount, keepAliveProbes, "keep-alive probe count");
    if (!timed) {
        // Before Windows 10 1709 only the idle time and the interval can be
        // set, and the system sends ten probes: the interval is chosen so
        // that the ten end when ours would.
        const auto probeTime = std::chrono::milliseconds(keepAliveInterval) * keepAliveProbes;
        tcp_keepalive timing{1,
                             static_cast<ULONG>(std::chrono::milliseconds(keepAliveIdle).count()),
                             static_cast<ULONG>(probeTime.count() / 10)};
        DWORD returned = 0;
        // A system that refuses even this keeps keep-alive on with its own
        // timing, which only notices a dead server later: not worth refusing
        // to play for.
        (void)::WSAIoctl(native(handle), SIO_KEEPALIVE_VALS, &timing, sizeof timing, nullptr, 0,
                         &returned, nullptr, nullptr);
    }
    if (limit) {
        auto connected = connectWithin(handle, remote, remoteLength, *limit);
        if (!connected) {
            Error error = connected.error();
            error.message = "connect " + target + ": " + error.message;
            return std::unexpected(std::move(error));
        }
    } else if (::connect(native(handle), reinterpret_cast<const sockaddr*>(&remote),
                         remoteLength) != 0) {
        return lastFailure("connect " + target);
    }
    // Set only now: before the connection is made it would also cut short a
    // connect that the system is still trying. Ignored where refused, as the
    // keep-alive timing is.
    (void)setOption(handle, IPPROTO_TCP, tcpMaxRetransmitTime,
                    static_cast<int>(unacknowledgedLimit.count()), "limit on unacknowledged data");
    return connection;
}

TcpConnection::TcpConnection(NativeSocket handle) : handle_(handle) {}

TcpConnection::~TcpConnection() {
    close();
}

Result<std::size_t> TcpConnection::receive(std::span<char> buffer) {
    const NativeSocket handle = handle_.load();
    if (handle == invalidSocket || closing_.load()) {
        return fail("receive on a closed connection");
    }
    const int size = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
    const int received = ::recv(native(handle), buffer.data(), size, 0);
    if (received == SOCKET_ERROR) {
        return lastFailure("receive");
    }
    if (received == 0 && !buffer.empty()) {
        return fail(ErrorKind::endOfStream, std::string(endOfStreamText));
    }
    // Winsock stamps no TCP receive: the moment it returned.
    arrivedAt_ = std::chrono::steady_clock::now();
    return static_cast<std::size_t>(received);
}

std::optional<std::chrono::steady_clock::time_point> TcpConnection::arrivedAt() const {
    return arrivedAt_;
}

Status TcpConnection::send(std::string_view bytes) {
    std::lock_guard lock(sendMutex_);
    const NativeSocket handle = handle_.load();
    if (handle == invalidSocket || closing_.load()) {
        return fail("send on a closed connection");
    }
    while (!bytes.empty()) {
        const int size = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
        const int sent = ::send(native(handle), bytes.data(), size, 0);
        if (sent == SOCKET_ERROR) {
            return lastFailure("send");
        }
        sent_ += static_cast<std::uint64_t>(sent);
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return {};
}

Result<bool> TcpConnection::waitReadable(std::chrono::milliseconds limit) {
    const NativeSocket handle = handle_.load();
    if (handle == invalidSocket || closing_.load()) {
        return fail("wait on a closed connection");
    }
    WSAPOLLFD entry{};
    entry.fd = native(handle);
    entry.events = POLLRDNORM;
    const auto timeout = static_cast<INT>(std::clamp<long long>(limit.count(), 0, INT_MAX));
    const int ready = ::WSAPoll(&entry, 1, timeout);
    if (ready == SOCKET_ERROR) {
        return lastFailure("wait for the server");
    }
    return ready > 0;
}

Result<std::uint64_t> TcpConnection::acknowledgedBytes() {
    // Winsock keeps no count of acknowledged bytes. SIO_TCP_INFO's bytes out
    // and bytes in flight would give one only by a reading of them that its
    // documentation does not promise (retransmissions, Windows versions), and
    // a count too high would call a lost line delivered.
    return fail("Windows does not tell which sent bytes are acknowledged");
}

void TcpConnection::close() {
    if (closing_.exchange(true)) {
        return;
    }
    const NativeSocket handle = handle_.load();
    if (handle == invalidSocket) {
        return;
    }
    // A send blocked on a full buffer is not woken by shutdown on Windows as it
    // is on Linux: its pending I/O is cancelled too, so it fails and leaves the
    // lock. Only then is the handle released, so its value cannot be handed
    // out again while the send still uses it.
    ::shutdown(native(handle), SD_BOTH);
    ::CancelIoEx(reinterpret_cast<HANDLE>(native(handle)), nullptr);
    std::lock_guard lock(sendMutex_);
    ::closesocket(native(handle));
    handle_.store(invalidSocket);
}

} // namespace kw::platform
