// Joining the server: finding it (by the address given, or by its
// announcement on the finder port), connecting, and the handshake. The first
// join of a run stops at the first failure, which the driver turns into its
// fatal stop or its orderly end; a join after the stream was lost (--rejoin)
// passes a stranger's datagram over and tries again until it has joined.
#pragma once

#include "link/line_buffer.hpp"
#include "platform/net.hpp"
#include "util/error.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kw::link {

// A server given by hand: a name, an IPv4 address or an IPv6 address
// (without brackets), and a port.
struct ServerAddress {
    std::string host;
    std::uint16_t port = 0;
};

// The step of joining a failure came from; the driver names it.
enum class JoinStep {
    openingFinderPort, // binding the finder port
    hearing,           // receiving on the finder port
    checkingDatagram,  // the first datagram is no announcement
    resolving,         // the name given has no address
    connecting,        // no address answered
    greeting,          // the welcome line did not come, or was not it
};

struct JoinFailure {
    JoinStep step;
    Error error;
    std::string datagram; // for checkingDatagram: the bytes received
};

template <class T> using Joining = std::expected<T, JoinFailure>;

// A joined server: the connection and its address as messages name it.
struct Joined {
    std::shared_ptr<platform::TcpConnection> client;
    std::string address;
};

// What joining says as it goes, in the driver's words: each line is printed
// at once, on standard output. `shown` makes bytes from the network inert
// where they are shown.
struct JoinVoice {
    std::function<void(const std::string& line)> say;
    std::function<std::string(std::string_view bytes)> shown;
};

class Joiner {
public:
    // While joining again: the pause between tries, and how long one connect
    // may wait for an answer, so that a server host that comes back is found
    // within seconds rather than at the system's next try, a minute later.
    static constexpr std::chrono::seconds pause{2};
    static constexpr std::chrono::seconds connectLimit{5};

    // `server`: the address given, or nothing to find it by its announcement.
    Joiner(std::optional<ServerAddress> server, JoinVoice voice);

    // The first join of the run, every step said as it happens; the first
    // failure ends it. The finder port, if it was opened, is closed again
    // once the announcement came; `finderPort()` is it until then.
    Joining<Joined> joinFirst(LineBuffer& lineBuffer);
    // Joins again after the stream was lost, trying until it has: each thing
    // is said once however often it recurs, a datagram that is not an
    // announcement is passed over, and only Ctrl+C ends the wait.
    Joined joinAgain(LineBuffer& lineBuffer);

    // The finder port while it is open, for a fatal stop to close it.
    platform::UdpSocket& finderPort() { return pc_; }

private:
    enum class Mode { first, again };

    Joining<Joined> tryJoin(Mode mode, LineBuffer& lineBuffer);
    Joining<std::vector<platform::Endpoint>> findServer(Mode mode);
    Joining<platform::Endpoint> hearAnnouncement(Mode mode);
    Status handshake(LineBuffer& lineBuffer, platform::TcpConnection& client,
                     const std::string& address);
    // Said at once; when joining again, only the first time.
    void say(Mode mode, const std::string& line);

    const std::optional<ServerAddress> server_;
    JoinVoice voice_;
    platform::UdpSocket pc_;
    std::set<std::string> said_;
};

// Why the finder port could not be opened, in words a musician can act on.
std::string finderPortReason(const Error& error);

} // namespace kw::link
