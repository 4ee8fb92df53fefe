// Knockwright: finds its server by broadcast (or is told where it is), joins
// it, and carries out the server's instructions until the stream ends; with
// --rejoin it then finds the server again and carries on.
#include "audio/decode/click_file.hpp"
#include "audio/decode/decoded_click.hpp"
#include "audio/devices/output_device.hpp"
#include "audio/output/audio_output.hpp"
#include "audio/output/player.hpp"
#include "band/band_link.hpp"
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
#include "util/steady_time.hpp"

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

// The way to the speakers the options name; the name is one the sound
// output's own table gave the command line.
audio::Backend backendOf(const console::Options& options) {
    return options.audioBackend.empty() ? audio::Backend::automatic
                                        : audio::backendNamed(options.audioBackend).value();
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

// What joining says, in the driver's voice: each line at once, and bytes
// from the network as a fatal stop shows them.
link::JoinVoice joinVoice() {
    return link::JoinVoice{.say = [](const std::string& line) { sayLine(line); },
                           .shown = networkText};
}

// The first join of the run: a server that cannot be found or does not greet
// is a fatal stop; one that cannot be reached ends the run in order.
link::Joined joinFirst(link::Joiner& joiner, link::LineBuffer& lineBuffer) {
    openHandles.pc = &joiner.finderPort();
    auto joined = joiner.joinFirst(lineBuffer);
    if (joined) {
        return std::move(*joined);
    }
    const Error& error = joined.error().error;
    switch (joined.error().step) {
    case link::JoinStep::openingFinderPort: {
        std::vector<std::string> details = {"why: " + link::finderPortReason(error)};
        if (platform::isAddressInUse(error)) {
            details.emplace_back(
                "try: join the server by its address instead: knockwright --server HOST[:PORT]");
        }
        fatalStop("Finder port could not be opened!", "opening the finder port", details);
    }
    case link::JoinStep::hearing:
        fatalStop(error.message, "waiting for the discovery datagram");
    case link::JoinStep::checkingDatagram:
        fatalStop("Broadcast header is incorrect! Header was " +
                      networkText(joined.error().datagram),
                  "checking the discovery datagram");
    case link::JoinStep::resolving:
    case link::JoinStep::connecting:
        sayLine("Couldn't connect to server! Error: " + error.message);
        joiner.finderPort().close();
        platform::endProcess(0);
    case link::JoinStep::greeting:
        break;
    }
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

// The band: the other clients of the server on the LAN, who agree on each
// beat. Nothing when the client clicks alone (--solo) or the LAN has no way
// for them (no multicast route): it then clicks as it would alone.
std::unique_ptr<band::BandLink> joinBand(const console::Options& options,
                                         const std::string& serverAddress) {
    if (options.solo) {
        return nullptr;
    }
    auto started = band::BandLink::start(
        band::BandLinkOptions{.serverAddress = serverAddress, .notice = [](std::string_view line) {
                                  (void)platform::writeStderr(std::string(line) + "\n");
                              }});
    return started ? std::move(*started) : nullptr;
}

// A tempo instruction: the metronome's grid counted from when it came, and
// where there is a band, moved to the beat the band agrees on.
void followTempo(metronome::MetronomeTimer& metronome, std::string_view payload,
                 std::optional<metronome::Clock::time_point> arrivedAt, band::BandLink* band) {
    const auto command = metronome::readTempo(payload);
    if (!command) {
        return;
    }
    const metronome::Clock::time_point receipt = arrivedAt.value_or(metronome::Clock::now());
    if (std::holds_alternative<metronome::StopClicks>(*command)) {
        if (band != nullptr) {
            (void)band->receivedInstruction(band::off, toNanos(receipt));
        }
        metronome.stop();
        return;
    }
    metronome::MetronomeTimer::GridOrigin grid;
    if (band != nullptr) {
        const auto bpm = static_cast<band::Tempo>(parseInteger(payload).value());
        const band::InstructionId id = band->receivedInstruction(bpm, toNanos(receipt));
        grid =
            [band,
             id](metronome::Clock::time_point beat) -> std::optional<metronome::Clock::time_point> {
            const auto answer =
                band->gridOrigin(id, toNanos(metronome::Clock::now()), toNanos(beat));
            if (!answer) {
                return std::nullopt;
            }
            return fromNanos(answer->origin);
        };
    }
    metronome.reset(std::get<std::chrono::milliseconds>(*command), receipt, std::move(grid));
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
                        metronome::MetronomeTimer& metronome, band::BandLink* band, bool rejoining,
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
            followTempo(metronome, *payload, lineBuffer.arrivedAt(), band);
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

// The options, or the end of the run: --help, --version, a usage error and
// --list-devices answer before anything else, and so does a device named on
// the command line that is not there.
console::Options readOptions(int argc, char** argv) {
    auto commandLine = console::readCommandLine(argc, argv, audio::backendNames());
    if (const int* status = std::get_if<int>(&commandLine)) {
        platform::endProcess(*status);
    }
    console::Options options = std::get<console::Options>(std::move(commandLine));
    const audio::Backend backend = backendOf(options);
    if (options.listDevices) {
        listDevices(backend);
    }
    if (!options.deviceName.empty() && backend != audio::Backend::none) {
        checkDeviceIsThere(options.deviceName, backend);
    }
    return options;
}

// The click output: the click decoded twice (two players take turns, so
// that each click is placed while the one before still plays), the audio
// output, the metronome timer and the click worker. The driver never
// returns, so all of it lives until the process ends, with its threads.
class ClickOutput {
public:
    ClickOutput(const console::Options& options, std::chrono::milliseconds latency) {
        const std::string clickHint =
            options.clickFile == console::Options{}.clickFile
                ? "try: put kick.mp3 in the working directory, or name the click file with "
                  "--click FILE"
                : "try: name another click file with --click FILE";
        auto fileBytes = audio::loadClickFile(options.clickFile);
        if (!fileBytes) {
            fatalStop("Click file could not be opened!", "reading the click file",
                      {"why: " + fileBytes.error().message, clickHint});
        }
        fileBytes_ = std::move(*fileBytes);
        for (auto& decoded : decoded_) {
            auto made = audio::decodeClick(fileBytes_);
            if (!made) {
                fatalStop("creating the MP3 decoder: " + made.error().message,
                          "decoding the click file", {"file: " + options.clickFile, clickHint});
            }
            decoded = std::move(*made);
        }
        auto output = audio::AudioOutput::open(
            audio::OutputChoice{.backend = backendOf(options),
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
        output_ = std::move(*output);
        output_->waitReady();
        player_ = std::make_unique<audio::Player>(output_->mixer(), *decoded_[0]);
        partner_ = std::make_unique<audio::Player>(output_->mixer(), *decoded_[1]);

        // Each tick carries the moment its click is heard, a latency after
        // its beat, and comes that much early, so that its click is placed
        // while the output still has that long to mix it.
        auto timer = metronome::MetronomeTimer::start(ticks_, latency);
        if (!timer) {
            fatalStop(timer.error().message, "starting the metronome");
        }
        timer_ = std::move(*timer);
        worker_ = std::make_unique<metronome::ClickWorker>(
            ticks_, *timer_, *player_, partner_.get(),
            metronome::ClickWorker::Options{
                .clickFrames = audio::countFrames(*decoded_[0]),
                .reach = [output = output_.get()] { return output->reach(); }});
        if (auto started = metronome::startClickWorker(*worker_); !started) {
            fatalStop(started.error().message, "starting the click worker");
        }
    }

    metronome::MetronomeTimer& timer() { return *timer_; }

    // At the end of the run: a player that met a damaged click says so.
    void close() {
        for (audio::Player* player : {player_.get(), partner_.get()}) {
            if (auto closed = player->close(); !closed) {
                fatalStop("player.Close failed: " + closed.error().message, "closing the player");
            }
        }
    }

private:
    std::vector<std::byte> fileBytes_;
    std::array<std::unique_ptr<audio::PcmSource>, 2> decoded_;
    std::unique_ptr<audio::AudioOutput> output_;
    std::unique_ptr<audio::Player> player_;
    std::unique_ptr<audio::Player> partner_;
    metronome::TickMailbox ticks_;
    std::unique_ptr<metronome::MetronomeTimer> timer_;
    std::unique_ptr<metronome::ClickWorker> worker_;
};

// From here on the relay is the connection's only writer. A client that
// rejoins has it write to the outbox instead, which holds what is typed while
// the server is away; it lives, like the relay, until the end.
std::unique_ptr<link::Outbox>
startRelay(bool rejoin, const std::shared_ptr<platform::TcpConnection>& connection) {
    std::unique_ptr<link::Outbox> outbox;
    platform::ByteSink* relayTarget = connection.get();
    if (rejoin) {
        outbox = std::make_unique<link::Outbox>([](const std::string& notice) { sayLine(notice); });
        outbox->attach(connection, connection->sentBytes());
        relayTarget = outbox.get();
    }
    if (auto relayed = console::startConsoleRelay(*relayTarget); !relayed) {
        fatalStop(relayed.error().message, "starting the console relay");
    }
    return outbox;
}

// Instructions until the stream ends; with --rejoin, the server found and
// joined again each time it is lost, until it says what is no instruction.
// Returns the connection of the last server.
//
// The band of each server joined lives in `band`, which the driver keeps
// until the process ends: the timer may ask it for the grid at any moment.
std::shared_ptr<platform::TcpConnection>
runInstructionsUntilTheEnd(const console::Options& options, link::Joiner& joiner,
                           link::LineBuffer& lineBuffer, link::Joined joined,
                           metronome::MetronomeTimer& metronome, link::Outbox* outbox,
                           std::unique_ptr<band::BandLink>& band) {
    std::shared_ptr<platform::TcpConnection> connection = std::move(joined.client);
    band = joinBand(options, joined.address);
    link::Outbox::Loss loss;
    while (runInstructions(lineBuffer, *connection, metronome, band.get(), options.rejoin, loss) ==
               LoopEnd::lost &&
           outbox != nullptr) {
        // The timer lets go of the band's grid before the band goes.
        metronome.stop();
        band.reset();
        // Asked before the close, which would forget what the server
        // acknowledged; and the outbox told before the notice, so that every
        // line typed after it is held.
        loss.acknowledged = connection->acknowledgedBytes();
        outbox->detach(loss);
        sayLine("The clicks stop until the server is back. Rejoining; Ctrl+C ends the client.");
        connection->close();
        openHandles.client = nullptr;
        joined = joiner.joinAgain(lineBuffer);
        connection = std::move(joined.client);
        say("Connected to server!\n\n");
        openHandles.client = connection.get();
        outbox->attach(connection, connection->sentBytes());
        band = joinBand(options, joined.address);
    }
    return connection;
}

} // namespace

int main(int argc, char** argv) {
    // First, so that even --help into a closed pipe ends with a status of our
    // own rather than by a signal.
    platform::prepareProcess();
    const console::Options options = readOptions(argc, argv);
    const std::chrono::milliseconds latency =
        options.latencyMs ? std::chrono::milliseconds(*options.latencyMs) : defaultLatency;

    say(banner);
    if (auto started = platform::initNetwork(); !started) {
        fatalStop(started.error().message, "starting the network");
    }
    // With a server given by hand the finder port is never opened, so several
    // clients can run on one host.
    link::Joiner joiner(options.server, joinVoice());
    link::LineBuffer lineBuffer = link::createLineBuffer();
    link::Joined joined = joinFirst(joiner, lineBuffer);
    openHandles.client = joined.client.get();
    say("Connected to server!\n\n");

    ClickOutput clicks(options, latency);
    const std::unique_ptr<link::Outbox> outbox = startRelay(options.rejoin, joined.client);
    std::unique_ptr<band::BandLink> band;
    const std::shared_ptr<platform::TcpConnection> connection = runInstructionsUntilTheEnd(
        options, joiner, lineBuffer, std::move(joined), clicks.timer(), outbox.get(), band);

    clicks.close();
    connection->close();
    joiner.finderPort().close();
    platform::endProcess(0);
}
