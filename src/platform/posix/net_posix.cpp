#include "platform/net.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <fcntl.h>
// The kernel's own: glibc's <netinet/tcp.h>, which clashes with it, lacks
// the acknowledged byte count of TCP_INFO.
#include <linux/tcp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/socket_address.hpp"

namespace kw::platform {

namespace {

std::string systemText(int code) {
    char buffer[256];
    // GNU strerror_r returns the text, which may not be in `buffer`.
    return ::strerror_r(code, buffer, sizeof buffer);
}

std::unexpected<Error> systemFailure(const std::string& what, int code) {
    return failSystem(code, what + ": " + systemText(code));
}

void closeQuietly(int fd) {
    // POSIX leaves the descriptor state unspecified after EINTR; on Linux it is
    // always released, so close is never repeated.
    ::close(fd);
}

Status setOption(int fd, int level, int name, int value, const char* what) {
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
        return systemFailure(what, errno);
    }
    return {};
}

// Waits for a connect that a signal interrupted to finish.
int finishInterruptedConnect(int fd) {
    pollfd entry{fd, POLLOUT, 0};
    while (::poll(&entry, 1, -1) < 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    int code = 0;
    socklen_t length = sizeof code;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &length) != 0) {
        return errno;
    }
    return code;
}

// A connect that gives up after `limit`: started without blocking, waited
// for with poll, and the descriptor made blocking again once it is through.
Status connectWithin(int fd, const sockaddr_storage& remote, socklen_t remoteLength,
                     std::chrono::milliseconds limit) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        return failSystem(errno, std::string("non-blocking connect: ") + systemText(errno));
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), remoteLength) != 0) {
        if (errno != EINPROGRESS) {
            return failSystem(errno, systemText(errno));
        }
        const auto deadline = std::chrono::steady_clock::now() + limit;
        pollfd entry{fd, POLLOUT, 0};
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            const int ready =
                ::poll(&entry, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
            if (ready > 0) {
                break;
            }
            if (ready == 0) {
                return fail(ErrorKind::timedOut,
                            "no answer within " + std::to_string(limit.count()) + " ms");
            }
            if (errno != EINTR) {
                return failSystem(errno, systemText(errno));
            }
        }
        int code = 0;
        socklen_t length = sizeof code;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &length) != 0) {
            code = errno;
        }
        if (code != 0) {
            return failSystem(code, systemText(code));
        }
    }
    if (::fcntl(fd, F_SETFL, flags) != 0) {
        return failSystem(errno, std::string("blocking again after connect: ") + systemText(errno));
    }
    return {};
}

// The bytes the peer's system has acknowledged so far, the opening counted
// as one on the side that made the connection; the count outlives the
// connection's failure. Linux 4.1 and later.
Result<std::uint64_t> bytesAcknowledged(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
        return systemFailure("acknowledged bytes", errno);
    }
    if (length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
        return fail("acknowledged bytes: this kernel does not count them");
    }
    return info.tcpi_bytes_acked;
}

} // namespace

Status initNetwork() {
    return {};
}

bool isAddressInUse(const Error& error) {
    return error.isSystem(EADDRINUSE);
}

Result<std::vector<Endpoint>> resolve(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int code = 0;
    do {
        code = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    } while (code == EAI_SYSTEM && errno == EINTR);
    if (code == EAI_SYSTEM) {
        return systemFailure("resolve " + host, errno);
    }
    if (code != 0) {
        return fail("resolve " + host + ": " + ::gai_strerror(code));
    }
    std::vector<Endpoint> endpoints = endpointsOf(found, port);
    ::freeaddrinfo(found);
    if (endpoints.empty()) {
        return fail("resolve " + host + ": no IPv4 or IPv6 address");
    }
    return endpoints;
}

// ---- UdpSocket ------------------------------------------------------------

