// A band's session as a band lives it: a musician who joins late clicks on
// the band's beat, a server that vanishes is noticed, a port that never
// greets is given up, and with --rejoin a client that loses its server finds
// it again and carries on, losing nothing typed meanwhile. A server on
// another host is a network namespace of its own inside the test's, joined
// to it by a veth pair.
#include "sound_run.hpp"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace kw::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint16_t bandPort = 4187;

// Fails unless each of `parts` is in `text`, each after the one before.
void expectInOrder(const std::string& text, const std::vector<std::string>& parts) {
    std::size_t from = 0;
    for (const std::string& part : parts) {
        const auto at = text.find(part, from);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << part << "\nin:\n"
                                         << text;
        from = at + part.size();
    }
}

// Running, not ended: an ended child stays a zombie until it is waited for.
bool running(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("State:", 0) == 0) {
            return line.find('Z') == std::string::npos;
        }
    }
    return false;
}

// Stopped by a signal, as a hung program is held.
bool stopped(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("State:", 0) == 0) {
            return line.find('T') != std::string::npos;
        }
    }
    return false;
}

// The bytes the system holds unread for the established connections whose
// own end is on TCP `port` in this network namespace, over IPv4 or IPv6:
// what it acknowledged and the program has not read.
std::size_t unreadOn(std::uint16_t port) {
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    std::size_t unread = 0;
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream table(path);
        std::string line;
        std::getline(table, line); // header
        while (std::getline(table, line)) {
            // "sl: local remote state tx_queue:rx_queue ...", addresses as HEX:PORT
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            fields >> slot >> local >> remote >> state >> queues;
            if (local.ends_with(wanted) && state == "01") {
                unread += std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
            }
        }
    }
    return unread;
}

std::string ipCommand() {
    return std::filesystem::exists("/usr/sbin/ip") ? "/usr/sbin/ip" : "/sbin/ip";
}

// Runs a short command to its end; a failure is the test's.
void run(std::vector<std::string> argv) {
    ChildProcess::Options options;
    options.argv = std::move(argv);
    options.pipeStdin = false;
    auto started = ChildProcess::start(options);
    ASSERT_TRUE(started.has_value()) << started.error().message;
    EXPECT_EQ((*started)->wait(10s), 0)
        << options.argv[0] << " " << options.argv[1] << ": " << (*started)->err();
}

std::string networkNamespaceOf(const std::string& process) {
    std::error_code ignored;
    return std::filesystem::read_symlink("/proc/" + process + "/ns/net", ignored).string();
}

// A second host: a network namespace held open by a sleeping process, joined
// to the test's by the veth pair kwc (10.201.0.1, here) and kws
// (10.201.0.2, there).
class RemoteHost {
public:
    static constexpr const char* address = "10.201.0.2";

    ~RemoteHost() { holder_.reset(); }

    void start() {
        ASSERT_NO_FATAL_FAILURE(
            run({ipCommand(), "link", "add", "kwc", "type", "veth", "peer", "name", "kws"}));
        ChildProcess::Options options;
        options.argv = {"/usr/bin/unshare", "-n", "/bin/sleep", "600"};
        options.pipeStdin = false;
        auto started = ChildProcess::start(options);
        ASSERT_TRUE(started.has_value()) << started.error().message;
        holder_ = std::move(*started);
        pid_ = std::to_string(holder_->pid());
        const auto deadline = Clock::now() + 10s;
        while (networkNamespaceOf(pid_) == networkNamespaceOf("self")) {
            ASSERT_LT(Clock::now(), deadline) << "the host's namespace never came";
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_NO_FATAL_FAILURE(run({ipCommand(), "link", "set", "kws", "netns", pid_}));
        ASSERT_NO_FATAL_FAILURE(inHost({ipCommand(), "link", "set", "lo", "up"}));
        ASSERT_NO_FATAL_FAILURE(
            inHost({ipCommand(), "addr", "add", std::string(address) + "/24", "dev", "kws"}));
        ASSERT_NO_FATAL_FAILURE(inHost({ipCommand(), "link", "set", "kws", "up"}));
        ASSERT_NO_FATAL_FAILURE(run({ipCommand(), "addr", "add", "10.201.0.1/24", "dev", "kwc"}));
        ASSERT_NO_FATAL_FAILURE(run({ipCommand(), "link", "set", "kwc", "up"}));
    }

    // `argv` run inside the host's namespace.
    std::vector<std::string> command(std::vector<std::string> argv) const {
        argv.insert(argv.begin(), {"/usr/bin/nsenter", "-t", pid_, "-n"});
        return argv;
    }

    void inHost(std::vector<std::string> argv) const { run(command(std::move(argv))); }

    // The host's end of the link goes down, as when its cable is pulled.
    void cutLink() const { inHost({ipCommand(), "link", "set", "kws", "down"}); }

private:
    std::unique_ptr<ChildProcess> holder_;
    std::string pid_;
};

class SessionRun : public ClientRun {
protected:
    void TearDown() override {
        servers.clear();
        ClientRun::TearDown();
    }

