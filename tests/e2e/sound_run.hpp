// The real client against a private sound server with one null sink,
// recorded from the sink's monitor.
#pragma once

#include "client_fixture.hpp"
#include "support/sound_servers.hpp"

#include "onsets.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace kw::test {

// What the client says when its sound server goes away and comes back.
inline constexpr std::string_view lostThenFound =
    "knockwright: audio output lost; the clicks are silent until it is back\n"
    "knockwright: audio output found; the clicks are heard again\n";

// What it says when it starts without its sound server, or before the server
// answers, and plays once it does.
inline constexpr std::string_view noneThenFound =
    "knockwright: no audio output found; the clicks are silent until one appears\n"
    "knockwright: audio output found; the clicks are heard again\n";

// The client against a sound server with one null sink, by default a
// PulseAudio daemon.
class SoundServerRun : public ClientRun {
protected:
    void SetUp() override {
        ClientRun::SetUp();
        soundServer = makeSoundServer();
        soundServer->prepare(workDirectory);
        ASSERT_NO_FATAL_FAILURE(startSoundServer());
        serverEnvironment = soundServer->clientEnvironment();
        serverArguments = soundServer->clientArguments();
    }

    void TearDown() override {
        recorder.reset();
        ClientRun::TearDown();
        soundServer.reset();
    }

    virtual std::unique_ptr<SoundServer> makeSoundServer() {
        return std::make_unique<PulseDaemon>();
    }

    void startSoundServer() { soundServer->startWithSink(NullSink{"kwsink", "kwsink"}); }
    void killSoundServer() { soundServer->kill(); }
    void startRecording() {
        recorder = soundServer->record("kwsink");
        ASSERT_TRUE(recorder);
    }

    // The click onsets recorded so far, as frame offsets from the start of the
    // recording.
    std::vector<std::int64_t> stopRecording() {
        const auto samples = PulseDaemon::stopRecorder(*recorder);
        recordedSeconds = static_cast<double>(samples.size()) / (44100.0 * 2);
        return analysis::findOnsets(samples);
    }

    struct Heard {
        std::vector<std::int64_t> onsets; // frames from the recording's start
        std::int64_t ticks = 0;           // due between the tempo and "off"
    };

    // The client joins; after `holdBack` (past the hold-back a sound server
    // may put on a new stream) it gets tempo 120 for `length`, then "off" and
    // the end of the connection. It must end with status 0 and nothing on
    // standard error; what was heard is returned. `patience` covers a slow
    // start (Wine) and the sound still under way at the end. `beforeTempo`,
    // when given, runs after the hold-back.
    Heard playAtTempo120(std::chrono::milliseconds holdBack, std::chrono::milliseconds length,
                         std::chrono::milliseconds tail, std::chrono::seconds patience,
                         const std::function<void()>& beforeTempo = {}) {
        Heard heard;
        startRecording();
        useSoundServer();
        startClient();
        serverkit::Connection server = joinClient();
        EXPECT_TRUE(client->waitForOutput(connectedText, patience));
        std::this_thread::sleep_for(holdBack);
        if (beforeTempo) {
            beforeTempo();
        }
        EXPECT_TRUE(server.send("5\r\n120\r\n").has_value());
        const auto tempoAt = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(length);
        EXPECT_TRUE(server.send("5\r\noff\r\n").has_value());
        const auto offAt = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(tail);
        // Recorded while the client still runs: what a sound server plays
        // once a client has ended is not the client's (JACK plays a client's
        // last period again until it sees the client gone).
        heard.onsets = stopRecording();
        server.shutdownSend();
        EXPECT_EQ(exitStatus(patience), 0);
        EXPECT_TRUE(std::ranges::find(acceptedErrors, client->err()) != acceptedErrors.end())
            << client->err();
        heard.ticks =
            std::chrono::duration_cast<std::chrono::milliseconds>(offAt - tempoAt) / 500ms;
        return heard;
    }

    std::unique_ptr<SoundServer> soundServer;
    double recordedSeconds = 0;
    // What playAtTempo120 lets the client say on standard error.
    std::vector<std::string> acceptedErrors{""};
    // Once the output says its sound is back (on a loaded machine under a
    // sanitizer that may take a while), the clicks go on for `clicking`, part
    // of which a new stream may be held back for.
    void awaitSoundBack(std::chrono::milliseconds clicking) {
        ASSERT_TRUE(client->waitForError("knockwright: audio output found", 30s)) << client->err();
        std::this_thread::sleep_for(clicking);
    }

    // Stops the clicks and ends the run, which must end well with `errors` on
    // standard error; what was recorded.
    std::vector<std::int64_t> endRun(serverkit::Connection& server, std::string_view errors) {
        EXPECT_TRUE(server.send("5\r\noff\r\n6\r\nback\r\n").has_value());
        EXPECT_TRUE(client->waitForOutput("back\n", 5s));
        // While the client still runs, as in playAtTempo120.
        const std::vector<std::int64_t> onsets = stopRecording();
        server.shutdownSend();
        EXPECT_EQ(exitStatus(), 0);
        EXPECT_EQ(client->err(), std::string(errors));
        return onsets;
    }

    // The client plays to the sound server.
    void useSoundServer() {
        clientEnvironment = serverEnvironment;
        clientArguments = serverArguments;
    }

    std::vector<std::string> serverEnvironment;
    std::vector<std::string> serverArguments;
    std::unique_ptr<ChildProcess> recorder;
};

} // namespace kw::test