Result<UdpSocket> UdpSocket::bindAny(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return systemFailure("socket", errno);
    }
    UdpSocket socket(fd);
    if (auto set = setOption(fd, SOL_SOCKET, SO_BROADCAST, 1, "broadcast permission"); !set) {
        return std::unexpected(set.error());
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        return systemFailure("bind 0.0.0.0:" + std::to_string(port), errno);
    }
    return socket;
}

Result<Datagram> UdpSocket::receiveFrom(std::span<char> buffer) {
    if (handle_ == invalidSocket) {
        return fail("receive on a closed socket");
    }
    sockaddr_in sender{};
    iovec part{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof sender;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    ssize_t received = 0;
    do {
        received = ::recvmsg(handle_, &message, 0);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
        return systemFailure("receive", errno);
    }
    if ((message.msg_flags & MSG_TRUNC) != 0) {
        return fail("receive: datagram larger than the " + std::to_string(buffer.size()) +
                    "-byte receive buffer");
    }
    return Datagram{static_cast<std::size_t>(received), endpointOf(sender)};
}

void UdpSocket::close() {
    if (handle_ != invalidSocket) {
        closeQuietly(handle_);
        handle_ = invalidSocket;
    }
}

// ---- TcpConnection --------------------------------------------------------

namespace {

// The system's receive stamp in a received message's control data, on the
// steady clock. The stamp is of the wall clock, so it is moved over by the
// two clocks' difference now: a wall clock stepped between the two is the
// only error, and it is rare and small.
std::optional<std::chrono::steady_clock::time_point> steadyMomentOf(msghdr& message) {
    for (cmsghdr* part = CMSG_FIRSTHDR(&message); part != nullptr;
         part = CMSG_NXTHDR(&message, part)) {
        if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_TIMESTAMPNS) {
            continue;
        }
        timespec stamp{};
        std::memcpy(&stamp, CMSG_DATA(part), sizeof stamp);
        timespec wallNow{};
        ::clock_gettime(CLOCK_REALTIME, &wallNow);
        const auto steadyNow = std::chrono::steady_clock::now();
        const std::int64_t ago =
            (wallNow.tv_sec - stamp.tv_sec) * 1'000'000'000LL + (wallNow.tv_nsec - stamp.tv_nsec);
        if (ago < 0 || ago > 3'600'000'000'000LL) {
            return std::nullopt; // not a stamp of this receive
        }
        return steadyNow - std::chrono::nanoseconds(ago);
    }
    return std::nullopt;
}

} // namespace

Result<std::unique_ptr<TcpConnection>>
TcpConnection::connect(const Endpoint& remoteEndpoint,
                       std::optional<std::chrono::milliseconds> limit) {
    const std::string target = remoteEndpoint.text();
    sockaddr_storage remote{};
    const socklen_t remoteLength = socketAddressOf(remoteEndpoint, remote);
    const int fd = ::socket(remote.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return systemFailure("socket", errno);
    }
    auto connection = std::make_unique<TcpConnection>(fd);
    const auto idle = static_cast<int>(keepAliveIdle.count());
    const auto interval = static_cast<int>(keepAliveInterval.count());
    for (auto set :
         {setOption(fd, IPPROTO_TCP, TCP_NODELAY, 1, "no-delay"),
          setOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "keep-alive"),
          setOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, idle, "keep-alive idle time"),
          setOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, interval, "keep-alive interval"),
          setOption(fd, IPPROTO_TCP, TCP_KEEPCNT, keepAliveProbes, "keep-alive probe count")}) {
        if (!set) {
            return std::unexpected(set.error());
        }
    }
    // When each instruction arrived, not when it was read: a client busy
    // setting up its output reads its first instruction late. Without the
    // stamps a receive is timed by its return.
    (void)setOption(fd, SOL_SOCKET, SO_TIMESTAMPNS, 1, "receive time stamps");
    if (limit) {
        auto connected = connectWithin(fd, remote, remoteLength, *limit);
        if (!connected) {
            Error error = connected.error();
            error.message = "connect " + target + ": " + error.message;
            return std::unexpected(std::move(error));
        }
    } else if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), remoteLength) != 0) {
        int code = errno;
        if (code == EINTR) {
            code = finishInterruptedConnect(fd);
        }
        if (code != 0) {
            return systemFailure("connect " + target, code);
        }
    }
    // Set only now: before the connection is made it would also cut short a
    // connect that the system is still trying. With it, Linux also ends an
    // idle connection by keep-alive once this long has passed without an
    // answer, whatever the probe count.
    const auto limitMs = static_cast<int>(std::chrono::milliseconds(unacknowledgedLimit).count());
    if (auto set =
            setOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, limitMs, "limit on unacknowledged data");
        !set) {
        return std::unexpected(set.error());
    }
    // The opening is acknowledged by now; the count of our bytes starts here.
    connection->acknowledgedBefore_ = bytesAcknowledged(fd).value_or(0);
    return connection;
}