    // Starts the demo server, driven by typed commands, through `prefix`
    // (a command that runs it elsewhere) when given; returns once it listens.
    ChildProcess& startServer(std::uint16_t port = bandPort, std::vector<std::string> prefix = {}) {
        auto server = startDemoServer(workDirectory, port, std::move(prefix));
        if (!server) {
            std::abort();
        }
        servers.push_back(std::move(server));
        return *servers.back();
    }

    static void command(ChildProcess& server, const std::string& line) {
        ASSERT_TRUE(server.writeStdin(line + "\n").has_value());
    }

    // Ends a server as a crash or a power cut would: no word to anyone.
    static void kill(ChildProcess& server) {
        server.signal(SIGKILL);
        EXPECT_TRUE(server.wait(10s).has_value());
    }

    void type(const std::string& line) { ASSERT_TRUE(client->writeStdin(line + "\n").has_value()); }

    std::vector<std::unique_ptr<ChildProcess>> servers;
};

// ---- A port that accepts and never greets --------------------------------

struct Silence {
    const char* name;
    std::string sent; // all the "server" ever sends
    std::string reason;
};

void PrintTo(const Silence& value, std::ostream* out) {
    *out << value.name;
}

class SilentListener : public SessionRun, public testing::WithParamInterface<Silence> {};

TEST_P(SilentListener, IsGivenUpAfterTenSecondsWithTheHandshakesStop) {
    auto listening = serverkit::Listener::listen("127.0.0.1", 8080);
    ASSERT_TRUE(listening.has_value()) << listening.error().message;
    listener = std::move(*listening);
    startClient(false, {"--server", "127.0.0.1:8080"});
    auto accepted = listener.accept(10s);
    ASSERT_TRUE(accepted.has_value()) << accepted.error().message;
    const auto connectedAt = Clock::now();
    ASSERT_TRUE(accepted->send(GetParam().sent).has_value());
    EXPECT_EQ(exitStatus(30s), 2);
    const auto waited = Clock::now() - connectedAt;
    EXPECT_GE(waited, 9500ms);
    EXPECT_LT(waited, 25s);
    EXPECT_EQ(client->out(), std::string(bannerText).substr(0, bannerText.find("Searching")) +
                                 "Connecting to server at: 127.0.0.1:8080\n");
    const std::string err = client->err();
    EXPECT_EQ(err.substr(0, err.find("\n    during: ")),
              "knockwright: fatal: No welcome line from 127.0.0.1:8080: " + GetParam().reason +
                  " within 10 s\n"
                  "    try: check the address and the port; a Quillmarch server sends its "
                  "welcome line as soon as it accepts a client");
    EXPECT_NE(err.find("    during: reading the welcome line\n"), std::string::npos) << err;
    // Nothing was sent to it, and the connection is closed.
    EXPECT_EQ(accepted->readToEnd(10s).value_or("no end of stream"), "");
}

INSTANTIATE_TEST_SUITE_P(
    Ports, SilentListener,
    testing::Values(Silence{"saysNothing", "", "nothing came from that address"},
                    Silence{"neverEndsItsLine", "Welcome",
                            "7 bytes but no line end came from that address"}),
    [](const testing::TestParamInfo<Silence>& info) { return std::string(info.param.name); });

// ---- A server that vanishes ------------------------------------------------

// The server's host loses its link and the server dies with nothing reaching
// the client (no FIN, no reset). Before that the server says nothing for
// longer than it takes to give a dead one up: silence alone ends nothing.
TEST_F(SessionRun, ServerThatVanishesIsNoticedWithinFifteenSeconds) {
    RemoteHost host;
    ASSERT_NO_FATAL_FAILURE(host.start());
    ChildProcess& server = startServer(bandPort, host.command({}));
    startClient(false, {"--server", std::string(RemoteHost::address) + ":4187"});
    ASSERT_TRUE(client->waitForOutput(std::string(connectedText), 10s)) << client->out();
    ASSERT_TRUE(server.waitForOutput("identified itself as: Knockwright", 10s)) << server.out();
    command(server, "tempo 120");
    command(server, "say playing");
    ASSERT_TRUE(client->waitForOutput("playing\n", 10s)) << client->out();

    std::this_thread::sleep_for(15s);
    EXPECT_TRUE(running(client->pid())) << "a quiet live server was given up:\n" << client->out();

    ASSERT_NO_FATAL_FAILURE(host.cutLink());
    const auto cutAt = Clock::now();
    kill(server);
    EXPECT_EQ(exitStatus(30s), 0);
    const auto noticed = Clock::now() - cutAt;
    std::cout << "[ figure ] vanished server noticed after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(noticed).count() << " ms\n";
    EXPECT_LT(noticed, 15s);
    const std::string out = client->out();
    const std::string before = std::string(bannerText).substr(0, bannerText.find("Searching")) +
                               "Connecting to server at: 10.201.0.2:4187\n" +
                               std::string(connectedText) +
                               "playing\nStream interrupted, couldn't receive instruction! "
                               "Error: receive: ";
    ASSERT_EQ(out.substr(0, before.size()), before) << out;
    // Which, depends on whether the host's link address was still known.
    const std::string reason = out.substr(before.size());
    EXPECT_TRUE(reason == "Connection timed out" || reason == "No route to host") << reason;
    EXPECT_EQ(client->err(), "");
}

// With --rejoin the same loss is followed by a rejoin once the host is back;
// a line typed after the loss, before the client noticed it, went into the
// dead connection and is sent again to the new server.
TEST_F(SessionRun, LineTypedIntoAVanishedServerReachesTheNextOne) {
    RemoteHost host;
    ASSERT_NO_FATAL_FAILURE(host.start());
    ChildProcess& first = startServer(bandPort, host.command({}));
    startClient(true, {"--server", std::string(RemoteHost::address) + ":4187", "--rejoin"});
    ASSERT_TRUE(first.waitForOutput("identified itself as: Knockwright", 10s)) << first.out();
    type("before");
    ASSERT_TRUE(first.waitForOutput(" says: before\n", 10s)) << first.out();

    ASSERT_NO_FATAL_FAILURE(host.cutLink());
    kill(first);
    type("into the void");
    ASSERT_TRUE(client->waitForOutput("Rejoining; Ctrl+C ends the client.\n", 30s))
        << client->out();
    ASSERT_NO_FATAL_FAILURE(host.inHost({ipCommand(), "link", "set", "kws", "up"}));
    ChildProcess& second = startServer(bandPort, host.command({}));
    ASSERT_TRUE(second.waitForOutput(" says: into the void\n", 30s))
        << second.out() << "\nclient:\n"
        << client->out();
    EXPECT_EQ(first.out().find("into the void"), std::string::npos);
    // The server may show the line before the client has said it sent it.
    ASSERT_TRUE(client->waitForOutput("Sent 1 line held while away.\n", 10s)) << client->out();
    expectInOrder(client->out(),
                  {"Stream interrupted, couldn't receive instruction! Error: receive: ",
                   "Not acknowledged by the lost server, held until the client has rejoined: "
                   "\"into the void\"\n",
                   "The clicks stop until the server is back. Rejoining; Ctrl+C ends the "
                   "client.\n",
                   std::string(connectedText), "Sent 1 line held while away.\n"});
    client->signal(SIGINT);
    EXPECT_EQ(exitStatus(), 128 + SIGINT);
    EXPECT_EQ(client->err(), "");
}

// A server that hangs still has its system acknowledge a line typed
// meanwhile; killed, it resets the connection with the line unread. The
// client names the line rather than count it as delivered, and does not send
// it again: a server that hung for a moment only may have read it.
TEST_F(SessionRun, LineTypedIntoAHungServerIsNamed) {
    ChildProcess& first = startServer();
    startClient(true, {"--server", "127.0.0.1:4187", "--rejoin"});
    ASSERT_TRUE(first.waitForOutput("identified itself as: Knockwright", 10s)) << first.out();
    type("before");
    ASSERT_TRUE(first.waitForOutput(" says: before\n", 10s)) << first.out();

    first.signal(SIGSTOP);
    const auto deadline = Clock::now() + 10s;
    while (!stopped(first.pid())) {
        ASSERT_LT(Clock::now(), deadline) << "the server never stopped";
        std::this_thread::sleep_for(5ms);
    }
    type("during the hang");
    const std::size_t recordSize = std::string("6\r\nduring the hang\r\n").size();
    while (unreadOn(bandPort) < recordSize) {
        ASSERT_LT(Clock::now(), deadline) << "the line never reached the server's system";
        std::this_thread::sleep_for(5ms);
    }
    kill(first);
    ASSERT_TRUE(client->waitForOutput("Rejoining; Ctrl+C ends the client.\n", 10s))
        << client->out();
    ChildProcess& second = startServer();
    ASSERT_TRUE(second.waitForOutput("identified itself as: Knockwright", 20s)) << second.out();
    type("after");
    ASSERT_TRUE(second.waitForOutput(" says: after\n", 10s)) << second.out();
    EXPECT_EQ(second.out().find("during the hang"), std::string::npos) << second.out();
    expectInOrder(client->out(),
                  {"Stream interrupted, couldn't receive instruction! Error: receive: Connection "
                   "reset by peer\n",
                   "May not have been read by the lost server; type it again if it mattered: "
                   "\"during the hang\"\n",
                   "The clicks stop until the server is back. Rejoining; Ctrl+C ends the "
                   "client.\n",
                   std::string(connectedText)});
    client->signal(SIGINT);
    EXPECT_EQ(exitStatus(), 128 + SIGINT);
    EXPECT_EQ(client->err(), "");
}

// ---- Rejoining ----------------------------------------------------------------

// The server restarts in the middle of a rehearsal. The clicks stop while it
// is away and start with its next tempo; what is typed meanwhile reaches the
// new server; Ctrl+C still ends the client.
class RejoinRun : public SoundServerRun {
protected:
    void TearDown() override {
        servers.clear();
        SoundServerRun::TearDown();
    }

