// Knockwright: finds its server by broadcast (or is told where it is), joins
// it, and carries out the server's instructions until the stream ends; with
// --rejoin it then finds the server again and carries on.
#include "audio/decode/click_file.hpp"
#include "audio/decode/decoded_click.hpp"
#include "audio/devices/output_device.hpp"
#include "audio/output/audio_output.hpp"
#include "audio/output/player.hpp"
#include "console/command_line.hpp"
#include "console/display.hpp"
#include "console/relay.hpp"
#include "link/line_buffer.hpp"
#include "link/outbox.hpp"
#include "link/protocol.hpp"
#include "link/welcome.hpp"
#include "metronome/click_worker.hpp"
#include "metronome/metronome_timer.hpp"
#include "metronome/tempo.hpp"
#include "platform/console.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"
#include "util/decimal.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace {

using namespace kw;

constexpr std::string_view banner = "Quillmarch v1.0 Knockwright\n\n";
constexpr std::string_view fatalPrefix = "knockwright: fatal: ";

// While rejoining: the pause between attempts, and how long one connect may
// wait for an answer, so that a server host that comes back is found within
// seconds rather than at the system's next try, up to a minute later.
constexpr std::chrono::seconds rejoinPause{2};
constexpr std::chrono::seconds rejoinConnectLimit{5};

// What a fatal stop must close, in this order: the connection, then the
// discovery socket.
struct OpenHandles {
    platform::TcpConnection* client = nullptr;
    platform::UdpSocket* pc = nullptr;
};

OpenHandles openHandles;

// Console output: each message in one write, at once; failures change nothing.
void say(std::string_view text) {
    (void)platform::writeStdout(text);
}
void sayLine(std::string_view text) {
    say(std::string(text) + "\n");
}

// Bytes from the network inside a fatal stop's message: shown inert on a
// terminal, so a stranger's datagram cannot drive it.
std::string networkText(std::string_view bytes) {
    return platform::stderrIsTerminal() ? console::renderForTerminal(bytes) : std::string(bytes);
}

// `details` follow the message, one a line: what went wrong in the system's
// words, and what the user can do about it.
[[noreturn]] void fatalStop(std::string_view message, std::string_view step,
                            const std::vector<std::string>& details = {},
                            std::source_location where = std::source_location::current()) {
    if (openHandles.client != nullptr) {
        openHandles.client->close();
    }
    if (openHandles.pc != nullptr) {
        openHandles.pc->close();
    }
    std::string report(fatalPrefix);
    report += message;
    for (const std::string& detail : details) {
        report += "\n    ";
        report += detail;
    }
    report += "\n    during: ";
    report += step;
    report += "\n    at: ";
    report += where.file_name();
    report += ":";
    report += std::to_string(where.line());
    report += "\n";
    (void)platform::writeStderr(report);
    platform::endProcess(2);
}

// Why the finder port could not be opened, in words a musician can act on.
std::string finderPortReason(const Error& error) {
    if (platform::isAddressInUse(error)) {
        return "UDP port " + std::to_string(link::finderPort) +
               " is in use, by another Knockwright on this host or by another program";
    }
    return error.message;
}

// Waits for the server's discovery datagram on the finder port and returns
// the server's address; every failure is a fatal stop.
platform::Endpoint discoverServer(platform::UdpSocket& pc) {
    sayLine("Searching for server...");
    auto opened = platform::UdpSocket::bindAny(link::finderPort);
    if (!opened) {
        std::vector<std::string> details = {"why: " + finderPortReason(opened.error())};
        if (platform::isAddressInUse(opened.error())) {
            details.emplace_back(
                "try: join the server by its address instead: knockwright --server HOST[:PORT]");
        }
        fatalStop("Finder port could not be opened!", "opening the finder port", details);
    }
    pc = std::move(*opened);
    openHandles.pc = &pc;

    std::array<char, link::datagramBufferSize> datagram{};
    auto received = pc.receiveFrom(datagram);
    if (!received) {
        fatalStop(received.error().message, "waiting for the discovery datagram");
    }
    const std::string_view header(datagram.data(), received->size);
    if (header != link::broadcastHeader) {
        fatalStop("Broadcast header is incorrect! Header was " + networkText(header),
                  "checking the discovery datagram");
    }
    const platform::Endpoint addr = received->sender;
    say("Server found at: " + addr.text() + "\n");
    pc.close();
    platform::Endpoint server = addr;
    server.port = link::serverPort;
    return server;
}

