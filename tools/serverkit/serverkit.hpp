// The server side of the wire protocol, for the demo server and the tests:
// announcing on the finder port, accepting the client, exchanging lines.
#pragma once

#include "util/error.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
    // Everything until the peer closes, waiting at most `timeout` in all.
    Result<std::string> readToEnd(milliseconds timeout);
    // Whatever arrives within `timeout` (possibly nothing), without waiting
    // for the end.
    std::string readFor(milliseconds timeout);
    // Stops sending; the peer sees the end of the stream.
    void shutdownSend();
    void close();
    bool isOpen() const { return fd_ >= 0; }

private:
    // Receives once into `pending_`; false at the end, on an error or timeout.
    Result<bool> receiveSome(Clock::time_point deadline);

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

    // Listens on ip:port (address reuse on, so a restart finds the port free).
    static Result<Listener> listen(const std::string& ip, std::uint16_t port);
    // Waits at most `timeout` for a client; nullopt for "wait forever".
    Result<Connection> accept(std::optional<milliseconds> timeout);
    void close();

private:
    int fd_ = -1;
};

} // namespace kw::serverkit
