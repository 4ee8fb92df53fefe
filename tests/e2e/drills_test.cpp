// Fault drills: the real client against a server that closes at every point of
// the exchange, hostile servers, floods, odd standard streams, a sound server
// that dies and comes back, and a server on the client's own host reached by a
// non-loopback address. Each drill checks that the client keeps working or
// ends its own way, loses nothing and never hangs.
//
// Covered elsewhere and not repeated here: a click file with a damaged frame
// (click_output_test.cpp, DamagedFrameSilencesTheClickAndShutdownReportsIt),
// the finder port already taken (start_up_test.cpp,
// FinderPortTakenIsAFatalStop), and the orderly end before the welcome line,
// inside a type line, between an instruction's lines and at a boundary
// (start_up_test.cpp, FatalStopAtHandshake and InstructionLoopEnds).
#include "platform/process.hpp"
#include "sound_run.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kw::test {
namespace {

constexpr std::string_view endOfStream =
    "Stream interrupted, couldn't receive instruction! Error: EOF";

std::string transcript(std::string_view tail) {
    return std::string(bannerText) + std::string(foundText) + std::string(connectedText) +
           std::string(tail);
}

std::string firstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// The peak resident set of a process in KiB, or -1 once it has ended.
long peakResidentKiB(pid_t pid) {
    return static_cast<long>(kw::platform::peakMemoryKiB(pid).value_or(-1));
}

// Kills the client when a test body leaves, so that a thread still sending to
// it or writing its input comes back instead of blocking for good. Declared
// after those threads, it runs before they are joined.
struct KillOnExit {
    ChildProcess& process;
    ~KillOnExit() { process.signal(SIGKILL); }
};

// The drills' client run. It can also accept the client on a server socket of
// the test's own, to set socket options on it and end the connection with a
// reset, and start the client with standard streams closed.
class DrillRun : public ClientRun {
protected:
    void TearDown() override {
        if (listenFd >= 0) {
            ::close(listenFd);
        }
        ClientRun::TearDown();
    }

    // Starts the client through `shellCommand`, run by /bin/sh with the
    // client's path as $0 and its arguments as "$@": a way to hand it
    // standard streams that are closed.
    void startClientThroughShell(const std::string& shellCommand) {
        ChildProcess::Options options;
        options.argv = {"/bin/sh", "-c", shellCommand, KW_CLIENT_PATH};
        options.argv.insert(options.argv.end(), clientArguments.begin(), clientArguments.end());
        options.pipeStdin = false;
        startInWorkDirectory(std::move(options));
    }