    ChildProcess& startServer() {
        auto server = startDemoServer(workDirectory, 4187);
        if (!server) {
            std::abort();
        }
        servers.push_back(std::move(server));
        return *servers.back();
    }

    std::vector<std::unique_ptr<ChildProcess>> servers;
};

TEST_F(RejoinRun, ByAddressAcrossAServerRestart) {
    startRecording();
    useSoundServer();
    ChildProcess& first = startServer();
    startClient(true, {"--server", "127.0.0.1:4187", "--rejoin"});
    ASSERT_TRUE(first.waitForOutput("identified itself as: Knockwright", 10s)) << first.out();
    ASSERT_TRUE(client->writeStdin("before\n").has_value());
    ASSERT_TRUE(first.waitForOutput(" says: before\n", 10s)) << first.out();
    // Past the sound server's hold-back of a new stream, then clicks.
    std::this_thread::sleep_for(2500ms);
    ASSERT_TRUE(first.writeStdin("tempo 120\n").has_value());
    std::this_thread::sleep_for(3s);

    first.signal(SIGKILL);
    ASSERT_TRUE(first.wait(10s).has_value());
    ASSERT_TRUE(client->waitForOutput("Rejoining; Ctrl+C ends the client.\n", 10s))
        << client->out();
    ASSERT_TRUE(client->writeStdin("while away\n").has_value());
    ASSERT_TRUE(client->waitForOutput("Held until the client has rejoined: \"while away\"\n", 10s))
        << client->out();
    std::this_thread::sleep_for(3s);

    ChildProcess& second = startServer();
    const auto listeningAt = Clock::now();
    ASSERT_TRUE(second.waitForOutput(" says: while away\n", 20s)) << second.out();
    std::cout
        << "[ figure ] rejoined by address "
        << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - listeningAt).count()
        << " ms after the server listened again\n";
    ASSERT_TRUE(second.writeStdin("tempo 90\n").has_value());
    std::this_thread::sleep_for(4s);
    ASSERT_TRUE(second.writeStdin("off\nsay back\n").has_value());
    ASSERT_TRUE(client->waitForOutput("back\n", 10s)) << client->out();
    ASSERT_TRUE(client->writeStdin("after\n").has_value());
    ASSERT_TRUE(second.waitForOutput(" says: after\n", 10s)) << second.out();

