// The click through a real sound server: a private PulseAudio daemon with a
// null sink, recorded from the sink's monitor.
#include "client_fixture.hpp"

#include "onsets.hpp"

#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>

namespace kw::test {
namespace {

class SoundServerRun : public ClientRun {
protected:
    void SetUp() override {
        ClientRun::SetUp();
        const auto runtime = workDirectory / "pulse";
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        socketPath = (runtime / "native").string();
        serverEnvironment = {"HOME=" + workDirectory.string(), "XDG_RUNTIME_DIR=" + runtime.string(),
                             "PULSE_SERVER=unix:" + socketPath};
        ChildProcess::Options options;
        options.argv = {"/usr/bin/pulseaudio",
                        "--daemonize=no",
                        "-n",
                        "--exit-idle-time=-1",
                        "--log-target=stderr",
                        "--load=module-null-sink sink_name=kwsink",
                        "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socketPath};
        options.environment = serverEnvironment;
        options.pipeStdin = false;
        auto started = ChildProcess::start(options);
        ASSERT_TRUE(started.has_value()) << started.error().message;
        soundServer = std::move(*started);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!std::filesystem::exists(socketPath)) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline)
                << "PulseAudio did not start:\n"
                << soundServer->err();
            std::this_thread::sleep_for(10ms);
        }
    }

    void TearDown() override {
        recorder.reset();
        ClientRun::TearDown();
        soundServer.reset();
    }

    void startRecording() {
        ChildProcess::Options options;
        options.argv = {"/usr/bin/parec",         "--device=kwsink.monitor", "--format=s16le",
                        "--rate=44100",           "--channels=2",            "--raw",
                        "--latency-msec=20"};
        options.environment = serverEnvironment;
        options.pipeStdin = false;
        auto started = ChildProcess::start(options);
        ASSERT_TRUE(started.has_value()) << started.error().message;
        recorder = std::move(*started);
    }

    std::vector<std::int64_t> stopRecording() {
        // The sink renders ahead of real time and parec drops what it still
        // holds when stopped: let the end of the run come through first.
        std::this_thread::sleep_for(2500ms);
        recorder->signal(SIGTERM);
        recorder->wait(10s);
        const std::string raw = recorder->out();
        recordedSeconds = static_cast<double>(raw.size()) / (44100.0 * 4);
        std::vector<std::int16_t> samples(raw.size() / 2);
        std::memcpy(samples.data(), raw.data(), samples.size() * 2);
        return analysis::findOnsets(samples);
    }

    double recordedSeconds = 0;
    std::string socketPath;
    std::vector<std::string> serverEnvironment;
    std::unique_ptr<ChildProcess> soundServer;
    std::unique_ptr<ChildProcess> recorder;
};

TEST_F(SoundServerRun, ClicksReachTheSoundServerAtTheTempo) {
    startRecording();
    clientEnvironment = serverEnvironment;
    startClient();
    serverkit::Connection server = joinClient();
    ASSERT_TRUE(client->waitForOutput(connectedText, 10s));
    ASSERT_TRUE(server.send("5\r\n120\r\n").has_value());
    // A new stream may be held back by the sound server for its first two
    // seconds; the client clicks on its silent clock meanwhile.
    std::this_thread::sleep_for(5200ms);
    ASSERT_TRUE(server.send("5\r\noff\r\n").has_value());
    std::this_thread::sleep_for(500ms);
    server.shutdownSend();
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_EQ(client->err(), "");

    const auto onsets = stopRecording();
    // Six ticks in 3.2 s at 500 ms; the first may fall on either side of the
    // cut, depending on when the server woke.
    std::string heard;
    for (auto onset : onsets) {
        heard += std::to_string(onset / 44) + " ms ";
    }
    ASSERT_GE(onsets.size(), 5u) << "clicks heard: " << heard << "in " << recordedSeconds << " s";
    EXPECT_LE(onsets.size(), 11u);
    for (std::size_t i = 1; i < onsets.size(); ++i) {
        const double interval = static_cast<double>(onsets[i] - onsets[i - 1]) / 44.1;
        EXPECT_GT(interval, 400.0) << "click " << i;
        EXPECT_LT(interval, 600.0) << "click " << i;
    }
}

TEST_F(ClientRun, RunsSilentlyWithoutASoundServer) {
    clientEnvironment = {"PULSE_SERVER=unix:/nonexistent/native"};
    startClient();
    serverkit::Connection server = joinClient();
    ASSERT_TRUE(client->waitForOutput(connectedText, 10s));
    ASSERT_TRUE(server.send("5\r\n600\r\n6\r\nclicking\r\n").has_value());
    ASSERT_TRUE(client->waitForOutput("clicking\n", 10s));
    std::this_thread::sleep_for(500ms);
    server.shutdownSend();
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_EQ(client->err(), ""); // no library chatter
}

} // namespace
} // namespace kw::test
