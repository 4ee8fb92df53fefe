/*
 * Gives a server blocking IPv4 and IPv6 TCP connections, and a background thread that repeats a
 * UDP datagram. A listener hands each accepted descriptor to a connection, which owns it until it
 * is closed or moved away. Reads wait with poll, append what arrives to a per-connection buffer
 * and cut lines or whole streams out of it, so bytes past one line stay for the next read. The
 * announcer sends through the one-shot datagram function and shares its stop flag and round
 * counter with callers under a mutex. System call errors become results built from errno, which
 * must still be intact when the error is made.
 */
#include "serverkit/serverkit.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <sys/time.h>
#include <system_error>
#include <unistd.h>

namespace kw::serverkit {

namespace {

std::unexpected<Error> systemFailure(const std::string& what) {
    // Copied before the message is built, since the allocations for it may change errno.
    const int code = errno;
    return failSystem(code, what + ": " + std::strerror(code));
}

Result<sockaddr_in> addressOf(const std::string& ip, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // inet_pton gives 1 only for a well-formed numeric address, so a host name ends here as an
    // error and no lookup is made.
    if (::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) {
        return fail("not a numeric IPv4 address: " + ip);
    }
    return address;
}

// An IPv4 or IPv6 address ("::1", "::") with its length.
struct AnyAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

Result<AnyAddress> anyAddressOf(const std::string& ip, std::uint16_t port) {
    AnyAddress any;
    if (ip.find(':') == std::string::npos) {
        auto v4 = addressOf(ip, port);
        if (!v4) {
            return std::unexpected(v4.error());
        }
        std::memcpy(&any.storage, &*v4, sizeof *v4);
        // The length of the real structure, not of the larger storage, because bind is given this
        // value together with the family.
        any.length = sizeof *v4;
        return any;
    }
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    if (::inet_pton(AF_INET6, ip.c_str(), &v6.sin6_addr) != 1) {
        return fail("not a numeric IPv6 address: " + ip);
    }
    std::memcpy(&any.storage, &v6, sizeof v6);
    any.length = sizeof v6;
    return any;
}

// Waits for `fd` to become readable until `deadline`; false when time is up.
Result<bool> waitReadable(int fd, std::optional<Clock::time_point> deadline) {
    // The remaining time is worked out anew on each pass, so a signal that interrupts poll does
    // not lengthen the wait.
    for (;;) {
        int timeoutMs = -1;
        if (deadline) {
            // Rounded up: with 0.3 ms left, poll gets 1 rather than 0 and does not report the time
            // as up too early. Once the deadline has passed the timeout is 0, which still checks
            // the descriptor once. Without a deadline it stays -1, which waits without limit.
            const auto left = std::chrono::ceil<milliseconds>(*deadline - Clock::now()).count();
            timeoutMs = left > 0 ? static_cast<int>(left) : 0;
        }
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, timeoutMs);
        // Hang-ups and socket errors count as ready too; the recv or accept that follows is what
        // reports them.
        if (ready > 0) {
            return true;
        }
        if (ready == 0) {
            return false;
        }
        if (errno != EINTR) {
            return systemFailure("poll");
        }
    }
}

} // namespace

Status sendDatagram(std::string_view bytes, const std::string& ip, std::uint16_t port,
                    std::uint16_t sourcePort) {
    auto target = addressOf(ip, port);
    if (!target) {
        return std::unexpected(target.error());
    }
    // Each call opens and closes its own socket, so calls share no state and the descriptor has to
    // be closed on every path below.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return systemFailure("socket");
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    // With port 0 the bind is skipped and the system picks a source port when sending. Otherwise
    // the zeroed local address means all IPv4 interfaces.
    if (sourcePort != 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(sourcePort);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            // Built before the close, which could overwrite the errno that bind left.
            auto failure = systemFailure("bind source port " + std::to_string(sourcePort));
            ::close(fd);
            return failure;
        }
    }
    const ssize_t sent = ::sendto(fd, bytes.data(), bytes.size(), 0,
                                  reinterpret_cast<const sockaddr*>(&*target), sizeof *target);
    // Saved across the close and put back below, because systemFailure reads errno itself.
    const int code = errno;
    ::close(fd);
    if (sent < 0) {
        errno = code;
        return systemFailure("send datagram to " + ip + ":" + std::to_string(port));
    }
    return {};
}

