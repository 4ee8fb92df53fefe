// The click on each way a desktop or a studio may carry it to the speakers: a
// PulseAudio daemon, reached directly or through ALSA's PulseAudio plugin,
// PipeWire through its PulseAudio server, PipeWire reached natively, and a
// JACK server. Each is a private server with a null sink, recorded from the
// sink's monitor (JACK's dummy driver, recorded from its playback ports'
// monitors).
#include "sound_run.hpp"
#include "support/jack_server.hpp"

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <thread>

namespace kw::test {
namespace {

enum class Path { pulseAudio, alsaThroughPulse, pipeWirePulse, pipeWireNative, jack };

std::string pathName(const testing::TestParamInfo<Path>& info) {
    switch (info.param) {
    case Path::pulseAudio:
        return "PulseAudio";
    case Path::alsaThroughPulse:
        return "AlsaThroughPulse";
    case Path::pipeWirePulse:
        return "PipeWireThroughPulse";
    case Path::pipeWireNative:
        return "PipeWireNative";
    case Path::jack:
        return "Jack";
    }
    return "unknown";
}

void PrintTo(Path path, std::ostream* out) {
    *out << pathName(testing::TestParamInfo<Path>(path, 0));
}

// The client's threads, counted from /proc.
std::size_t threadCount(pid_t pid) {
    const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
    std::error_code error;
    std::size_t count = 0;
    for (auto it = std::filesystem::directory_iterator(tasks, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        ++count;
    }
    return count;
}

class SoundServerPath : public SoundServerRun, public testing::WithParamInterface<Path> {
protected:
    void SetUp() override {
        if (GetParam() == Path::jack && !JackServer::installed()) {
            GTEST_SKIP() << "JACK is not installed (jackd2)";
        }
        if ((GetParam() == Path::pipeWirePulse || GetParam() == Path::pipeWireNative) &&
            !PipeWireServer::installed()) {
            GTEST_SKIP() << "PipeWire is not installed (pipewire, pipewire-pulse, wireplumber, "
                            "libspa-0.2-modules, dbus-daemon)";
        }
        SoundServerRun::SetUp();
        if (GetParam() == Path::alsaThroughPulse) {
            // ALSA's PulseAudio plugin (libasound2-plugins) finds the daemon
            // as libpulse does.
            serverArguments = {"--audio-backend", "alsa", "--device", "pulse"};
        }
    }

    std::unique_ptr<SoundServer> makeSoundServer() override {
        switch (GetParam()) {
        case Path::pipeWirePulse:
            return std::make_unique<PipeWireServer>(PipeWireServer::Client::throughPulse);
        case Path::pipeWireNative:
            return std::make_unique<PipeWireServer>(PipeWireServer::Client::native);
        case Path::jack:
            return std::make_unique<JackServer>();
        case Path::pulseAudio:
        case Path::alsaThroughPulse:
            break;
        }
        return std::make_unique<PulseDaemon>();
    }

    // How far an interval may be off: 20 ms. JACK's dummy driver keeps time
    // by sleeping, and a period it wakes up for late on a loaded machine is
    // time its frames lose against the clock, up to about a period (23 ms
    // at 1024 frames); the client follows the clock, so one interval in the
    // recording of the frames is that much short.
    double slack() const { return GetParam() == Path::jack ? 20.0 + 1024 / 44.1 : 20.0; }

    // Every interval between neighbouring onsets is the tempo's, give or take
    // `slack` (a beat lost in between shows as a double interval).
    static void expectSteady(const std::vector<std::int64_t>& onsets, double intervalMs,
                             double slackMs) {
        for (std::size_t i = 1; i < onsets.size(); ++i) {
            const double interval = static_cast<double>(onsets[i] - onsets[i - 1]) / 44.1;
            EXPECT_NEAR(interval, intervalMs, slackMs) << "between clicks " << i - 1 << " and " << i
                                                       << "; heard " << describeOnsets(onsets);
        }
    }
};

TEST_P(SoundServerPath, EveryClickIsHeardAtTheTempo) {
    const Heard heard = playAtTempo120(3s, 4250ms, 500ms, 10s);
    // A tick every 500 ms from the tempo until it stops, each one heard once.
    EXPECT_EQ(static_cast<std::int64_t>(heard.onsets.size()), heard.ticks)
        << "heard " << describeOnsets(heard.onsets) << "in " << recordedSeconds << " s";
    expectSteady(heard.onsets, 500.0, slack());
}

TEST_P(SoundServerPath, ClicksComeBackAfterTheServerIsKilledAndRestarted) {
    useSoundServer();
    startClient();
    serverkit::Connection server = joinClient();
    ASSERT_TRUE(server.send("5\r\n300\r\n").has_value()); // a click every 200 ms
    std::this_thread::sleep_for(2500ms);
    const std::size_t threadsBefore = threadCount(client->pid());
    ASSERT_GT(threadsBefore, 0u);
    killSoundServer();
    // Instructions are carried out while there is no sound server.
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(server.send("6\r\nwithout sound\r\n").has_value());
    ASSERT_TRUE(client->waitForOutput("without sound\n", 5s)) << client->err();
    ASSERT_NO_FATAL_FAILURE(startSoundServer());
    ASSERT_NO_FATAL_FAILURE(startRecording());
    // A device that merely stopped asking for buffers is given up after a
    // few seconds, then tried again every second.
    ASSERT_NO_FATAL_FAILURE(awaitSoundBack(5s));
    // The device was closed and opened again, maybe tried several times in
    // between: none of it may leave a thread behind. A thread of an attempt
    // still under way is gone a moment later; a leaked one stays.
    std::size_t fewest = threadCount(client->pid());
    for (int i = 0; i < 10 && fewest > threadsBefore; ++i) {
        std::this_thread::sleep_for(100ms);
        fewest = std::min(fewest, threadCount(client->pid()));
    }
    EXPECT_LE(fewest, threadsBefore);
    // The output says when the sound went and when it came back, once each.
    const auto onsets = endRun(server, lostThenFound);
    // Clicks that are back keep the tempo: at least the last two seconds'.
    ASSERT_GE(onsets.size(), 10u) << "clicks heard after the restart: " << describeOnsets(onsets)
                                  << "in " << recordedSeconds << " s";
    const std::vector<std::int64_t> lastOnes(onsets.end() - 10, onsets.end());
    expectSteady(lastOnes, 200.0, slack());
}

// While the sound server hangs the client runs on as if it had none: the
// server's text is shown and typed lines are sent at once, and the clicks go
// on in silence.
void expectNothingHeldUp(ChildProcess& client, serverkit::Connection& server, int round) {
    const std::string text = "while it hangs " + std::to_string(round);
    ASSERT_TRUE(server.send("6\r\n" + text + "\r\n").has_value());
    EXPECT_TRUE(client.waitForOutput(text + "\n", 5s)) << "round " << round << ": " << client.err();
    const std::string typed = "typed while it hangs " + std::to_string(round);
    ASSERT_TRUE(client.writeStdin(typed + "\n").has_value());
    EXPECT_EQ(server.readLine(5s).value_or("nothing"), "6") << "round " << round;
    EXPECT_EQ(server.readLine(5s).value_or("nothing"), typed) << "round " << round;
}

// A sound server that hangs (stopped) when the client starts is a device
// that is not there: the client joins and runs, says it has no sound, and is
// heard once the server goes on.
TEST_P(SoundServerPath, AServerHungAtTheStartHoldsNothingUp) {
    soundServer->hang(true);
    useSoundServer();
    startClient(/*pipeStdin=*/true);
    serverkit::Connection server = joinClient();
    ASSERT_TRUE(client->waitForOutput(connectedText, 5s));
    ASSERT_TRUE(server.send("5\r\n300\r\n").has_value()); // a click every 200 ms
    for (int round = 0; round < 3; ++round) {
        ASSERT_NO_FATAL_FAILURE(expectNothingHeldUp(*client, server, round));
    }
    soundServer->hang(false);
    ASSERT_NO_FATAL_FAILURE(startRecording());
    // An opening under way when the server went on completes, or the next
    // one does.
    ASSERT_NO_FATAL_FAILURE(awaitSoundBack(5s));
    const auto onsets = endRun(server, noneThenFound);
    ASSERT_GE(onsets.size(), 10u) << "clicks heard once the server went on: "
                                  << describeOnsets(onsets) << "in " << recordedSeconds << " s";
    expectSteady(std::vector<std::int64_t>(onsets.end() - 10, onsets.end()), 200.0, slack());
}

// A sound server that hangs in the middle of a run holds nothing up either:
// the loss is told while it hangs (however long closing the device would
// wait for it), and the clicks are heard again a few seconds after it goes
// on.
TEST_P(SoundServerPath, AServerThatHangsMidRunHoldsNothingUp) {
    useSoundServer();
    startClient(/*pipeStdin=*/true);
    serverkit::Connection server = joinClient();
    ASSERT_TRUE(server.send("5\r\n300\r\n").has_value());
    // Past the sound server's hold-back of a new stream.
    std::this_thread::sleep_for(2500ms);
    soundServer->hang(true);
    const auto hungAt = std::chrono::steady_clock::now();
    bool told = false;
    for (int round = 0; std::chrono::steady_clock::now() - hungAt < 6s || !told; ++round) {
        ASSERT_NO_FATAL_FAILURE(expectNothingHeldUp(*client, server, round));
        told = client->waitForError("knockwright: audio output lost", 500ms);
        if (!told && std::chrono::steady_clock::now() - hungAt > 20s) {
            soundServer->hang(false);
            FAIL() << "the loss was not told while the sound server hung: " << client->err();
        }
    }
    soundServer->hang(false);
    ASSERT_NO_FATAL_FAILURE(startRecording());
    ASSERT_NO_FATAL_FAILURE(awaitSoundBack(5s));
    // Quiet for longer than any hold-back, the device was given up.
    const auto onsets = endRun(server, lostThenFound);
    ASSERT_GE(onsets.size(), 10u) << "clicks heard once the server went on: "
                                  << describeOnsets(onsets) << "in " << recordedSeconds << " s";
    expectSteady(std::vector<std::int64_t>(onsets.end() - 10, onsets.end()), 200.0, slack());
}

INSTANTIATE_TEST_SUITE_P(Paths, SoundServerPath,
                         testing::Values(Path::pulseAudio, Path::alsaThroughPulse,
                                         Path::pipeWirePulse, Path::pipeWireNative, Path::jack),
                         pathName);

} // namespace
} // namespace kw::test