[[noreturn]] void connectFailed(const Error& error, platform::UdpSocket& pc) {
    sayLine("Couldn't connect to server! Error: " + error.message);
    pc.close();
    platform::endProcess(0);
}

// A connection made, and the address it was made to as messages name it.
struct Joined {
    std::shared_ptr<platform::TcpConnection> client;
    std::string address;
};

// Connects to the server given on the command line. A name may stand for
// several addresses (localhost for ::1 and 127.0.0.1, say): each is tried in
// the system's order, and each try says which address it is.
Joined connectDirectly(const console::ServerAddress& given, platform::UdpSocket& pc) {
    auto resolved = platform::resolve(given.host, given.port);
    if (!resolved) {
        connectFailed(resolved.error(), pc);
    }
    Error lastFailure;
    for (const platform::Endpoint& candidate : *resolved) {
        say("Connecting to server at: " + candidate.text() + "\n");
        auto connected = platform::TcpConnection::connect(candidate);
        if (connected) {
            return Joined{std::move(*connected), candidate.text()};
        }
        lastFailure = connected.error();
    }
    connectFailed(lastFailure, pc);
}

// The handshake on a new connection: the welcome line, within its time limit,
// then the identification line. A failure's message is the one the
// handshake's fatal stop shows.
Status handshake(link::LineBuffer& lineBuffer, platform::TcpConnection& client,
                 const std::string& address) {
    auto data = link::readWelcomeLine(lineBuffer, client);
    if (!data) {
        if (data.error().is(ErrorKind::timedOut)) {
            return fail(ErrorKind::timedOut,
                        "No welcome line from " + address + ": " + data.error().message);
        }
        return std::unexpected(data.error());
    }
    if (*data != link::welcomeLine) {
        return fail(ErrorKind::refused, "Handshake failed! Message: " + networkText(*data));
    }
    (void)client.send(link::identificationLine);
    return {};
}

// The first handshake of the run: a failure is a fatal stop.
void firstHandshake(link::LineBuffer& lineBuffer, platform::TcpConnection& client,
                    const std::string& address) {
    auto greeted = handshake(lineBuffer, client, address);
    if (greeted) {
        return;
    }
    const Error& error = greeted.error();
    if (error.is(ErrorKind::refused)) {
        fatalStop(error.message, "checking the welcome line");
    }
    if (error.is(ErrorKind::timedOut)) {
        fatalStop(error.message, "reading the welcome line",
                  {"try: check the address and the port; a Quillmarch server sends its "
                   "welcome line as soon as it accepts a client"});
    }
    fatalStop(error.message, "reading the welcome line");
}

// Says each thing once: a rejoin that fails the same way every few seconds
// for an hour says so once, not a thousand times.
class Narration {
public:
    void line(const std::string& text) {
        if (said_.insert(text).second) {
            sayLine(text);
        }
    }

private:
    std::set<std::string> said_;
};

// Waits on the finder port for the server's next announcement, as at the
// start, but a datagram that is not one is passed over: a stranger's datagram
// must not end a rehearsal.
Result<platform::Endpoint> hearAnnouncement(platform::UdpSocket& pc, Narration& narration) {
    narration.line("Searching for server...");
    if (!pc.isOpen()) {
        auto opened = platform::UdpSocket::bindAny(link::finderPort);
        if (!opened) {
            return fail("Finder port could not be opened! " + finderPortReason(opened.error()));
        }
        pc = std::move(*opened);
    }
    std::array<char, link::datagramBufferSize> datagram{};
    for (;;) {
        auto received = pc.receiveFrom(datagram);
        if (!received) {
            pc.close();
            return std::unexpected(received.error());
        }
        if (std::string_view(datagram.data(), received->size) != link::broadcastHeader) {
            // By address alone: a sender's port changes from datagram to
            // datagram, and one line per sender is enough.
            narration.line("Passed over a datagram from " + received->sender.addressText() +
                           " that is not a server's announcement");
            continue;
        }
        narration.line("Server found at: " + received->sender.text());
        pc.close();
        platform::Endpoint server = received->sender;
        server.port = link::serverPort;
        return server;
    }
}