// ---- Connection -------------------------------------------------------------

Connection::Connection(Connection&& other) noexcept
    : fd_(other.fd_), pending_(std::move(other.pending_)) {
    // Ownership moves with the descriptor; if the source kept it, both destructors would close the
    // same number.
    other.fd_ = -1;
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far is released first, or it would leak when overwritten. The
        // self-assignment test keeps this from closing the very descriptor being moved.
        close();
        fd_ = other.fd_;
        pending_ = std::move(other.pending_);
        other.fd_ = -1;
    }
    return *this;
}

Connection::~Connection() {
    close();
}

Status Connection::send(std::string_view bytes) {
    // The system may take only part of the bytes: of 10 offered it may accept 6, and the next pass
    // offers the other 4. An empty view succeeds without a system call. After an error, an earlier
    // part may already have gone out.
    while (!bytes.empty()) {
        // With MSG_NOSIGNAL a peer that has gone gives an EPIPE error here instead of a SIGPIPE,
        // which by default ends the process.
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return systemFailure("send");
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return {};
}

Result<bool> Connection::receiveSome(std::optional<Clock::time_point> deadline) {
    // Checked before waiting: a peer that never pauses keeps the socket
    // readable, and the time is up all the same.
    if (deadline && Clock::now() >= *deadline) {
        return fail("timed out");
    }
    auto readable = waitReadable(fd_, deadline);
    if (!readable) {
        return std::unexpected(readable.error());
    }
    if (!*readable) {
        return fail("timed out");
    }
    char buffer[4096];
    ssize_t received = 0;
    do {
        received = ::recv(fd_, buffer, sizeof buffer, 0);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
        return systemFailure("receive");
    }
    pending_.append(buffer, static_cast<std::size_t>(received));
    // Zero bytes mean the peer has ended its stream; the append above then added nothing.
    return received > 0;
}

Result<std::string> Connection::readLine(milliseconds timeout) {
    // The timeout becomes one fixed point in time, so a line that trickles in over many receives
    // still has a single limit.
    return readLineUntil(Clock::now() + timeout);
}

Result<std::string> Connection::readLine() {
    return readLineUntil(std::nullopt);
}

Result<std::string> Connection::readLineUntil(std::optional<Clock::time_point> deadline) {
    for (;;) {
        // The buffer is searched before the socket is touched, so a line that is already complete
        // is returned even after the deadline. With "A\r\nB\r\nC" buffered, two calls give "A" and
        // "B", and the third waits for the rest of "C". Searching from the start also finds a CR
        // and LF that came in separate receives.
        const auto end = pending_.find("\r\n");
        if (end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 2);
            return line;
        }
        auto more = receiveSome(deadline);
        if (!more) {
            return std::unexpected(more.error());
        }
        if (!*more) {
            // Its own error kind lets a caller tell the end of the stream from a timeout. An
            // unfinished last line stays in the buffer.
            return fail(ErrorKind::endOfStream, "EOF");
        }
    }
}

Result<std::string> Connection::readToEnd(milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        auto more = receiveSome(deadline);
        if (!more) {
            // Bytes received before the error stay in the buffer for a later read.
            return std::unexpected(more.error());
        }
        if (!*more) {
            // Hands over the buffer, including what earlier line reads left in it, and leaves it
            // empty.
            return std::exchange(pending_, {});
        }
    }
}

std::string Connection::readFor(milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        auto more = receiveSome(deadline);
        // Time up, end of stream and receive errors all finish the read alike, so the caller gets
        // the bytes but not the reason.
        if (!more || !*more) {
            return std::exchange(pending_, {});
        }
    }
}

