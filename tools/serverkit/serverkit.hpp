// The server side of the wire protocol, for the demo server and the tests:
// announcing on the finder port, accepting the client, exchanging lines.
#pragma once

#include "util/error.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kw::serverkit {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Sends one datagram holding `bytes` from an ephemeral port to ip:port, with
// broadcast permission so that `ip` may be a broadcast address.
Status sendDatagram(std::string_view bytes, const std::string& ip, std::uint16_t port,
                    std::uint16_t sourcePort = 0);

// One accepted connection; lines end in CR LF.
class Connection {
public:
    Connection() = default;
    explicit Connection(int fd) : fd_(fd) {}
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    Status send(std::string_view bytes);
    // The next line without its CR LF, waiting at most `timeout`; an error at
    // the end of the stream or when the time is up.
    Result<std::string> readLine(milliseconds timeout);
    // The same without a time limit: for a reader that waits on the peer for
    // as long as the session lasts.
    Result<std::string> readLine();
    // Everything until the peer closes, waiting at most `timeout` in all.
    Result<std::string> readToEnd(milliseconds timeout);
    // Whatever arrives within `timeout` (possibly nothing), without waiting
    // for the end.
    std::string readFor(milliseconds timeout);
    // Stops sending; the peer sees the end of the stream.
    void shutdownSend();
    // Stops both ways: a reader blocked on this connection comes back.
    void shutdownBoth();
    // A send that cannot go on for `limit` fails instead of blocking: a peer
    // that stops reading cannot hold the sender.
    Status limitSendTime(milliseconds limit);
    void close();
    bool isOpen() const { return fd_ >= 0; }
    // The peer's "a.b.c.d:port" or "[v6]:port", or "unknown peer".
    std::string peerText() const;

private:
    // Receives once into `pending_`: true when bytes came, false at the end,
    // an error once the deadline has passed (even while bytes keep coming).
    // No deadline: waits until something arrives.
    Result<bool> receiveSome(std::optional<Clock::time_point> deadline);
    Result<std::string> readLineUntil(std::optional<Clock::time_point> deadline);

    int fd_ = -1;
    std::string pending_;
};

class Listener {
public:
    Listener() = default;
    Listener(Listener&& other) noexcept;
    Listener& operator=(Listener&& other) noexcept;
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener();

    // Listens on ip:port, an IPv4 or IPv6 address; "::" takes clients of
    // both. Address reuse is on, so a restart finds the port free.
    static Result<Listener> listen(const std::string& ip, std::uint16_t port);
    // Waits at most `timeout` for a client; nullopt for "wait forever".
    Result<Connection> accept(std::optional<milliseconds> timeout);
    void close();

private:
    int fd_ = -1;
};

// The broadcast addresses of the IPv4 interfaces that are up, such as
// "192.168.1.255"; empty where there are none (a namespace with only loopback).
std::vector<std::string> interfaceBroadcasts();

// The addresses of the interfaces that are up, as a client would type them:
// IPv4 in dotted decimal, and with `ipv6` IPv6 in brackets ("[fd00::20]").
// Link-local IPv6 addresses, which need an interface named with them, are
// left out; loopback addresses come last.
std::vector<std::string> interfaceAddresses(bool ipv6);

// Sends one datagram to each of a set of addresses at once and then every
// `period`, from its own thread, until stopped. The thread sleeps on a
// condition variable between rounds, so stop() ends it at once.
class Announcer {
public:
    // Told about the first failed send to each address (later failures to the
    // same address would only repeat it). Runs on the announcer's thread.
    using FailureHandler = std::function<void(const std::string& ip, const Error& error)>;

    struct Options {
        std::string datagram;
        std::vector<std::string> ips;
        std::uint16_t port = 0;
        milliseconds period{1000};
        FailureHandler onFirstFailure;
    };

    Announcer() = default;
    Announcer(const Announcer&) = delete;
    Announcer& operator=(const Announcer&) = delete;
    ~Announcer();

    // Fails when already running or when the thread cannot be made.
    Status start(Options options);
    // Returns once the thread has ended; harmless when not running.
    void stop();
    // Completed rounds (every address tried once) since start.
    int rounds();

private:
    void run();

    Options options_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    int rounds_ = 0;
};

} // namespace kw::serverkit