// Finds the server again after the stream has ended, by the address given or
// by its next announcement, joins it and returns the connection, with
// `lineBuffer` new for it. Every failure is retried after a pause, for as
// long as it takes: only Ctrl+C ends the wait.
std::shared_ptr<platform::TcpConnection>
rejoin(const console::Options& options, platform::UdpSocket& pc, link::LineBuffer& lineBuffer) {
    Narration narration;
    for (;; std::this_thread::sleep_for(rejoinPause)) {
        std::vector<platform::Endpoint> candidates;
        if (options.server) {
            auto resolved = platform::resolve(options.server->host, options.server->port);
            if (!resolved) {
                narration.line("Couldn't connect to server! Error: " + resolved.error().message);
                continue;
            }
            candidates = std::move(*resolved);
        } else {
            auto heard = hearAnnouncement(pc, narration);
            if (!heard) {
                narration.line(heard.error().message);
                continue;
            }
            candidates = {*heard};
        }
        for (const platform::Endpoint& candidate : candidates) {
            if (options.server) {
                narration.line("Connecting to server at: " + candidate.text());
            }
            auto connected = platform::TcpConnection::connect(candidate, rejoinConnectLimit);
            if (!connected) {
                narration.line("Couldn't connect to server! Error: " + connected.error().message);
                continue;
            }
            std::shared_ptr<platform::TcpConnection> client = std::move(*connected);
            lineBuffer = link::createLineBuffer();
            if (auto greeted = handshake(lineBuffer, *client, candidate.text()); !greeted) {
                narration.line("Couldn't join the server at " + candidate.text() + ": " +
                               greeted.error().message);
                client->close();
                continue;
            }
            say("Connected to server!\n\n");
            return client;
        }
    }
}

enum class LoopEnd {
    lost,    // the stream ended or a receive failed
    refused, // the server sent what is no instruction
};

// The connection as the instruction loop reads it, noting when bytes last
// came: a server that hangs sends nothing, and what the outbox sent it since
// may be unread.
class HeardSource final : public platform::ByteSource {
public:
    HeardSource(platform::ByteSource& source, link::Outbox::Clock::time_point& heardAt)
        : source_(source), heardAt_(heardAt) {}

    Result<std::size_t> receive(std::span<char> buffer) override {
        auto received = source_.receive(buffer);
        if (received) {
            heardAt_ = source_.arrivedAt().value_or(link::Outbox::Clock::now());
        }
        return received;
    }
    std::optional<std::chrono::steady_clock::time_point> arrivedAt() const override {
        return source_.arrivedAt();
    }

private:
    platform::ByteSource& source_;
    link::Outbox::Clock::time_point& heardAt_;
};

// Carries out instructions until the stream ends or an instruction line is not
// a number, and says which with the loop's message; `loss` learns how the
// stream ended and when the server last sent something.
LoopEnd runInstructions(link::LineBuffer& lineBuffer, platform::TcpConnection& connection,
                        metronome::MetronomeTimer& metronome, bool rejoining,
                        link::Outbox::Loss& loss) {
    HeardSource client(connection, loss.lastReceived);
    // A receive failure is a lost server; a line the reader refuses (too long)
    // is a server that talks nonsense, which joining again would not mend.
    const auto ending = [&loss](const Error& error) {
        loss.ending = error.kind;
        return error.is(ErrorKind::endOfStream) || error.is(ErrorKind::system) ? LoopEnd::lost
                                                                               : LoopEnd::refused;
    };
    for (;;) {
        auto data = lineBuffer.readLine(client);
        if (!data) {
            // This message has no line end of its own; a run that goes on
            // after it needs one.
            say("Stream interrupted, couldn't receive instruction! Error: " + data.error().message +
                (rejoining ? "\n" : ""));
            return ending(data.error());
        }
        auto messageType = parseInteger(*data);
        if (!messageType) {
            sayLine("Illegal instruction! Error: " + messageType.error().message);
            return LoopEnd::refused;
        }
        auto payload = lineBuffer.readLine(client);
        if (!payload) {
            sayLine("Stream interrupted, couldn't receive payload! Error: " +
                    payload.error().message);
            return ending(payload.error());
        }
        switch (*messageType) {
        case link::tempoInstruction:
            metronome::applyTempo(metronome, *payload, lineBuffer.arrivedAt());
            break;
        case link::textInstruction:
            console::showText(*payload);
            break;
        default:
            break;
        }
    }
}