    // Listens on 127.0.0.1:187, announces, accepts the client; `serverFd` is
    // the accepted connection's descriptor, owned by the returned Connection.
    serverkit::Connection acceptOnOwnSocket() {
        listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(listenFd, 0);
        const int on = 1;
        ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(187);
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listenFd, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
        EXPECT_EQ(::listen(listenFd, 1), 0);
        announce();
        pollfd entry{listenFd, POLLIN, 0};
        EXPECT_EQ(::poll(&entry, 1, 10000), 1) << "the client never connected";
        serverFd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        EXPECT_GE(serverFd, 0);
        ::setsockopt(serverFd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return serverkit::Connection(serverFd);
    }

    // Returns once the client's side has acknowledged every byte sent, so
    // that nothing sent is still in our queue when the connection is reset.
    void awaitDelivery() {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        int unacknowledged = 0;
        while (::ioctl(serverFd, TIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "bytes never acknowledged";
            std::this_thread::sleep_for(1ms);
        }
    }

    // Ends the connection with a reset instead of the orderly end of stream.
    void reset(serverkit::Connection& server) {
        awaitDelivery();
        const linger abort{1, 0};
        ::setsockopt(serverFd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        server.close();
    }

    int listenFd = -1;
    int serverFd = -1;
};

// ---- The server closes at every point -------------------------------------

enum class Ending { orderly, reset };

struct CloseAt {
    const char* name;
    bool duringHandshake; // `sent` replaces the welcome line
    std::string sent;
    std::chrono::milliseconds hold; // how long the server waits before closing
    Ending ending;
    // What the client shows last, around the receive error's text: standard
    // output after the handshake, or the first line of standard error.
    std::string before;
    std::string after;
};

void PrintTo(const CloseAt& value, std::ostream* out) {
    *out << value.name;
}

class ServerCloses : public DrillRun, public testing::WithParamInterface<CloseAt> {};

TEST_P(ServerCloses, AndTheClientEndsItsWayWithEveryCompleteLineShown) {
    const CloseAt& drill = GetParam();
    startClient();
    serverkit::Connection server = acceptOnOwnSocket();
    if (!drill.duringHandshake) {
        ASSERT_TRUE(server.send("Welcome to Quillmarch!\r\n").has_value());
        EXPECT_EQ(server.readLine(10s).value_or("no identification"), "Knockwright");
    }
    ASSERT_TRUE(server.send(drill.sent).has_value());
    std::this_thread::sleep_for(drill.hold);
    std::string error = "EOF";
    if (drill.ending == Ending::orderly) {
        server.shutdownSend();
    } else {
        reset(server);
        error = "receive: Connection reset by peer";
    }
    const std::string expected = drill.before + error + drill.after;
    if (drill.duringHandshake) {
        EXPECT_EQ(exitStatus(), 2);
        EXPECT_EQ(client->out(), std::string(bannerText) + std::string(foundText));
        EXPECT_EQ(firstLine(client->err()), expected);
    } else {
        EXPECT_EQ(exitStatus(), 0);
        EXPECT_EQ(client->out(), transcript(expected));
        EXPECT_EQ(client->err(), "");
    }
    if (server.isOpen()) {
        // Nothing but the identification line ever went to the server.
        EXPECT_EQ(server.readToEnd(10s).value_or("no end of stream"), "");
    }
}

const std::string instructionLost = "Stream interrupted, couldn't receive instruction! Error: ";
const std::string payloadLost = "Stream interrupted, couldn't receive payload! Error: ";
const std::string fatal = "knockwright: fatal: ";

INSTANTIATE_TEST_SUITE_P(
    Drill, ServerCloses,
    testing::Values(
        CloseAt{"resetBeforeWelcome", true, "", 0ms, Ending::reset, fatal, ""},
        CloseAt{"insideWelcome", true, "Welcome to Quill", 0ms, Ending::orderly, fatal, ""},
        CloseAt{"resetInsideWelcome", true, "Welcome to Quill", 0ms, Ending::reset, fatal, ""},
        CloseAt{"resetInsideTypeLine", false, "6\r\nshown\r\n1", 0ms, Ending::reset,
                "shown\n" + instructionLost, ""},
        CloseAt{"betweenCrAndLfOfTypeLine", false, "6\r\nshown\r\n6\r", 0ms, Ending::orderly,
                "shown\n" + instructionLost, ""},
        CloseAt{"resetBetweenCrAndLfOfTypeLine", false, "6\r\nshown\r\n6\r", 0ms, Ending::reset,
                "shown\n" + instructionLost, ""},
        CloseAt{"resetBetweenTheLines", false, "6\r\nshown\r\n6\r\n", 0ms, Ending::reset,
                "shown\n" + payloadLost, "\n"},
        CloseAt{"insidePayload", false, "6\r\nshown\r\n6\r\nhalf\r", 0ms, Ending::orderly,
                "shown\n" + payloadLost, "\n"},
        CloseAt{"resetInsidePayload", false, "6\r\nshown\r\n6\r\nhalf\r", 0ms, Ending::reset,
                "shown\n" + payloadLost, "\n"},
        CloseAt{"resetAtABoundary", false, "6\r\nshown\r\n", 0ms, Ending::reset,
                "shown\n" + instructionLost, ""},
        // A click every millisecond: one is always sounding at the close.
        CloseAt{"whileAClickSounds", false, "5\r\n60000\r\n6\r\nshown\r\n", 300ms, Ending::orderly,
                "shown\n" + instructionLost, ""},
        CloseAt{"resetWhileAClickSounds", false, "5\r\n60000\r\n6\r\nshown\r\n", 300ms,
                Ending::reset, "shown\n" + instructionLost, ""}),
    [](const testing::TestParamInfo<CloseAt>& info) { return std::string(info.param.name); });

// ---- Hostile servers ------------------------------------------------------

TEST_F(DrillRun, TenMegabytesWithoutALineEndEndTheRunWithMemoryBounded) {
    startClient();
    serverkit::Connection server = joinClient();
    // Once the text is shown the click output and the relay are set up: what
    // the peak gains after this is the reading of the line.
    ASSERT_TRUE(server.send("6\r\nready\r\n").has_value());
    ASSERT_TRUE(client->waitForOutput("ready\n", 30s));
    const pid_t pid = client->pid();
    const long before = peakResidentKiB(pid);
    ASSERT_GT(before, 0);
    // The peak is read while the client runs: once it has ended there is no
    // figure left to read.
    std::atomic<long> peak{before};
    std::atomic<bool> stop{false};
    std::thread sampler([&] {
        while (!stop.load()) {
            const long now = peakResidentKiB(pid);
            if (now < 0) {
                return;
            }
            peak.store(std::max(peak.load(), now));
            std::this_thread::sleep_for(2ms);
        }
    });
    std::jthread sender([&] {
        // The send fails once the client has gone: the rest is never read.
        (void)server.send(std::string(10 << 20, 'x'));
        server.shutdownSend();
    });
    KillOnExit guard{*client};
    EXPECT_EQ(exitStatus(), 0);
    stop.store(true);
    sampler.join();
    EXPECT_EQ(client->out(),
              transcript("ready\nStream interrupted, couldn't receive instruction! Error: "
                         "line longer than 65536 bytes without CR LF"));
    EXPECT_EQ(client->err(), "");
    EXPECT_LT(peak.load() - before, 4 * 1024) << "KiB taken on for the line";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A sanitizer's shadow memory would count here as well.
    EXPECT_LT(peak.load(), 64 * 1024) << "KiB peak resident set";
#endif
}

// Every byte value, so NUL, lone CR and lone LF among them, but never CR LF.
std::string everyByte() {
    std::string bytes;
    for (int value = 0; value < 256; ++value) {
        bytes += static_cast<char>(value);
    }
    return bytes;
}

std::string randomBytesWithoutLineEnd(std::size_t size) {
    std::mt19937 random(187);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string bytes;
    while (bytes.size() < size) {
        const char next = static_cast<char>(byte(random));
        if (!(next == '\n' && !bytes.empty() && bytes.back() == '\r')) {
            bytes += next;
        }
    }
    return bytes;
}

TEST_F(DrillRun, BinaryPayloadsAreShownByteForByte) {
    startClient();
    serverkit::Connection server = joinClient();
    const std::vector<std::string> payloads = {everyByte(),
                                               std::string(1, '\0'),
                                               "\r",
                                               "\n",
                                               "\n\r",
                                               "ends in CR\r",
                                               "\r\r\r",
                                               std::string("mid\0dle", 7),
                                               randomBytesWithoutLineEnd(60000)};
    std::string sent;
    std::string shown;
    for (const auto& payload : payloads) {
        sent += "6\r\n" + payload + "\r\n";
        shown += payload + "\n";
    }
    ASSERT_TRUE(server.send(sent).has_value());
    server.shutdownSend();
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_TRUE(client->out() == transcript(shown + std::string(endOfStream)))
        << "standard output differs; " << client->out().size() << " bytes";
    EXPECT_EQ(client->err(), "");
}

struct Garbage {
    const char* name;
    std::string typeLine;
};

void PrintTo(const Garbage& value, std::ostream* out) {
    *out << value.name;
}

class GarbageTypeLine : public ClientRun, public testing::WithParamInterface<Garbage> {};

TEST_P(GarbageTypeLine, EndsTheLoopWithAnInertMessage) {
    startClient();
    serverkit::Connection server = joinClient();
    ASSERT_TRUE(server.send("6\r\nbefore\r\n" + GetParam().typeLine + "\r\n6\r\nnever shown\r\n")
                    .has_value());
    EXPECT_EQ(exitStatus(), 0);
    const std::string prefix =
        transcript("before\nIllegal instruction! Error: parseInteger: parsing ");
    const std::string suffix = ": invalid syntax\n";
    const std::string out = client->out();
    ASSERT_EQ(out.rfind(prefix, 0), 0u) << out;
    ASSERT_GE(out.size(), prefix.size() + suffix.size()) << out;
    EXPECT_EQ(out.substr(out.size() - suffix.size()), suffix) << out;
    // The bytes are quoted, never passed on raw to a terminal.
    const std::string quoted =
        out.substr(prefix.size(), out.size() - prefix.size() - suffix.size());
    for (const char byte : quoted) {
        const auto value = static_cast<unsigned char>(byte);
        EXPECT_TRUE(value >= 0x20 && value != 0x7f) << "raw control byte " << int(value);
    }
    EXPECT_EQ(client->err(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Drill, GarbageTypeLine,
    testing::Values(Garbage{"nul", std::string(1, '\0')},
                    Garbage{"digitThenNul", std::string("5\0", 2)}, Garbage{"loneCr", "\r"},
                    Garbage{"loneLf", "\n"}, Garbage{"digitThenLf", "6\n"},
                    Garbage{"invalidUtf8", "\xff\xfe"}, Garbage{"escapeSequence", "\x1b[2J"},
                    Garbage{"c1Control", "\xc2\x9b"}, Garbage{"arabicDigit", "\xd9\xa5"},
                    Garbage{"everyByte", everyByte()}),
    [](const testing::TestParamInfo<Garbage>& info) { return std::string(info.param.name); });

TEST_F(DrillRun, ExchangeTrickledOneByteAtATimeIsCarriedOut) {
    startClient();
    serverkit::Connection server = acceptOnOwnSocket();
    const std::string stream = "Welcome to Quillmarch!\r\n6\r\ntrickled\r\n5\r\n600\r\n6\r\n\r\n"
                               "6\r\ncr\rlf\nend\r\n5\r\noff\r\n";
    for (const char byte : stream) {
        ASSERT_TRUE(server.send(std::string_view(&byte, 1)).has_value());
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(server.readLine(10s).value_or("no identification"), "Knockwright");
    server.shutdownSend();
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_EQ(client->out(), transcript("trickled\n\ncr\rlf\nend\n" + std::string(endOfStream)));
    EXPECT_EQ(client->err(), "");
}

TEST_F(DrillRun, HundredThousandInstructionsInABurstAreAllCarriedOutInOrder) {
    startClient();
    serverkit::Connection server = joinClient();
    const char* tempos[] = {"60000", "off", "1", "120", "off", "300"};
    std::string burst;
    std::string shown;
    for (int i = 0; i < 100000; ++i) {
        const std::string text = "line " + std::to_string(i);
        burst += "6\r\n" + text + "\r\n";
        shown += text + "\n";
        if (i % 100 == 0) {
            burst += "5\r\n" + std::string(tempos[(i / 100) % 6]) + "\r\n";
        }
        if (i % 1000 == 0) {
            burst += "9\r\nignored\r\n";
        }
    }
    std::jthread sender([&] {
        EXPECT_TRUE(server.send(burst).has_value());
        server.shutdownSend();
    });
    KillOnExit guard{*client};
    EXPECT_EQ(exitStatus(60s), 0);
    const std::string out = client->out();
    EXPECT_TRUE(out == transcript(shown + std::string(endOfStream)))
        << out.size() << " bytes shown; last line: " << out.substr(out.rfind("line "), 20);
    EXPECT_EQ(client->err(), "");
}

// ---- Floods ---------------------------------------------------------------

TEST_F(DrillRun, TempoFloodWhileClickingThenCloseMidClick) {
    startClient();
    serverkit::Connection server = joinClient();
    std::mt19937 random(60000);
    std::uniform_int_distribution<int> tempo(1, 60000);
    // 10 000 tempo changes, a fifth of them "off", in batches of ten a
    // millisecond apart: several thousand a second. Each batch ends on a
    // tempo, so clicks play in between.
    for (int batch = 0; batch < 1000; ++batch) {
        std::string instructions;
        for (int i = 0; i < 10; ++i) {
            instructions += i % 5 == 2 ? std::string("5\r\noff\r\n")
                                       : "5\r\n" + std::to_string(tempo(random)) + "\r\n";
        }
        ASSERT_TRUE(server.send(instructions).has_value());
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(server.send("5\r\n60000\r\n6\r\nafter the flood\r\n").has_value());
    ASSERT_TRUE(client->waitForOutput("after the flood\n", 30s));
    std::this_thread::sleep_for(50ms);
    server.shutdownSend();
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_EQ(client->out(), transcript("after the flood\n" + std::string(endOfStream)));
    EXPECT_EQ(client->err(), "");
}

// ---- Standard streams -----------------------------------------------------

struct Streams {
    const char* name;
    const char* shellCommand; // "$0" is the client
    bool stdoutOpen;
};

void PrintTo(const Streams& value, std::ostream* out) {
    *out << value.name;
}

class StandardStreams : public DrillRun, public testing::WithParamInterface<Streams> {};

TEST_P(StandardStreams, ThatGiveNothingLeaveTheRunUnchanged) {
    startClientThroughShell(GetParam().shellCommand);
    serverkit::Connection server = joinClient();
    ASSERT_TRUE(server.send("5\r\n600\r\n6\r\nshown\r\n").has_value());
    std::this_thread::sleep_for(300ms);
    server.shutdownSend();
    EXPECT_EQ(exitStatus(), 0);
    if (GetParam().stdoutOpen) {
        EXPECT_EQ(client->out(), transcript("shown\n" + std::string(endOfStream)));
    }
    EXPECT_EQ(client->err(), "");
    // Nothing but the identification line: the server's bytes are never
    // relayed back, nor is the console's text.
    EXPECT_EQ(server.readToEnd(10s).value_or("no end of stream"), "");
}

INSTANTIATE_TEST_SUITE_P(
    Drill, StandardStreams,
    testing::Values(Streams{"stdinClosedPipe", ": | exec \"$0\" \"$@\"", true},
                    Streams{"stdinNotOpen", "exec \"$0\" \"$@\" <&-", true},
                    Streams{"stdoutNotOpen", "exec \"$0\" \"$@\" </dev/null >&-", false},
                    Streams{"allNotOpen", "exec \"$0\" \"$@\" <&- >&- 2>&-", false}),
    [](const testing::TestParamInfo<Streams>& info) { return std::string(info.param.name); });

TEST_F(DrillRun, HundredThousandPipedLinesReachTheServerWholeAndInOrder) {
    startClient(/*pipeStdin=*/true);
    serverkit::Connection server = joinClient();
    ASSERT_TRUE(client->waitForOutput(connectedText, 10s));
    constexpr int lineCount = 100000;
    std::vector<std::string> lines;
    std::string typed;
    for (int i = 0; i < lineCount; ++i) {
        // Lengths vary so that lines straddle every read boundary, and some
        // are longer than a whole read.
        std::string line = "typed " + std::to_string(i) + " " +
                           std::string(i % 10000 == 0 ? 5000 : (i * 7) % 97, 'a' + i % 26);
        typed += line + "\n";
        lines.push_back(std::move(line));
    }
    // A client that ends early makes the typist's write fail, not kill us.
    std::signal(SIGPIPE, SIG_IGN);
    std::jthread typist([&] {
        EXPECT_TRUE(client->writeStdin(typed).has_value());
        client->closeStdin();
    });
    // The server talks at the same time, so both directions are busy.
    std::string spoken;
    for (int i = 0; i < 10000; ++i) {
        spoken += "6\r\nspoken " + std::to_string(i) + "\r\n";
    }
    std::jthread speaker([&] { EXPECT_TRUE(server.send(spoken).has_value()); });
    KillOnExit guard{*client};
    int received = 0;
    for (; received < lineCount; ++received) {
        auto type = server.readLine(20s);
        auto text = server.readLine(20s);
        ASSERT_TRUE(type.has_value() && text.has_value())
            << "record " << received << ": " << (type ? text.error() : type.error()).message;
        ASSERT_EQ(*type, "6") << "record " << received;
        ASSERT_EQ(*text, lines[received]) << "record " << received;
    }
    typist.join();
    speaker.join();
    ASSERT_TRUE(client->waitForOutput("spoken 9999\n", 30s));
    server.shutdownSend();
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_EQ(server.readToEnd(10s).value_or("no end of stream"), "");
    EXPECT_EQ(client->err(), "");
}

// ---- The sound server dies and comes back ----------------------------------

class SoundServerDrillRun : public SoundServerRun {};

TEST_F(SoundServerDrillRun, KilledAndRestartedSoundServerSilencesThenResumesTheClicks) {
    useSoundServer();
    startClient();
    serverkit::Connection server = joinClient();
    ASSERT_TRUE(server.send("5\r\n300\r\n").has_value()); // a click every 200 ms
    // Past the sound server's hold-back of a new stream.
    std::this_thread::sleep_for(2500ms);
    killSoundServer();
    // Instructions keep being carried out while there is no sound server.
    for (int i = 0; i < 8; ++i) {
        const std::string text = "without sound " + std::to_string(i);
        ASSERT_TRUE(server.send("6\r\n" + text + "\r\n").has_value()) << client->err();
        ASSERT_TRUE(client->waitForOutput(text + "\n", 5s)) << client->out() << client->err();
        std::this_thread::sleep_for(250ms);
    }
    startSoundServer();
    startRecording();
    // The output retries the device every second.
    ASSERT_NO_FATAL_FAILURE(awaitSoundBack(4s));
    // The output says when the sound went and when it came back, once each.
    const auto onsets = endRun(server, lostThenFound);
    EXPECT_GE(onsets.size(), 3u) << "clicks heard after the restart: " << describeOnsets(onsets)
                                 << "in " << recordedSeconds << " s";
}

// ---- A server on the client's own host, by a non-loopback address ----------

void runIp(std::vector<std::string> arguments) {
    ChildProcess::Options options;
    options.argv = {std::filesystem::exists("/usr/sbin/ip") ? "/usr/sbin/ip" : "/sbin/ip"};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.pipeStdin = false;
    auto started = ChildProcess::start(options);
    ASSERT_TRUE(started.has_value()) << started.error().message;
    EXPECT_EQ((*started)->wait(10s), 0) << (*started)->err();
}

TEST_F(DrillRun, DatagramFromTheHostsOwnNonLoopbackAddressLeadsThere) {
    // Only inside this test's private network namespace: a veth pair whose
    // far end holds no address, so nothing leaves the namespace.
    runIp({"link", "add", "kw0", "type", "veth", "peer", "name", "kw1"});
    runIp({"addr", "add", "10.200.0.1/24", "dev", "kw0"});
    runIp({"link", "set", "kw1", "up"});
    runIp({"link", "set", "kw0", "up"});
    auto listening = serverkit::Listener::listen("10.200.0.1", 187);
    ASSERT_TRUE(listening.has_value()) << listening.error().message;
    listener = std::move(*listening);
    startClient();
    awaitFinderPort();
    // To the subnet's broadcast address, as a server announces itself; the
    // source is the host's own 10.200.0.1.
    ASSERT_TRUE(serverkit::sendDatagram(headerText, "10.200.0.255", 25565, announcePort));
    auto accepted = listener.accept(10s);
    ASSERT_TRUE(accepted.has_value()) << accepted.error().message << "\n" << client->out();
    serverkit::Connection server = std::move(*accepted);
    EXPECT_EQ(server.peerText().rfind("10.200.0.1:", 0), 0u) << server.peerText();
    ASSERT_TRUE(server.send("Welcome to Quillmarch!\r\n6\r\nover kw0\r\n").has_value());
    EXPECT_EQ(server.readLine(10s).value_or("no identification"), "Knockwright");
    server.shutdownSend();
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_EQ(client->out(), std::string(bannerText) + "Server found at: 10.200.0.1:40000\n" +
                                 std::string(connectedText) + "over kw0\n" +
                                 std::string(endOfStream));
    EXPECT_EQ(client->err(), "");
}

} // namespace
} // namespace kw::test
