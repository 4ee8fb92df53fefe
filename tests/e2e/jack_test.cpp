// The client as a JACK client: at a server rate other than the mix's, on the
// ports a name chooses, and as listed. A private jackd on its dummy driver,
// recorded from its playback ports' monitors.
#include "sound_run.hpp"
#include "support/jack_server.hpp"

#include <thread>

namespace kw::test {
namespace {

class JackRun : public ClientRun {
protected:
    void SetUp() override {
        ClientRun::SetUp();
        if (const char* other = std::getenv("KW_E2E_CLIENT"); other != nullptr && *other != '\0') {
            GTEST_SKIP() << "JACK is a Linux sound server";
        }
        if (!JackServer::installed()) {
            GTEST_SKIP() << "JACK is not installed (jackd2)";
        }
    }

    void TearDown() override {
        recorder.reset();
        ClientRun::TearDown();
        server.reset();
    }

    void startServer(JackServer::Settings settings) {
        server = std::make_unique<JackServer>(settings);
        server->prepare(workDirectory);
        ASSERT_NO_FATAL_FAILURE(server->start());
        clientEnvironment = server->clientEnvironment();
        clientArguments = server->clientArguments();
    }

    // The client joins and clicks at `tempo` for `length` once its output has
    // settled; the onsets recorded on playback ports `first` and the next,
    // in frames at the server's rate, and the ticks due meanwhile.
    struct Heard {
        std::vector<std::int64_t> onsets;
        std::int64_t ticks = 0;
    };
    Heard clickRun(int tempo, std::chrono::milliseconds length, int first = 1,
                   std::vector<std::string> options = {}) {
        Heard heard;
        recorder = server->recordPorts(first);
        EXPECT_TRUE(recorder);
        if (!recorder) {
            return heard;
        }
        startClient(false, std::move(options));
        serverkit::Connection connection = joinClient();
        EXPECT_TRUE(client->waitForOutput(connectedText, 10s));
        std::this_thread::sleep_for(1500ms);
        EXPECT_TRUE(connection.send("5\r\n" + std::to_string(tempo) + "\r\n").has_value());
        const auto tempoAt = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(length);
        EXPECT_TRUE(connection.send("5\r\noff\r\n").has_value());
        const auto offAt = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(500ms);
        // Recorded while the client runs: JACK plays an ended client's last
        // period again until it sees it gone.
        heard.onsets = analysis::findOnsets(PulseDaemon::stopRecorder(*recorder));
        connection.shutdownSend();
        EXPECT_EQ(exitStatus(), 0);
        EXPECT_EQ(client->err(), "");
        heard.ticks = (offAt - tempoAt) / std::chrono::milliseconds(60000 / tempo);
        return heard;
    }

    // The intervals between neighbouring onsets, in ms at the server's rate.
    std::string describe(const std::vector<std::int64_t>& onsets) const {
        std::string all;
        for (std::size_t i = 1; i < onsets.size(); ++i) {
            all += std::to_string(static_cast<double>(onsets[i] - onsets[i - 1]) * 1000.0 /
                                  server->rate()) +
                   " ";
        }
        return all;
    }

    std::unique_ptr<JackServer> server;
    std::unique_ptr<ChildProcess> recorder;
};

// The mix runs at 44.1 kHz; a server at 48 kHz gets it converted, every
// click once and on the tempo's grid.
TEST_F(JackRun, ClicksAtTheServersOtherRateKeepTheTempo) {
    ASSERT_NO_FATAL_FAILURE(startServer({.rate = 48000, .period = 1024}));
    const Heard heard = clickRun(120, 4250ms);
    EXPECT_EQ(static_cast<std::int64_t>(heard.onsets.size()), heard.ticks)
        << "intervals (ms): " << describe(heard.onsets);
    for (std::size_t i = 1; i < heard.onsets.size(); ++i) {
        const double interval =
            static_cast<double>(heard.onsets[i] - heard.onsets[i - 1]) * 1000.0 / 48000.0;
        // Give or take a period, which the dummy driver may lose against
        // the clock on a loaded machine (sound_server_paths_test.cpp).
        EXPECT_NEAR(interval, 500.0, 20.0 + 1024 / 48.0)
            << "intervals (ms): " << describe(heard.onsets);
    }
}

// A name is the port that gets the left channel; the right goes to the
// port after it. The others hear nothing.
TEST_F(JackRun, ANamedPortAndTheNextOneGetTheClicks) {
    ASSERT_NO_FATAL_FAILURE(startServer({.playbackPorts = 4}));
    auto unchosen = server->recordPorts(1);
    ASSERT_TRUE(unchosen);
    const Heard heard = clickRun(240, 2600ms, 3, {"--device", "system:playback_3"});
    EXPECT_GE(heard.onsets.size(), 9u) << "intervals (ms): " << describe(heard.onsets);
    const auto silent = analysis::findOnsets(PulseDaemon::stopRecorder(*unchosen));
    EXPECT_TRUE(silent.empty()) << silent.size() << " clicks on ports 1 and 2";
}

// The ports' names as JACK has them, its physical playback ports only, in
// its order; with a server that hangs, none, within the sound system's
// time to answer.
TEST_F(JackRun, ListsThePhysicalPlaybackPortsAndEndsWhenTheServerHangs) {
    ASSERT_NO_FATAL_FAILURE(startServer({.playbackPorts = 3}));
    startClient(false, {"--list-devices"});
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_EQ(client->out(),
              "jack\tsystem:playback_1\njack\tsystem:playback_2\njack\tsystem:playback_3\n");
    EXPECT_EQ(client->err(), "");

    server->hang(true);
    startClient(false, {"--list-devices"});
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_EQ(client->out(), "No audio output device found.\n");
    EXPECT_EQ(client->err(), "");
    server->hang(false);
}

} // namespace
} // namespace kw::test