    client->signal(SIGINT);
    EXPECT_EQ(exitStatus(), 128 + SIGINT);
    EXPECT_EQ(client->err(), "");
    expectInOrder(client->out(),
                  {"Connecting to server at: 127.0.0.1:4187\n", std::string(connectedText),
                   "Stream interrupted, couldn't receive instruction! Error: ",
                   "The clicks stop until the server is back. Rejoining; Ctrl+C ends the "
                   "client.\n",
                   "Held until the client has rejoined: \"while away\"\n",
                   std::string(connectedText), "Sent 1 line held while away.\n", "back\n"});
    EXPECT_EQ(first.out().find("while away"), std::string::npos) << first.out();
    EXPECT_EQ(second.out().find("says: before"), std::string::npos) << second.out();

    // Clicks every 500 ms, a silence while the server was away, then clicks
    // every 666 ms.
    const auto onsets = stopRecording();
    ASSERT_GE(onsets.size(), 8u) << describeOnsets(onsets);
    std::size_t gapAt = 0;
    for (std::size_t i = 1; i < onsets.size(); ++i) {
        if (onsets[i] - onsets[i - 1] > onsets[gapAt + 1] - onsets[gapAt]) {
            gapAt = i - 1;
        }
    }
    const auto ms = [&](std::size_t i) {
        return static_cast<double>(onsets[i + 1] - onsets[i]) / 44.1;
    };
    EXPECT_GT(ms(gapAt), 3000.0) << describeOnsets(onsets);
    ASSERT_GE(gapAt, 2u) << describeOnsets(onsets);
    ASSERT_GE(onsets.size() - gapAt, 4u) << describeOnsets(onsets);
    for (std::size_t i = 1; i < gapAt; ++i) {
        EXPECT_NEAR(ms(i), 500.0, 5.0) << "before the restart: " << describeOnsets(onsets);
    }
    for (std::size_t i = gapAt + 2; i + 1 < onsets.size(); ++i) {
        EXPECT_NEAR(ms(i), 666.0, 5.0) << "after the rejoin: " << describeOnsets(onsets);
    }
}

