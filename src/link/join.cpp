#include "link/join.hpp"

#include "link/protocol.hpp"
#include "link/welcome.hpp"

#include <array>
#include <thread>
#include <utility>

namespace kw::link {

namespace {

std::unexpected<JoinFailure> failed(JoinStep step, Error error, std::string datagram = {}) {
    return std::unexpected(JoinFailure{step, std::move(error), std::move(datagram)});
}

} // namespace

std::string finderPortReason(const Error& error) {
    if (platform::isAddressInUse(error)) {
        return "UDP port " + std::to_string(finderPort) +
               " is in use, by another Knockwright on this host or by another program";
    }
    return error.message;
}

Joiner::Joiner(std::optional<ServerAddress> server, JoinVoice voice)
    : server_(std::move(server)), voice_(std::move(voice)) {}

void Joiner::say(Mode mode, const std::string& line) {
    if (mode == Mode::first || said_.insert(line).second) {
        voice_.say(line);
    }
}

Joining<Joined> Joiner::joinFirst(LineBuffer& lineBuffer) {
    return tryJoin(Mode::first, lineBuffer);
}

Joined Joiner::joinAgain(LineBuffer& lineBuffer) {
    said_.clear();
    for (;; std::this_thread::sleep_for(pause)) {
        auto joined = tryJoin(Mode::again, lineBuffer);
        if (joined) {
            return std::move(*joined);
        }
    }
}

// One try: the server's addresses, then each in turn until one is joined.
// Joining again, each failure is said once and the next address is tried;
// the first time, the first failure is the answer.
Joining<Joined> Joiner::tryJoin(Mode mode, LineBuffer& lineBuffer) {
    auto candidates = findServer(mode);
    if (!candidates) {
        return std::unexpected(candidates.error());
    }
    std::optional<JoinFailure> last;
    for (const platform::Endpoint& candidate : *candidates) {
        if (server_) {
            say(mode, "Connecting to server at: " + candidate.text());
        }
        auto connected = mode == Mode::first
                             ? platform::TcpConnection::connect(candidate)
                             : platform::TcpConnection::connect(candidate, connectLimit);
        if (!connected) {
            if (mode == Mode::again) {
                say(mode, "Couldn't connect to server! Error: " + connected.error().message);
            }
            last = JoinFailure{JoinStep::connecting, connected.error(), {}};
            continue;
        }
        std::shared_ptr<platform::TcpConnection> client = std::move(*connected);
        lineBuffer = createLineBuffer();
        if (auto greeted = handshake(lineBuffer, *client, candidate.text()); !greeted) {
            if (mode == Mode::first) {
                // The first time, a server that does not greet ends the run:
                // the connection stays open for the stop to close.
                return failed(JoinStep::greeting, greeted.error());
            }
            say(mode,
                "Couldn't join the server at " + candidate.text() + ": " + greeted.error().message);
            client->close();
            continue;
        }
        return Joined{std::move(client), candidate.text()};
    }
    if (!last) {
        return failed(JoinStep::connecting, fail("no address to connect to").error());
    }
    return std::unexpected(*last);
}

Joining<std::vector<platform::Endpoint>> Joiner::findServer(Mode mode) {
    if (server_) {
        auto resolved = platform::resolve(server_->host, server_->port);
        if (!resolved) {
            if (mode == Mode::again) {
                say(mode, "Couldn't connect to server! Error: " + resolved.error().message);
            }
            return failed(JoinStep::resolving, resolved.error());
        }
        return std::move(*resolved);
    }
    auto heard = hearAnnouncement(mode);
    if (!heard) {
        return std::unexpected(heard.error());
    }
    return std::vector<platform::Endpoint>{*heard};
}

// Waits on the finder port for the server's announcement. The first time the
// first datagram decides; joining again, a datagram that is not an
// announcement is passed over, one line per sender: a stranger's datagram
// must not end a rehearsal.
Joining<platform::Endpoint> Joiner::hearAnnouncement(Mode mode) {
    say(mode, "Searching for server...");
    if (!pc_.isOpen()) {
        auto opened = platform::UdpSocket::bindAny(link::finderPort);
        if (!opened) {
            if (mode == Mode::again) {
                say(mode, "Finder port could not be opened! " + finderPortReason(opened.error()));
            }
            return failed(JoinStep::openingFinderPort, opened.error());
        }
        pc_ = std::move(*opened);
    }
    std::array<char, datagramBufferSize> datagram{};
    for (;;) {
        auto received = pc_.receiveFrom(datagram);
        if (!received) {
            if (mode == Mode::again) {
                pc_.close();
                say(mode, received.error().message);
            }
            return failed(JoinStep::hearing, received.error());
        }
        const std::string_view bytes(datagram.data(), received->size);
        if (bytes != broadcastHeader) {
            if (mode == Mode::first) {
                return failed(JoinStep::checkingDatagram,
                              fail(ErrorKind::refused, "not the server's announcement").error(),
                              std::string(bytes));
            }
            // By address alone: a sender's port changes from datagram to
            // datagram, and one line per sender is enough.
            say(mode, "Passed over a datagram from " + received->sender.addressText() +
                          " that is not a server's announcement");
            continue;
        }
        say(mode, "Server found at: " + received->sender.text());
        pc_.close();
        platform::Endpoint server = received->sender;
        server.port = serverPort;
        return server;
    }
}

// The welcome line, within its time limit, then the identification line. A
// failure's message is the one the handshake's fatal stop shows.
Status Joiner::handshake(LineBuffer& lineBuffer, platform::TcpConnection& client,
                         const std::string& address) {
    auto data = readWelcomeLine(lineBuffer, client);
    if (!data) {
        if (data.error().is(ErrorKind::timedOut)) {
            return fail(ErrorKind::timedOut,
                        "No welcome line from " + address + ": " + data.error().message);
        }
        return std::unexpected(data.error());
    }
    if (*data != welcomeLine) {
        return fail(ErrorKind::refused, "Handshake failed! Message: " + voice_.shown(*data));
    }
    (void)client.send(identificationLine);
    return {};
}

} // namespace kw::link