// --list-devices: a device a line, its backend, a tab and its name, so that a
// script can read them; a line that says so when there is none.
[[noreturn]] void listDevices(audio::Backend backend) {
    auto devices = audio::listOutputDevices(backend);
    if (!devices) {
        (void)platform::writeStderr(
            "knockwright: cannot list the audio output devices: " + devices.error().message + "\n");
        platform::endProcess(2);
    }
    if (devices->empty()) {
        say("No audio output device found.\n");
        platform::endProcess(0);
    }
    std::string names;
    for (const audio::DeviceName& device : *devices) {
        names += std::string(audio::backendName(device.backend)) + "\t" + device.name + "\n";
    }
    say(names);
    platform::endProcess(0);
}

// A device named on the command line must be there before anything starts: a
// typo would otherwise show only as clicks in the wrong place.
void checkDeviceIsThere(const std::string& deviceName, audio::Backend backend) {
    auto devices = audio::listOutputDevices(backend);
    if (!devices) {
        (void)platform::writeStderr("knockwright: cannot look for the audio output device " +
                                    quoteBytes(deviceName) + ": " + devices.error().message +
                                    "; see --list-devices\n");
        platform::endProcess(2);
    }
    for (const audio::DeviceName& device : *devices) {
        if (device.name == deviceName) {
            return;
        }
    }
    (void)platform::writeStderr("knockwright: no audio output device named " +
                                quoteBytes(deviceName) +
                                "; --list-devices shows the names there are\n");
    platform::endProcess(2);
}

// Whole milliseconds, rounded up.
std::int64_t ceilMs(std::chrono::nanoseconds duration) {
    return (duration.count() + 999'999) / 1'000'000;
}

// What the audio output has to say, on standard error: it is the program's
// own voice, not a library's, and a silent client must not look like one that
// plays.
void tellAboutOutput(const audio::OutputNotice& notice, std::chrono::milliseconds latency) {
    std::string line = "knockwright: ";
    switch (notice.kind) {
    case audio::OutputNotice::Kind::noDevice:
        line += "no audio output found; the clicks are silent until one appears";
        break;
    case audio::OutputNotice::Kind::deviceFound:
        line += "audio output found; the clicks are heard again";
        break;
    case audio::OutputNotice::Kind::deviceLost:
        line += "audio output lost; the clicks are silent until it is back";
        break;
    case audio::OutputNotice::Kind::tooSlow: {
        // Rounded up to the next 10 ms, with room for the delay to wander.
        const std::int64_t needed = ceilMs(notice.reach);
        const std::int64_t enough = (needed + 20 + 9) / 10 * 10;
        line += "this audio output needs " + std::to_string(needed) +
                " ms from mixing a click to hearing it, more than the latency of " +
                std::to_string(latency.count()) +
                " ms, so clicks may come late; give every client of the band --latency " +
                std::to_string(enough);
        break;
    }
    }
    (void)platform::writeStderr(line + "\n");
}

} // namespace