TcpConnection::TcpConnection(NativeSocket handle) : handle_(handle) {
    acknowledgedBefore_ = bytesAcknowledged(handle).value_or(0);
}

TcpConnection::~TcpConnection() {
    close();
}

Result<std::size_t> TcpConnection::receive(std::span<char> buffer) {
    const int fd = handle_.load();
    if (fd == invalidSocket || closing_.load()) {
        return fail("receive on a closed connection");
    }
    iovec part{buffer.data(), buffer.size()};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(timespec))> control{};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    ssize_t received = 0;
    do {
        received = ::recvmsg(fd, &message, 0);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
        return systemFailure("receive", errno);
    }
    if (received == 0 && !buffer.empty()) {
        return fail(ErrorKind::endOfStream, std::string(endOfStreamText));
    }
    arrivedAt_ = steadyMomentOf(message).value_or(std::chrono::steady_clock::now());
    return static_cast<std::size_t>(received);
}

std::optional<std::chrono::steady_clock::time_point> TcpConnection::arrivedAt() const {
    return arrivedAt_;
}

Status TcpConnection::send(std::string_view bytes) {
    std::lock_guard lock(sendMutex_);
    const int fd = handle_.load();
    if (fd == invalidSocket || closing_.load()) {
        return fail("send on a closed connection");
    }
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return systemFailure("send", errno);
        }
        sent_ += static_cast<std::uint64_t>(sent);
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return {};
}

Result<bool> TcpConnection::waitReadable(std::chrono::milliseconds limit) {
    const int fd = handle_.load();
    if (fd == invalidSocket || closing_.load()) {
        return fail("wait on a closed connection");
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd entry{fd, POLLIN, 0};
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const int ready = ::poll(&entry, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready >= 0) {
            return ready > 0;
        }
        if (errno != EINTR) {
            return systemFailure("wait for the server", errno);
        }
    }
}

Result<std::uint64_t> TcpConnection::acknowledgedBytes() {
    const int fd = handle_.load();
    if (fd == invalidSocket) {
        return fail("acknowledged bytes of a closed connection");
    }
    auto acknowledged = bytesAcknowledged(fd);
    if (!acknowledged) {
        return std::unexpected(acknowledged.error());
    }
    // Not held to sentBytes(): a send under way may have bytes acknowledged
    // before it counts them. Only the end of our side (FIN), sent by close,
    // would count as one byte more.
    return *acknowledged >= acknowledgedBefore_ ? *acknowledged - acknowledgedBefore_ : 0;
}

void TcpConnection::close() {
    if (closing_.exchange(true)) {
        return;
    }
    const int fd = handle_.load();
    if (fd == invalidSocket) {
        return;
    }
    // Wake a send that is blocked on a full buffer, then wait for it to leave
    // before the descriptor number can be handed out again.
    ::shutdown(fd, SHUT_RDWR);
    std::lock_guard lock(sendMutex_);
    closeQuietly(fd);
    handle_.store(invalidSocket);
}

} // namespace kw::platform
