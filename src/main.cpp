// Knockwright: finds its server by broadcast (or is told where it is), joins
// it, and carries out the server's instructions until the stream ends.
#include "audio/decode/click_file.hpp"
#include "audio/decode/decoded_click.hpp"
#include "audio/devices/output_device.hpp"
#include "audio/output/audio_output.hpp"
#include "audio/output/player.hpp"
#include "console/command_line.hpp"
#include "console/display.hpp"
#include "console/relay.hpp"
#include "link/line_buffer.hpp"
#include "link/protocol.hpp"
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
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

using namespace kw;

constexpr std::string_view banner = "Quillmarch v1.0 Knockwright\n\n";
constexpr std::string_view fatalPrefix = "knockwright: fatal: ";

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

[[noreturn]] void fatalStop(std::string_view message, std::string_view step,
                            std::source_location where = std::source_location::current()) {
    if (openHandles.client != nullptr) {
        openHandles.client->close();
    }
    if (openHandles.pc != nullptr) {
        openHandles.pc->close();
    }
    std::string report(fatalPrefix);
    report += message;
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

// Waits for the server's discovery datagram on the finder port and returns
// the server's address; every failure is a fatal stop.
platform::Endpoint discoverServer(platform::UdpSocket& pc) {
    sayLine("Searching for server...");
    auto opened = platform::UdpSocket::bindAny(link::finderPort);
    if (!opened) {
        fatalStop("Finder port could not be opened!", "opening the finder port");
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

// Connects to the server given on the command line. A name may stand for
// several addresses (localhost for ::1 and 127.0.0.1, say): each is tried in
// the system's order, and each try says which address it is.
std::unique_ptr<platform::TcpConnection> connectDirectly(const console::ServerAddress& given,
                                                         platform::UdpSocket& pc) {
    auto resolved = platform::resolve(given.host, given.port);
    if (!resolved) {
        connectFailed(resolved.error(), pc);
    }
    Error lastFailure;
    for (const platform::Endpoint& candidate : *resolved) {
        say("Connecting to server at: " + candidate.text() + "\n");
        auto connected = platform::TcpConnection::connect(candidate);
        if (connected) {
            return std::move(*connected);
        }
        lastFailure = connected.error();
    }
    connectFailed(lastFailure, pc);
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
    auto commandLine = console::readCommandLine(argc, argv);
    if (const int* status = std::get_if<int>(&commandLine)) {
        platform::endProcess(*status);
    }
    const console::Options options = std::get<console::Options>(std::move(commandLine));
    const audio::Backend backend = options.audioBackend.empty()
                                       ? audio::Backend::automatic
                                       : audio::backendNamed(options.audioBackend).value();
    const std::chrono::milliseconds latency =
        options.latencyMs ? std::chrono::milliseconds(*options.latencyMs) : audio::defaultLatency;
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
    std::unique_ptr<platform::TcpConnection> connection;
    if (options.server) {
        connection = connectDirectly(*options.server, pc);
    } else {
        const platform::Endpoint server = discoverServer(pc);
        auto connected = platform::TcpConnection::connect(server);
        if (!connected) {
            connectFailed(connected.error(), pc);
        }
        connection = std::move(*connected);
    }
    platform::TcpConnection& client = *connection;
    openHandles.client = &client;

    link::LineBuffer lineBuffer = link::createLineBuffer();
    auto data = lineBuffer.readLine(client);
    if (!data) {
        fatalStop(data.error().message, "reading the welcome line");
    }
    if (*data != link::welcomeLine) {
        fatalStop("Handshake failed! Message: " + networkText(*data), "checking the welcome line");
    }
    (void)client.send(link::identificationLine);
    say("Connected to server!\n\n");

    // The click output. The driver never returns, so everything made here
    // lives until the process ends, with the threads that use it.
    auto fileBytes = audio::loadClickFile(options.clickFile);
    if (!fileBytes) {
        fatalStop("Click file could not be opened!", "reading the click file");
    }
    auto decodedMp3 = audio::decodeClick(*fileBytes);
    if (!decodedMp3) {
        fatalStop("creating the MP3 decoder: " + decodedMp3.error().message,
                  "decoding the click file");
    }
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
    audio::Player player((*output)->mixer(), **decodedMp3);

    // Each tick comes a latency early, so that its click is placed while
    // the output still has that long to mix it.
    metronome::TickMailbox ticks;
    auto metronomeTimer = metronome::MetronomeTimer::start(ticks, latency);
    if (!metronomeTimer) {
        fatalStop(metronomeTimer.error().message, "starting the metronome");
    }
    metronome::MetronomeTimer& metronome = **metronomeTimer;
    metronome::ClickWorker worker(ticks, metronome, player, latency,
                                  audio::countFrames(**decodedMp3));
    if (auto started = metronome::startClickWorker(worker); !started) {
        fatalStop(started.error().message, "starting the click worker");
    }

    // From here on the relay is the connection's only writer.
    if (auto relayed = console::startConsoleRelay(client); !relayed) {
        fatalStop(relayed.error().message, "starting the console relay");
    }

    for (;;) {
        data = lineBuffer.readLine(client);
        if (!data) {
            say("Stream interrupted, couldn't receive instruction! Error: " + data.error().message);
            break;
        }
        auto messageType = parseInteger(*data);
        if (!messageType) {
            sayLine("Illegal instruction! Error: " + messageType.error().message);
            break;
        }
        auto payload = lineBuffer.readLine(client);
        if (!payload) {
            sayLine("Stream interrupted, couldn't receive payload! Error: " +
                    payload.error().message);
            break;
        }
        switch (*messageType) {
        case link::tempoInstruction:
            metronome::applyTempo(metronome, *payload);
            break;
        case link::textInstruction:
            console::showText(*payload);
            break;
        default:
            break;
        }
    }

    if (auto closed = player.close(); !closed) {
        fatalStop("player.Close failed: " + closed.error().message, "closing the player");
    }
    client.close();
    pc.close();
    platform::endProcess(0);
}
