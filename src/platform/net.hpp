// Sockets: the IPv4 discovery socket and the server connection (IPv4 or IPv6).
// posix/net_posix.cpp, and windows/net_windows.cpp beside it.
#pragma once

#include "platform/stream.hpp"
#include "util/error.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kw::platform {

#ifdef _WIN32
using NativeSocket = std::uintptr_t;
inline constexpr NativeSocket invalidSocket = ~NativeSocket{0};
#else
using NativeSocket = int;
inline constexpr NativeSocket invalidSocket = -1;
#endif

// Must run once before any socket is made (starts Winsock on Windows).
Status initNetwork();

// A server that vanishes without closing its connection (power cut, cable
// pulled, out of Wi-Fi range) is given up after about ten seconds: keep-alive
// probes start after `keepAliveIdle` without a byte from the server and
// follow every `keepAliveInterval`; `keepAliveProbes` unanswered ones end the
// connection. Bytes the server has not acknowledged within
// `unacknowledgedLimit` end it too, where the system can limit that (Linux
// TCP_USER_TIMEOUT, Windows TCP_MAXRT); without such a limit a typed line sent
// into a dead connection holds it open for a quarter of an hour. A live
// server's system answers every probe, so a server that sends nothing for an
// hour is never given up.
inline constexpr std::chrono::seconds keepAliveIdle{5};
inline constexpr std::chrono::seconds keepAliveInterval{1};
inline constexpr int keepAliveProbes = 5;
inline constexpr std::chrono::seconds unacknowledgedLimit{10};

// A resolved socket address: what discovery hears a datagram from, and what
// the connection is made to.
struct Endpoint {
    enum class Family : std::uint8_t { ipv4, ipv6 };

    Family family = Family::ipv4;
    // Network byte order; an IPv4 address takes the first four bytes.
    std::array<std::uint8_t, 16> address{};
    std::uint16_t port = 0;
    // The interface a link-local IPv6 address belongs to; 0 for none.
    std::uint32_t scopeId = 0;

    // `hostOrderAddress` as the number a.b.c.d reads as (a in the top byte).
    static Endpoint ipv4(std::uint32_t hostOrderAddress, std::uint16_t port);
    static Endpoint ipv6(const std::array<std::uint8_t, 16>& address, std::uint16_t port);

    // Dotted decimal, or an IPv6 address in its shortest form ("::1", and
    // "fe80::1%2" with a scope).
    std::string addressText() const;
    // "a.b.c.d:port", or "[v6 address]:port".
    std::string text() const;

    bool operator==(const Endpoint&) const = default;
};

// The addresses `host` (a name, an IPv4 address or an IPv6 address without
// brackets) stands for, in the order the system prefers them, each with
// `port`. Never empty on success.
Result<std::vector<Endpoint>> resolve(const std::string& host, std::uint16_t port);

struct Datagram {
    std::size_t size = 0;
    Endpoint sender;
};

// An IPv4 UDP socket bound to all local addresses. Closing twice is harmless.
class UdpSocket {
public:
    UdpSocket() = default;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    UdpSocket(UdpSocket&& other) noexcept;
    UdpSocket& operator=(UdpSocket&& other) noexcept;
    ~UdpSocket();

    // Bound to 0.0.0.0:port with broadcast permission and without address
    // reuse, so the port is not shared with another socket. A port that
    // another socket holds is an error that isAddressInUse recognises.
    static Result<UdpSocket> bindAny(std::uint16_t port);

    // Receives one datagram into `buffer`. A datagram that does not fit is an
    // error, not a truncated result.
    Result<Datagram> receiveFrom(std::span<char> buffer);

    void close();
    bool isOpen() const { return handle_ != invalidSocket; }

private:
    explicit UdpSocket(NativeSocket handle) : handle_(handle) {}
    NativeSocket handle_ = invalidSocket;
};

// Whether `error` says that another socket holds the address or port asked for.
bool isAddressInUse(const Error& error);

// A TCP client connection. One thread may receive while another sends; sends
// never interleave. close() may run while another thread is inside send(): the
// connection is shut down first, so that send fails instead of blocking, and
// the descriptor is released only once no send is using it.
class TcpConnection final : public ByteSource, public ByteSink {
public:
    // Without `limit` the attempt ends when the connection is made or refused
    // or the system gives up (minutes, for a host that does not answer);
    // with it, an attempt still unanswered after `limit` fails with an error
    // of kind timedOut. No-delay is on, and the limits above that give up a
    // vanished server; the limit on unacknowledged bytes is set once
    // connected, so that it does not cut the attempt short.
    static Result<std::unique_ptr<TcpConnection>>
    connect(const Endpoint& remote, std::optional<std::chrono::milliseconds> limit = {});

    // Lets a test wrap an already connected socket, on which nothing has been
    // sent yet.
    explicit TcpConnection(NativeSocket handle);
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;
    ~TcpConnection() override;

    // The moment of each receive is the system's, taken as the bytes came
    // in, where it stamps them (Linux); else the moment the receive returned.
    Result<std::size_t> receive(std::span<char> buffer) override;
    std::optional<std::chrono::steady_clock::time_point> arrivedAt() const override;
    Status send(std::string_view bytes) override;
    void close();

    // Waits until a receive would not block (bytes, the end of the stream or
    // an error wait), at most `limit`: true when ready, false when the time
    // is up.
    Result<bool> waitReadable(std::chrono::milliseconds limit);

    // How many bytes the system has taken from send() on this connection:
    // the offset, counted from the connection's first byte, of the next byte
    // sent.
    std::uint64_t sentBytes() const { return sent_.load(); }

    // How many of those bytes, counted from the first, the server's system
    // has acknowledged; also after the connection has failed, until close.
    // A byte still on its way or in a send under way is not. Acknowledged is
    // not read: a server program that hangs leaves what its system
    // acknowledged unread. An error where the system cannot tell.
    Result<std::uint64_t> acknowledgedBytes();

private:
    std::atomic<NativeSocket> handle_;
    std::atomic<bool> closing_{false};
    std::mutex sendMutex_;
    std::atomic<std::uint64_t> sent_{0};
    // The receiving thread's own: when the bytes of its last receive came.
    std::optional<std::chrono::steady_clock::time_point> arrivedAt_;
    // What the system counts as acknowledged that is no byte of ours: Linux
    // counts the connection's opening (SYN) as one byte.
    std::uint64_t acknowledgedBefore_ = 0;
};

} // namespace kw::platform
