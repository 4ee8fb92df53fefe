// The demo as tools/demo.sh runs it: the real demo server drives the real
// client through a short script, and both end by themselves.
#include "client_fixture.hpp"

#include <fstream>

namespace kw::test {
namespace {

constexpr std::string_view script = "# a short session\n"
                                    "say Bar 1\n"
                                    "tempo 120\n"
                                    "wait 1s\n"
                                    "say Bar 2\n"
                                    "tempo off\n"
                                    "wait 500ms\n"
                                    "say Bar 3\n"
                                    "quit\n";
constexpr milliseconds scriptLength = 1500ms;
// Discovery takes up to one announcement period; the rest is slack for a
// loaded machine.
constexpr milliseconds margin = 15s;

class DemoRun : public ClientRun {
protected:
    ChildProcess& startServer(std::vector<std::string> args) {
        ChildProcess::Options options;
        options.argv = {KW_DEMO_SERVER_PATH};
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        options.workingDirectory = workDirectory.string();
        options.pipeStdin = false;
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
                              "Bar 1\nBar 2\nBar 3\n"
                              "Stream interrupted, couldn't receive instruction! Error: EOF");
    EXPECT_EQ(client->err(), "");

    expectInOrder(server->out(),
                  {"client identified itself as: Knockwright\n", "say \"Bar 1\"\n",
                   "tempo 120 BPM\n", "clicks off\n", "say \"Bar 3\"\n", "closing the connection\n",
                   "the client left\n", "session over\n"});
    EXPECT_EQ(server->err(), "");
}

struct Refusal {
    const char* name;
    std::vector<std::string> args; // "SCRIPT" stands for the path of a bad script
    bool takePort;                 // hold TCP port 187 while the server starts
    std::string reason;            // found in its standard error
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
                    Refusal{"missingScript",
                            {"--script", "/nonexistent/session.txt"},
                            false,
                            "script /nonexistent/session.txt could not be opened"}),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

} // namespace
} // namespace kw::test
