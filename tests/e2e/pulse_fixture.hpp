// A private PulseAudio daemon with a null sink for the client to play into,
// recorded from the sink's monitor. The daemon can be killed and started again
// in the middle of a run.
#pragma once

#include "client_fixture.hpp"

#include "onsets.hpp"

#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>

namespace kw::test {

class SoundServerRun : public ClientRun {
protected:
    void SetUp() override {
        ClientRun::SetUp();
        const auto runtime = workDirectory / "pulse";
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        socketPath = (runtime / "native").string();
        serverEnvironment = {"HOME=" + workDirectory.string(),
                             "XDG_RUNTIME_DIR=" + runtime.string(),
                             "PULSE_SERVER=unix:" + socketPath};
        startSoundServer();
    }

    void TearDown() override {
        recorder.reset();
        ClientRun::TearDown();
        soundServer.reset();
    }

    // Starts the daemon and returns once its socket is there.
    void startSoundServer() {
        // A killed daemon leaves its socket behind; waiting for the file must
        // wait for the new daemon's.
        std::error_code ignored;
        std::filesystem::remove(socketPath, ignored);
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
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "PulseAudio did not start:\n"
                                                                  << soundServer->err();
            std::this_thread::sleep_for(10ms);
        }
    }

    // Kills the daemon without warning, as a crash would, and reaps it.
    void killSoundServer() {
        soundServer->signal(SIGKILL);
        EXPECT_TRUE(soundServer->wait(10s).has_value());
        soundServer.reset();
    }

    void startRecording() {
        ChildProcess::Options options;
        options.argv = {"/usr/bin/parec",   "--device=kwsink.monitor",
                        "--format=s16le",   "--rate=44100",
                        "--channels=2",     "--raw",
                        "--latency-msec=20"};
        options.environment = serverEnvironment;
        options.pipeStdin = false;
        auto started = ChildProcess::start(options);
        ASSERT_TRUE(started.has_value()) << started.error().message;
        recorder = std::move(*started);
    }

    // The click onsets recorded so far, as frame offsets from the start of the
    // recording.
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

    // "123 ms 623 ms ..." for a failure message.
    static std::string describeOnsets(const std::vector<std::int64_t>& onsets) {
        std::string heard;
        for (auto onset : onsets) {
            heard += std::to_string(onset / 44) + " ms ";
        }
        return heard;
    }

    double recordedSeconds = 0;
    std::string socketPath;
    std::vector<std::string> serverEnvironment;
    std::unique_ptr<ChildProcess> soundServer;
    std::unique_ptr<ChildProcess> recorder;
};

} // namespace kw::test
