// The demo as tools/demo.sh runs it: the real demo server drives the real
// client through a short script, and both end by themselves.
#include "client_fixture.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>

namespace kw::test {
namespace {

constexpr std::string_view script = "# a short session\n"
                                    "say Bar 1\n"
                                    "say   indented\n"
                                    "tempo 120\n"
                                    "wait 1s\n"
                                    "say Bar 2\n"
                                    "tempo off\n"
                                    "wait 500ms\n"
                                    "say Bar 3\n"
                                    "quit\n";
constexpr milliseconds scriptLength = 1500ms; // shown rounded, as "2 s"
// Discovery takes up to one announcement period; the rest is slack for a
// loaded machine.
constexpr milliseconds margin = 15s;

class DemoRun : public ClientRun {
protected:
    ChildProcess& startServer(std::vector<std::string> args, bool pipeStdin = false) {
        ChildProcess::Options options;
        options.argv = {KW_DEMO_SERVER_PATH};
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        options.workingDirectory = workDirectory.string();
        options.pipeStdin = pipeStdin;
        auto started = ChildProcess::start(options);
        if (!started) {
            ADD_FAILURE() << started.error().message;
            std::abort();
        }
        server = std::move(*started);
        return *server;
    }

    std::string writeScript(std::string_view text) {
        const auto path = workDirectory / "session.txt";
        std::ofstream(path) << text;
        return path.string();
    }

    void TearDown() override {
        server.reset();
        ClientRun::TearDown();
    }