int main(int argc, char** argv) {
    // First, so that even --help into a closed pipe ends with a status of our
    // own rather than by a signal.
    platform::prepareProcess();
    auto commandLine = console::readCommandLine(argc, argv, audio::backendNames());
    if (const int* status = std::get_if<int>(&commandLine)) {
        platform::endProcess(*status);
    }
    const console::Options options = std::get<console::Options>(std::move(commandLine));
    const audio::Backend backend = options.audioBackend.empty()
                                       ? audio::Backend::automatic
                                       : audio::backendNamed(options.audioBackend).value();
    const std::chrono::milliseconds latency =
        options.latencyMs ? std::chrono::milliseconds(*options.latencyMs) : defaultLatency;
    if (options.listDevices) {
        listDevices(backend);
    }
    if (!options.deviceName.empty() && backend != audio::Backend::none) {
        checkDeviceIsThere(options.deviceName, backend);
    }

    say(banner);
    if (auto started = platform::initNetwork(); !started) {
        fatalStop(started.error().message, "starting the network");
    }

    // With a server given by hand the finder port is never opened, so several
    // clients can run on one host; `pc` then stays closed.
    platform::UdpSocket pc;
    Joined joined;
    if (options.server) {
        joined = connectDirectly(*options.server, pc);
    } else {
        const platform::Endpoint server = discoverServer(pc);
        auto connected = platform::TcpConnection::connect(server);
        if (!connected) {
            connectFailed(connected.error(), pc);
        }
        joined = Joined{std::move(*connected), server.text()};
    }
    std::shared_ptr<platform::TcpConnection> connection = std::move(joined.client);
    openHandles.client = connection.get();

    link::LineBuffer lineBuffer = link::createLineBuffer();
    firstHandshake(lineBuffer, *connection, joined.address);
    say("Connected to server!\n\n");

    // The click output. The driver never returns, so everything made here
    // lives until the process ends, with the threads that use it.
    const std::string clickHint =
        options.clickFile == console::Options{}.clickFile
            ? "try: put kick.mp3 in the working directory, or name the click file with --click "
              "FILE"
            : "try: name another click file with --click FILE";
    auto fileBytes = audio::loadClickFile(options.clickFile);
    if (!fileBytes) {
        fatalStop("Click file could not be opened!", "reading the click file",
                  {"why: " + fileBytes.error().message, clickHint});
    }
    // Two decoders over the one copy of the file: two players take turns, so
    // that each click is placed while the one before still plays.
    const auto decode = [&] {
        auto decoded = audio::decodeClick(*fileBytes);
        if (!decoded) {
            fatalStop("creating the MP3 decoder: " + decoded.error().message,
                      "decoding the click file", {"file: " + options.clickFile, clickHint});
        }
        return std::move(*decoded);
    };
    const std::unique_ptr<audio::PcmSource> decodedMp3 = decode();
    const std::unique_ptr<audio::PcmSource> decodedAgain = decode();
    auto output = audio::AudioOutput::open(
        audio::OutputChoice{.backend = backend,
                            .deviceName = options.deviceName,
                            .volumePercent = options.volumePercent,
                            .latency = latency,
                            .notify = [latency](const audio::OutputNotice& notice) {
                                tellAboutOutput(notice, latency);
                            }});
    if (!output) {
        fatalStop("opening the audio output: " + output.error().message,
                  "opening the audio output");
    }
    (*output)->waitReady();
    audio::Player player((*output)->mixer(), *decodedMp3);
    audio::Player partner((*output)->mixer(), *decodedAgain);

    // Each tick carries the moment its click is heard, a latency after its
    // beat, and comes that much early, so that its click is placed while the
    // output still has that long to mix it.
    metronome::TickMailbox ticks;
    auto metronomeTimer = metronome::MetronomeTimer::start(ticks, latency);
    if (!metronomeTimer) {
        fatalStop(metronomeTimer.error().message, "starting the metronome");
    }
    metronome::MetronomeTimer& metronome = **metronomeTimer;
    audio::AudioOutput& audioOutput = **output;
    metronome::ClickWorker worker(ticks, metronome, player, &partner,
                                  {.clickFrames = audio::countFrames(*decodedMp3),
                                   .reach = [&audioOutput] { return audioOutput.reach(); }});
    if (auto started = metronome::startClickWorker(worker); !started) {
        fatalStop(started.error().message, "starting the click worker");
    }

    // From here on the relay is the connection's only writer. A client that
    // rejoins has it write to the outbox instead, which holds what is typed
    // while the server is away; it lives, like the relay, until the end.
    std::unique_ptr<link::Outbox> outbox;
    platform::ByteSink* relayTarget = connection.get();
    if (options.rejoin) {
        outbox = std::make_unique<link::Outbox>([](const std::string& notice) { sayLine(notice); });
        outbox->attach(connection, connection->sentBytes());
        relayTarget = outbox.get();
    }
    if (auto relayed = console::startConsoleRelay(*relayTarget); !relayed) {
        fatalStop(relayed.error().message, "starting the console relay");
    }

    link::Outbox::Loss loss;
    while (runInstructions(lineBuffer, *connection, metronome, options.rejoin, loss) ==
               LoopEnd::lost &&
           options.rejoin) {
        metronome.stop();
        // Asked before the close, which would forget what the server
        // acknowledged; and the outbox told before the notice, so that every
        // line typed after it is held.
        loss.acknowledged = connection->acknowledgedBytes();
        outbox->detach(loss);
        sayLine("The clicks stop until the server is back. Rejoining; Ctrl+C ends the client.");
        connection->close();
        openHandles.client = nullptr;
        connection = rejoin(options, pc, lineBuffer);
        openHandles.client = connection.get();
        outbox->attach(connection, connection->sentBytes());
    }

    for (audio::Player* each : {&player, &partner}) {
        if (auto closed = each->close(); !closed) {
            fatalStop("player.Close failed: " + closed.error().message, "closing the player");
        }
    }
    connection->close();
    pc.close();
    platform::endProcess(0);
}