std::string Connection::peerText() const {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    if (fd_ < 0 || ::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &size) != 0) {
        return "unknown peer";
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
    }
    if (peer.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
        // A client that reached a dual-stack listener over IPv4 shows as such.
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            ::inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
            return std::string(text) + ":" + std::to_string(ntohs(v6.sin6_port));
        }
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6.sin6_port));
    }
    return "unknown peer";
}

Status Connection::limitSendTime(milliseconds limit) {
    timeval value{};
    // Split into whole seconds and microseconds: 1500 ms gives 1 and 500000. A limit of 0 gives 0
    // and 0, which the socket option takes as no limit. The limit applies to each system call, so
    // it starts afresh whenever send() makes progress.
    value.tv_sec = static_cast<time_t>(limit.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    if (::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) != 0) {
        return systemFailure("send time limit");
    }
    return {};
}

void Connection::shutdownBoth() {
    // The descriptor stays open and fd_ unchanged, so its number cannot be reused while another
    // thread is still waiting on it. Only close() gives it up.
    if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_RDWR);
    }
}

void Connection::shutdownSend() {
    if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_WR);
    }
}

void Connection::close() {
    // Repeated calls do nothing, which lets the destructor run after an explicit close. Lines
    // already buffered can still be read afterwards.
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// ---- Listener ---------------------------------------------------------------

Listener::Listener(Listener&& other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

Listener& Listener::operator=(Listener&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

Listener::~Listener() {
    close();
}

Result<Listener> Listener::listen(const std::string& ip, std::uint16_t port) {
    auto local = anyAddressOf(ip, port);
    if (!local) {
        return std::unexpected(local.error());
    }
    // The object owns the socket from the start, so the early returns below close it through the
    // destructor, after the error has taken its errno.
    Listener listener;
    listener.fd_ = ::socket(local->storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener.fd_ < 0) {
        return systemFailure("socket");
    }
    const int on = 1;
    ::setsockopt(listener.fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (ip == "::") {
        // The IPv6 wildcard takes IPv4 clients too, whatever the system's default.
        const int off = 0;
        ::setsockopt(listener.fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    // Used in the error text only; the brackets keep the port apart from the address, as in
    // "[::1]:8080".
    const std::string shown = ip.find(':') == std::string::npos ? ip : "[" + ip + "]";
    if (::bind(listener.fd_, reinterpret_cast<const sockaddr*>(&local->storage), local->length) !=
        0) {
        return systemFailure("bind TCP " + shown + ":" + std::to_string(port));
    }
    if (::listen(listener.fd_, 8) != 0) {
        return systemFailure("listen");
    }
    return listener;
}

Result<Connection> Listener::accept(std::optional<milliseconds> timeout) {
    std::optional<Clock::time_point> deadline;
    // Without a timeout the deadline stays empty, which makes waitReadable wait for as long as it
    // takes.
    if (timeout) {
        deadline = Clock::now() + *timeout;
    }
    auto readable = waitReadable(fd_, deadline);
    if (!readable) {
        return std::unexpected(readable.error());
    }
    if (!*readable) {
        return fail("no client connected in time");
    }
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        return systemFailure("accept");
    }
    return Connection(fd);
}

void Listener::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// ---- Announcing --------------------------------------------------------------

std::vector<std::string> interfaceBroadcasts() {
    std::vector<std::string> addresses;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return addresses;
    }
    std::set<std::string> seen;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        const unsigned flags = entry->ifa_flags;
        // The flag has to be tested along with the pointer, because on Linux the broadcast field
        // shares its storage with the peer address of a point-to-point link. The list also holds
        // entries of other families, which the last test drops.
        if ((flags & IFF_UP) == 0 || (flags & IFF_BROADCAST) == 0 || (flags & IFF_LOOPBACK) != 0 ||
            entry->ifa_broadaddr == nullptr || entry->ifa_broadaddr->sa_family != AF_INET) {
            continue;
        }
        const auto* broadcast = reinterpret_cast<const sockaddr_in*>(entry->ifa_broadaddr);
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &broadcast->sin_addr, text, sizeof text);
        // Two interfaces on the same network have the same broadcast address; it is kept once, at
        // its first place in the list, so that one round does not send to it twice.
        if (seen.insert(text).second) {
            addresses.emplace_back(text);
        }
    }
    ::freeifaddrs(list);
    return addresses;
}

std::vector<std::string> interfaceAddresses(bool ipv6) {
    std::vector<std::string> outside;
    std::vector<std::string> loopback;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return outside;
    }
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An interface without an address is listed with a null pointer.
        if ((entry->ifa_flags & IFF_UP) == 0 || entry->ifa_addr == nullptr) {
            continue;
        }
        std::string text;
        char buffer[INET6_ADDRSTRLEN] = {};
        if (entry->ifa_addr->sa_family == AF_INET) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            ::inet_ntop(AF_INET, &v4->sin_addr, buffer, sizeof buffer);
            text = buffer;
        } else if (ipv6 && entry->ifa_addr->sa_family == AF_INET6) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            if (IN6_IS_ADDR_LINKLOCAL(&v6->sin6_addr)) {
                continue;
            }
            ::inet_ntop(AF_INET6, &v6->sin6_addr, buffer, sizeof buffer);
            text = "[" + std::string(buffer) + "]";
        } else {
            continue;
        }
        // Picks the list by reference, so the duplicate check looks only among addresses of the
        // same kind.
        auto& into = (entry->ifa_flags & IFF_LOOPBACK) != 0 ? loopback : outside;
        if (std::find(into.begin(), into.end(), text) == into.end()) {
            into.push_back(text);
        }
    }
    ::freeifaddrs(list);
    outside.insert(outside.end(), loopback.begin(), loopback.end());
    return outside;
}