TEST_F(SessionRun, ByBroadcastAcrossAServerRestart) {
    ChildProcess& first = startServer(187);
    startClient(true, {"--rejoin"});
    ASSERT_TRUE(first.waitForOutput("identified itself as: Knockwright", 10s)) << first.out();
    kill(first);
    // Listening for the next announcement before a line is typed: the two
    // come from two threads, in either order otherwise.
    ASSERT_TRUE(
        client->waitForOutput("Rejoining; Ctrl+C ends the client.\nSearching for server...\n", 10s))
        << client->out();
    type("while away");
    ASSERT_TRUE(client->waitForOutput("Held until the client has rejoined: \"while away\"\n", 10s))
        << client->out();
    // A stranger's datagram on the finder port is passed over.
    awaitFinderPort();
    ASSERT_TRUE(serverkit::sendDatagram("hello", "127.0.0.1", 25565, announcePort).has_value());
    ASSERT_TRUE(client->waitForOutput("Passed over a datagram from 127.0.0.1 that is not a "
                                      "server's announcement\n",
                                      10s))
        << client->out();

    ChildProcess& second = startServer(187);
    ASSERT_TRUE(second.waitForOutput(" says: while away\n", 20s)) << second.out();
    command(second, "say back");
    ASSERT_TRUE(client->waitForOutput("back\n", 10s)) << client->out();
    client->signal(SIGINT);
    EXPECT_EQ(exitStatus(), 128 + SIGINT);
    expectInOrder(client->out(),
                  {"Searching for server...\n",
                   "Server found at: 127.0.0.1:", std::string(connectedText), "Stream interrupted",
                   "Rejoining; Ctrl+C ends the client.\n", "Searching for server...\n",
                   "Held until the client has rejoined: \"while away\"\n", "Passed over a datagram",
                   "Server found at: 127.0.0.1:", std::string(connectedText),
                   "Sent 1 line held while away.\n", "back\n"});
    EXPECT_EQ(client->err(), "");
}

// Without --rejoin the end of the stream ends the run, as it always has.
TEST_F(SessionRun, WithoutRejoinTheRunEndsWithTheStream) {
    ChildProcess& server = startServer();
    startClient(true, {"--server", "127.0.0.1:4187"});
    ASSERT_TRUE(server.waitForOutput("identified itself as: Knockwright", 10s)) << server.out();
    kill(server);
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_EQ(client->out(), std::string(bannerText).substr(0, bannerText.find("Searching")) +
                                 "Connecting to server at: 127.0.0.1:4187\n" +
                                 std::string(connectedText) +
                                 "Stream interrupted, couldn't receive instruction! Error: EOF");
}

// ---- A late joiner on the band's beat ---------------------------------------

// The band's member and the late joiner play into one sink, one on its left
// channel and one on its right, so that one recording times both.
class LateJoinerRun : public SoundServerRun {
protected:
    void TearDown() override {
        bandMember.reset();
        server.reset();
        SoundServerRun::TearDown();
    }