    std::unique_ptr<ChildProcess> server;
};

// Fails unless each of `lines` is in `text`, each after the one before.
void expectInOrder(const std::string& text, const std::vector<std::string>& lines) {
    std::size_t from = 0;
    for (const std::string& line : lines) {
        const auto at = text.find(line, from);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line << "\nin:\n"
                                         << text;
        from = at + line.size();
    }
}

TEST_F(DemoRun, ScriptedSessionDrivesTheClientToItsNormalEnd) {
    startServer({"--script", writeScript(script)});
    ASSERT_TRUE(server->waitForOutput("listening on TCP port 187\n", 10s)) << server->out();
    const auto started = std::chrono::steady_clock::now();
    startClient();

    EXPECT_EQ(exitStatus(scriptLength + margin), 0);
    EXPECT_EQ(server->wait(margin), std::optional<int>(0)) << server->out();
    EXPECT_LT(std::chrono::steady_clock::now() - started, scriptLength + margin);

    const std::string out = client->out();
    const std::string found = std::string(bannerText) + "Server found at: 127.0.0.1:";
    ASSERT_EQ(out.substr(0, found.size()), found) << out;
    const std::string afterFound = out.substr(out.find('\n', found.size()) + 1);
    EXPECT_EQ(afterFound, std::string(connectedText) +
                              "Bar 1\n  indented\nBar 2\nBar 3\n"
                              "Stream interrupted, couldn't receive instruction! Error: EOF");
    EXPECT_EQ(client->err(), "");

    const std::string peer = "client 127.0.0.1:";
    expectInOrder(
        server->out(),
        {"listening on TCP port 187\n",
         // Where the broadcast does not reach, this is what to type.
         "clients join with: knockwright --server 127.0.0.1:187\n",
         "clients join with: knockwright --server [::1]:187\n",
         "announcing on UDP port 25565 to 127.0.0.1, ", "waiting for the first client to join\n",
         peer, " identified itself as: Knockwright\n", "playing ", " (2 s)\n", "say \"Bar 1\"\n",
         "say \"  indented\"\n", "tempo 120 BPM\n", "clicks off\n", "say \"Bar 3\"\n",
         "closing the connection to " + peer, peer, " left\n", "session over\n"});
    // A namespace with only loopback has no broadcast to make, so nothing
    // fails and nothing needs saying about it.
    EXPECT_EQ(server->out().find("cannot announce"), std::string::npos) << server->out();
    EXPECT_EQ(server->err(), "");
}

struct Refusal {
    const char* name;
    // "SCRIPT" and "QUITTING_SCRIPT" stand for the paths of bad scripts.
    std::vector<std::string> args;
    bool takePort;      // hold TCP port 187 while the server starts
    std::string reason; // found in its standard error
};

void PrintTo(const Refusal& value, std::ostream* out) {
    *out << value.name;
}

class DemoServerRefuses : public DemoRun, public testing::WithParamInterface<Refusal> {};

TEST_P(DemoServerRefuses, WithStatusOneAndTheReason) {
    const Refusal& refusal = GetParam();
    if (refusal.takePort) {
        auto holder = serverkit::Listener::listen("127.0.0.1", 187);
        ASSERT_TRUE(holder.has_value()) << holder.error().message;
        listener = std::move(*holder);
    }
    std::vector<std::string> args = refusal.args;
    for (std::string& arg : args) {
        if (arg == "SCRIPT") {
            arg = writeScript("say fine\n\n# the next one is misspelt\ntmpo 120\n");
        } else if (arg == "QUITTING_SCRIPT") {
            arg = writeScript("say fine\nquit\n# comments may follow\n\nsay never\n");
        }
    }
    startServer(args);
    EXPECT_EQ(server->wait(10s), std::optional<int>(1));
    const std::string err = server->err();
    EXPECT_EQ(err.rfind("knockwright-demo-server: ", 0), 0u) << err;
    EXPECT_NE(err.find(refusal.reason), std::string::npos) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line expected: " << err;
}

INSTANTIATE_TEST_SUITE_P(
    Starts, DemoServerRefuses,
    testing::Values(Refusal{"portInUse", {}, true, "TCP port 187 is in use: "},
                    Refusal{"unknownScriptCommand",
                            {"--script", "SCRIPT"},
                            false,
                            "line 4: unknown command \"tmpo\""},
                    Refusal{"commandAfterQuit",
                            {"--script", "QUITTING_SCRIPT"},
                            false,
                            "line 5: nothing runs after the quit on line 2"},
                    Refusal{"portOutOfRange",
                            {"--port", "65536"},
                            false,
                            "--port needs a port number from 1 to 65535, not \"65536\""},
                    Refusal{"missingScript",
                            {"--script", "/nonexistent/session.txt"},
                            false,
                            "script /nonexistent/session.txt could not be opened"},
                    Refusal{"scriptIsADirectory",
                            {"--script", "/"},
                            false,
                            "script / is a directory, not a file of commands"}),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

struct Answer {
    const char* name;
    std::string flag;
    std::string start; // of standard output
};

void PrintTo(const Answer& value, std::ostream* out) {
    *out << value.name;
}

class DemoServerAnswers : public DemoRun, public testing::WithParamInterface<Answer> {};

TEST_P(DemoServerAnswers, AndEndsWithStatusZero) {
    startServer({GetParam().flag});
    EXPECT_EQ(server->wait(10s), std::optional<int>(0));
    const std::string out = server->out();
    EXPECT_EQ(out.substr(0, GetParam().start.size()), GetParam().start) << out;
    EXPECT_EQ(server->err(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Flags, DemoServerAnswers,
    testing::Values(Answer{"help", "--help", "Usage: knockwright-demo-server "},
                    Answer{"shortHelp", "-h", "Usage: knockwright-demo-server "},
                    Answer{"version", "--version",
                           std::string("knockwright-demo-server ") + KW_PROJECT_VERSION + "\n"}),
    [](const testing::TestParamInfo<Answer>& info) { return std::string(info.param.name); });

TEST_F(DemoRun, HelpStatesTheBuiltInSessionsLengthOnce) {
    startServer({"--help"});
    ASSERT_EQ(server->wait(10s), std::optional<int>(0));
    // 2 + 6 + 6 + 6 + 3 + 1 seconds of waits.
    EXPECT_NE(server->out().find("built-in session of 24 s"), std::string::npos) << server->out();
    EXPECT_EQ(server->out().find("about"), std::string::npos) << server->out();
}

// A band: two clients on one host join one server on a port of its own, each
// gets every instruction, and each one's typed lines come with its address.
TEST_F(DemoRun, EveryClientOfABandGetsEveryInstruction) {
    startServer({"--interactive", "--port", "4187"}, /*pipeStdin=*/true);
    ASSERT_TRUE(server->waitForOutput("listening on TCP port 4187\n", 10s)) << server->out();

    std::vector<std::unique_ptr<ChildProcess>> band;
    for (int i = 0; i < 2; ++i) {
        startClient(true, {"--server", "127.0.0.1:4187"});
        band.push_back(std::move(client));
    }
    // Both have joined before anything is played: the server has heard each
    // identify itself (a client says it is connected before the server has).
    const auto identifiedCount = [&] {
        const std::string narration = server->out();
        std::size_t count = 0;
        for (auto at = narration.find("identified itself as: Knockwright"); at != std::string::npos;
             at = narration.find("identified itself as: Knockwright", at + 1)) {
            ++count;
        }
        return count;
    };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (identifiedCount() < 2) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << server->out();
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(band[0]->writeStdin("from the first\n").has_value());
    ASSERT_TRUE(server->waitForOutput(" says: from the first\n", 10s)) << server->out();
    ASSERT_TRUE(server->writeStdin("say Bar 1\ntempo 120\nsay Bar 2\noff\nquit\n").has_value());

    for (auto& member : band) {
        auto status = member->wait(20s);
        EXPECT_EQ(status, std::optional<int>(0)) << member->out();
        const std::string out = member->out();
        const std::string connected(connectedText);
        const auto at = out.find(connected);
        ASSERT_NE(at, std::string::npos) << out;
        EXPECT_EQ(out.substr(at + connected.size()),
                  "Bar 1\nBar 2\nStream interrupted, couldn't receive instruction! Error: EOF");
        EXPECT_EQ(member->err(), "");
    }
    EXPECT_EQ(server->wait(20s), std::optional<int>(0)) << server->out();
    const std::string narration = server->out();
    EXPECT_EQ(identifiedCount(), 2u) << narration;
    expectInOrder(narration, {"client 127.0.0.1:", " says: from the first\n", "say \"Bar 1\"\n",
                              "quit\n", "closing the connection to client 127.0.0.1:",
                              "closing the connection to client 127.0.0.1:", "session over\n"});
    EXPECT_EQ(server->err(), "");
}

// What a client types reaches the server's terminal inert: an escape
// sequence or a bell shows as text, and cannot drive the terminal.
TEST_F(DemoRun, ClientTextIsShownInertOnATerminal) {
    // script(1) gives the server a terminal for its standard output and
    // copies what appears there to its own.
    ChildProcess::Options options;
    options.argv = {"/usr/bin/script", "-qfec",
                    std::string(KW_DEMO_SERVER_PATH) + " --interactive --port 4187", "/dev/null"};
    options.workingDirectory = workDirectory.string();
    auto started = ChildProcess::start(options);
    ASSERT_TRUE(started.has_value()) << started.error().message;
    server = std::move(*started);
    ASSERT_TRUE(server->waitForOutput("listening on TCP port 4187", 10s)) << server->out();

    startClient(true, {"--server", "127.0.0.1:4187"});
    ASSERT_TRUE(client->waitForOutput(std::string(connectedText), 10s)) << client->out();
    ASSERT_TRUE(client->writeStdin("red \x1b[31mtext\x07 bell\n").has_value());
    ASSERT_TRUE(server->waitForOutput(" says: red ^[[31mtext^G bell", 10s)) << server->out();
    EXPECT_EQ(server->out().find('\x1b'), std::string::npos) << "a raw escape reached the terminal";
    EXPECT_EQ(server->out().find('\x07'), std::string::npos) << "a raw bell reached the terminal";
    ASSERT_TRUE(server->writeStdin("quit\n").has_value());
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_EQ(server->wait(20s), std::optional<int>(0)) << server->out();
}

// A connection to the server as a hand-made client, to see the bytes a real
// one would get.
serverkit::Connection connectTo(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote), 0);
    return serverkit::Connection(fd);
}

// A client that joins while a tempo plays gets it, on the band's beat (the
// timing is measured in session_test.cpp); a stray that names itself wrongly
// is dropped, and a client that leaves ends nothing.
TEST_F(DemoRun, LateJoinerGetsTheTempoAndOthersComingAndGoingChangeNothing) {
    startServer({"--interactive", "--port", "4187"}, /*pipeStdin=*/true);
    ASSERT_TRUE(server->waitForOutput("listening on TCP port 4187\n", 10s)) << server->out();
    // The band, here one member that takes every instruction once.
    serverkit::Connection band = connectTo(4187);
    EXPECT_EQ(band.readLine(10s).value_or(""), "Welcome to Quillmarch!");
    ASSERT_TRUE(band.send("Knockwright\r\n").has_value());
    ASSERT_TRUE(server->waitForOutput("identified itself as: Knockwright\n", 10s)) << server->out();
    ASSERT_TRUE(server->writeStdin("tempo 90\n").has_value());
    EXPECT_EQ(band.readLine(10s).value_or(""), "5");
    EXPECT_EQ(band.readLine(10s).value_or(""), "90");

    serverkit::Connection stray = connectTo(4187);
    EXPECT_EQ(stray.readLine(10s).value_or(""), "Welcome to Quillmarch!");
    ASSERT_TRUE(stray.send("Intruder\r\n").has_value());
    auto strayRest = stray.readToEnd(10s);
    ASSERT_TRUE(strayRest.has_value()) << strayRest.error().message;
    EXPECT_EQ(*strayRest, "");
    EXPECT_TRUE(server->waitForOutput(
        " identified itself as \"Intruder\", not as \"Knockwright\"; dropped it\n", 10s))
        << server->out();

    startClient(true, {"--server", "127.0.0.1:4187"});
    ASSERT_TRUE(client->waitForOutput(std::string(connectedText), 10s)) << client->out();
    client->signal(SIGKILL);
    // Killed with the tempo unread, it may look reset rather than closed.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (server->out().find(" left\n") == std::string::npos &&
           server->out().find("lost client 127.0.0.1:") == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << server->out();
        std::this_thread::sleep_for(20ms);
    }

    serverkit::Connection late = connectTo(4187);
    EXPECT_EQ(late.readLine(10s).value_or(""), "Welcome to Quillmarch!");
    ASSERT_TRUE(late.send("Knockwright\r\n").has_value());
    EXPECT_EQ(late.readLine(10s).value_or(""), "5");
    EXPECT_EQ(late.readLine(10s).value_or(""), "90");
    ASSERT_TRUE(server->writeStdin("say still here\n").has_value());
    EXPECT_EQ(late.readLine(10s).value_or(""), "6");
    EXPECT_EQ(late.readLine(10s).value_or(""), "still here");

    server->closeStdin();
    auto lateRest = late.readToEnd(10s);
    ASSERT_TRUE(lateRest.has_value()) << lateRest.error().message;
    EXPECT_EQ(*lateRest, "");
    late.close();
    // The late joiners' tempo went to them alone.
    EXPECT_EQ(band.readToEnd(10s).value_or("no end of stream"), "6\r\nstill here\r\n");
    band.close();
    EXPECT_EQ(server->wait(20s), std::optional<int>(0)) << server->out();
    EXPECT_EQ(server->err(), "");
}

// A late joiner waits for the band's beat to get the tempo; a new tempo sent
// meanwhile reaches it with everybody, and the old one never comes.
TEST_F(DemoRun, TempoChangedWhileALateJoinerWaitsForTheBeatReachesItOnce) {
    startServer({"--interactive", "--port", "4187"}, /*pipeStdin=*/true);
    ASSERT_TRUE(server->waitForOutput("listening on TCP port 4187\n", 10s)) << server->out();
    // One beat a minute: the late joiner's beat is far off.
    ASSERT_TRUE(server->writeStdin("tempo 1\n").has_value());
    ASSERT_TRUE(server->waitForOutput("nobody got that\n", 10s)) << server->out();
    serverkit::Connection late = connectTo(4187);
    EXPECT_EQ(late.readLine(10s).value_or(""), "Welcome to Quillmarch!");
    ASSERT_TRUE(late.send("Knockwright\r\n").has_value());
    ASSERT_TRUE(
        server->waitForOutput("gets the tempo that is playing on the band's beat, in ", 10s))
        << server->out();
    ASSERT_TRUE(server->writeStdin("tempo 120\nquit\n").has_value());
    EXPECT_EQ(late.readToEnd(20s).value_or("no end of stream"), "5\r\n120\r\n");
    late.close();
    EXPECT_EQ(server->wait(20s), std::optional<int>(0)) << server->out();
    EXPECT_EQ(server->out().find("got the tempo on the beat"), std::string::npos) << server->out();
}

} // namespace
} // namespace kw::test