Announcer::~Announcer() {
    // A std::thread destroyed while still joinable ends the process, so the thread is joined
    // first.
    stop();
}

Status Announcer::start(Options options) {
    // The thread stays joinable until stop() has joined it, so a restart needs a stop() first.
    if (thread_.joinable()) {
        return fail("the announcer is running already");
    }
    // Set before the thread exists. run() reads the options without the lock, which holds only
    // because nothing changes them while it runs.
    options_ = std::move(options);
    stopping_ = false;
    rounds_ = 0;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& error) {
        // thread_ is still empty after this failure, so start() can be tried again.
        return fail(std::string("start the announcer: ") + error.what());
    }
    return {};
}

void Announcer::stop() {
    {
        // Setting the flag under the mutex keeps it from falling between the thread's check and
        // its sleep, where the wake-up would be lost and the thread would sleep out the period.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        // Joined without the mutex, which run() needs in order to finish. A round in progress
        // completes first. The failure handler must not call stop(), since it runs on the very
        // thread being joined.
        thread_.join();
    }
}

int Announcer::rounds() {
    std::lock_guard lock(mutex_);
    return rounds_;
}

void Announcer::run() {
    // Lasts for one run of the thread, and a later success does not remove an address, so each is
    // reported at most once per start.
    std::set<std::string> failed;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // Sending and the failure handler run unlocked, so stop() can set its flag and rounds()
        // can answer meanwhile.
        lock.unlock();
        for (const std::string& ip : options_.ips) {
            auto sent = sendDatagram(options_.datagram, ip, options_.port);
            // The insert succeeds only for an address that has not failed before, so the handler
            // is skipped on repeats.
            if (!sent && failed.insert(ip).second && options_.onFirstFailure) {
                options_.onFirstFailure(ip, sent.error());
            }
        }
        lock.lock();
        // Counts rounds tried, including those in which sends failed.
        ++rounds_;
        // The wait releases the mutex and checks the flag before sleeping, so a stop requested
        // during the sends ends the loop without a pause. The period runs from the end of one
        // round to the start of the next.
        wake_.wait_for(lock, options_.period, [this] { return stopping_; });
    }
}

} // namespace kw::serverkit