    void addSide(const std::string& side) {
        auto& daemon = static_cast<PulseDaemon&>(*soundServer);
        daemon.pactl({"load-module", "module-remap-sink", "sink_name=kw" + side, "master=kwsink",
                      "channels=1", "channel_map=mono", "master_channel_map=front-" + side,
                      "remix=no", "sink_properties=device.description=kw" + side});
    }

    std::unique_ptr<ChildProcess> bandMember;
    std::unique_ptr<ChildProcess> server;
};

// The late joiner's output may be slow to start (a sound server that hangs
// for a moment, Wine's first sound): it reads its first instruction only
// once its output is ready, up to a second and a half after it came, and its
// grid still starts from when the instruction came.
class LateJoiner : public LateJoinerRun, public ::testing::WithParamInterface<bool> {};

TEST_P(LateJoiner, ClicksOnTheBandsBeat) {
    const bool slowOutput = GetParam();
    ASSERT_NO_FATAL_FAILURE(addSide("left"));
    ASSERT_NO_FATAL_FAILURE(addSide("right"));
    startRecording();
    server = startDemoServer(workDirectory, 4187);
    ASSERT_TRUE(server);
    useSoundServer();
    startClient(false, {"--server", "127.0.0.1:4187", "--device", "kwleft"});
    bandMember = std::move(client);
    ASSERT_TRUE(server->waitForOutput("identified itself as: Knockwright", 10s)) << server->out();
    std::this_thread::sleep_for(2500ms);
    ASSERT_TRUE(server->writeStdin("tempo 120\n").has_value());
    // Joins at an odd moment, well into the band's playing.
    std::this_thread::sleep_for(3170ms);
    if (slowOutput) {
        // A device named on the command line is looked for before the
        // client starts; the sound server's own choice of sink is not.
        clientEnvironment.push_back("PULSE_SINK=kwright");
        soundServer->hang(true);
        startClient(false, {"--server", "127.0.0.1:4187"});
    } else {
        startClient(false, {"--server", "127.0.0.1:4187", "--device", "kwright"});
    }
    ASSERT_TRUE(server->waitForOutput("got the tempo on the beat", 10s)) << server->out();
    if (slowOutput) {
        std::this_thread::sleep_for(1s);
        soundServer->hang(false);
    }
    // Past the hold-back of the late joiner's new stream, then a few beats.
    std::this_thread::sleep_for(5s);
    ASSERT_TRUE(server->writeStdin("off\nquit\n").has_value());
    EXPECT_EQ(bandMember->wait(20s), std::optional<int>(0)) << bandMember->out();
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_EQ(server->wait(20s), std::optional<int>(0)) << server->out();

    const auto samples = PulseDaemon::stopRecorder(*recorder);
    const auto band = analysis::findChannelOnsets(samples, 0);
    const auto late = analysis::findChannelOnsets(samples, 1);
    constexpr std::int64_t beat = 22050; // 500 ms at 44100 Hz
    ASSERT_GE(band.size(), 12u) << describeOnsets(band);
    // The late joiner's last clicks, well after its stream began.
    ASSERT_GE(late.size(), 5u) << describeOnsets(late);
    double worst = 0;
    std::string offsets;
    for (std::size_t i = late.size() - 5; i < late.size(); ++i) {
        // Its offset from the band's nearest click, modulo the beat.
        std::int64_t nearest = band.front();
        for (const auto onset : band) {
            if (std::llabs(onset - late[i]) < std::llabs(nearest - late[i])) {
                nearest = onset;
            }
        }
        std::int64_t offset = (late[i] - nearest) % beat;
        if (offset > beat / 2) {
            offset -= beat;
        } else if (offset < -beat / 2) {
            offset += beat;
        }
        const double ms = static_cast<double>(offset) / 44.1;
        offsets += std::to_string(ms) + " ms ";
        worst = std::max(worst, std::abs(ms));
    }
    std::cout << "[ figure ] late joiner off the band's beat by: " << offsets << "\n";
    // The aim is 2 ms on one machine; far looser here, as a loaded machine
    // may wake the server late. Before the fix it was off by 189 ms, and with
    // a slow output by up to half a second.
    EXPECT_LT(worst, 20.0) << offsets;
}

INSTANTIATE_TEST_SUITE_P(Outputs, LateJoiner, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "SlowToStart" : "Ready"; });

} // namespace
} // namespace kw::test
