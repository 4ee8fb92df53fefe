// A private PulseAudio daemon with null sinks to play into, recorded from the
// sinks' monitors. The daemon can be killed and started again in the middle of
// a run, and sinks can come and go.
#pragma once

#include "client_fixture.hpp"

#include "onsets.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kw::test {

// Whether a server listens on the Unix socket at `path`.
inline bool acceptsConnections(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const bool accepted =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return accepted;
}

// A null sink as a device: its PulseAudio name (whose monitor is recorded) and
// the description applications see as the device's name.
struct NullSink {
    std::string name;
    std::string description;

    std::string moduleArguments() const {
        return "sink_name=" + name + " sink_properties=device.description=" + description;
    }
};

// A private sound server that a client can play to, with null sinks whose
// monitors can be recorded. The server can be killed without warning and
// started again in the middle of a run. Failures are the test's own (gtest
// assertions), so callers wrap start() in ASSERT_NO_FATAL_FAILURE.
class SoundServer {
public:
    virtual ~SoundServer() = default;
    // Everything the server keeps goes under `home`.
    virtual void prepare(const std::filesystem::path& home) = 0;
    // Starts the server with `sink` as its default device; returns once the
    // sink can be played to and recorded.
    virtual void startWithSink(const NullSink& sink) = 0;
    virtual void kill() = 0;
    // Starts recording `sink`'s monitor, raw s16le stereo at 44100 Hz.
    virtual std::unique_ptr<ChildProcess> record(const std::string& sink) = 0;
    // The settings a client needs to play to this server.
    virtual std::vector<std::string> clientEnvironment() const = 0;
};

// The PulseAudio daemon itself, in a runtime directory of its own under
// `home`.
class PulseDaemon : public SoundServer {
public:
    void prepare(const std::filesystem::path& home) override {
        const auto runtime = home / "pulse";
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        socketPath = (runtime / "native").string();
        environment = {"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + runtime.string(),
                       "PULSE_SERVER=unix:" + socketPath};
    }

    // Starts the daemon with `sinks` and returns once its socket is there.
    void start(const std::vector<NullSink>& sinks) {
        // A killed daemon leaves its socket behind; waiting for the file must
        // wait for the new daemon's.
        std::error_code ignored;
        std::filesystem::remove(socketPath, ignored);
        ChildProcess::Options options;
        options.argv = {"/usr/bin/pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1",
                        "--log-target=stderr"};
        for (const NullSink& sink : sinks) {
            options.argv.push_back("--load=module-null-sink " + sink.moduleArguments());
        }
        options.argv.push_back("--load=module-native-protocol-unix auth-anonymous=1 socket=" +
                               socketPath);
        options.environment = environment;
        options.pipeStdin = false;
        auto started = ChildProcess::start(options);
        ASSERT_TRUE(started.has_value()) << started.error().message;
        process = std::move(*started);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // The socket's file comes with bind(), a moment before the daemon
        // listens on it: a client in that moment is refused.
        while (!acceptsConnections(socketPath)) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "PulseAudio did not start:\n"
                                                                  << process->err();
            std::this_thread::sleep_for(10ms);
        }
    }

    void startWithSink(const NullSink& sink) override { start({sink}); }

    std::vector<std::string> clientEnvironment() const override { return environment; }

    // Kills the daemon without warning, as a crash would, and reaps it.
    void kill() override {
        process->signal(SIGKILL);
        EXPECT_TRUE(process->wait(10s).has_value());
        process.reset();
    }

    // Runs pactl against the daemon; its standard output.
    void pactl(std::vector<std::string> arguments, std::string* output = nullptr) {
        ChildProcess::Options options;
        options.argv = {"/usr/bin/pactl"};
        options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
        options.environment = environment;
        options.pipeStdin = false;
        auto started = ChildProcess::start(options);
        ASSERT_TRUE(started.has_value()) << started.error().message;
        const auto status = (*started)->wait(10s);
        ASSERT_EQ(status, 0) << "pactl " << arguments.front() << ": " << (*started)->err();
        if (output != nullptr) {
            *output = (*started)->out();
        }
    }

    void loadSink(const NullSink& sink) {
        pactl({"load-module", "module-null-sink", sink.moduleArguments()});
    }

    // Unloads the module that made `sink`, as when a device is unplugged.
    void unloadSink(const NullSink& sink) {
        std::string modules;
        ASSERT_NO_FATAL_FAILURE(pactl({"list", "short", "modules"}, &modules));
        // "<index>\tmodule-null-sink\tsink_name=<name> ..." per line.
        const std::string needle = "\tmodule-null-sink\t" + sink.moduleArguments();
        const auto at = modules.find(needle);
        ASSERT_NE(at, std::string::npos) << modules;
        const auto lineStart = modules.rfind('\n', at);
        const std::size_t from = lineStart == std::string::npos ? 0 : lineStart + 1;
        pactl({"unload-module", modules.substr(from, at - from)});
    }

    std::unique_ptr<ChildProcess> record(const std::string& sink) override {
        ChildProcess::Options options;
        options.argv = {"/usr/bin/parec",   "--device=" + sink + ".monitor",
                        "--format=s16le",   "--rate=44100",
                        "--channels=2",     "--raw",
                        "--latency-msec=20"};
        options.environment = environment;
        options.pipeStdin = false;
        auto started = ChildProcess::start(options);
        EXPECT_TRUE(started.has_value()) << started.error().message;
        return started ? std::move(*started) : nullptr;
    }

    // Stops a recorder and returns its samples.
    static std::vector<std::int16_t> stopRecorder(ChildProcess& recorder) {
        // The sink renders ahead of real time and parec drops what it still
        // holds when stopped: let the end of the run come through first.
        std::this_thread::sleep_for(2500ms);
        recorder.signal(SIGTERM);
        recorder.wait(10s);
        const std::string raw = recorder.out();
        std::vector<std::int16_t> samples(raw.size() / 2);
        std::memcpy(samples.data(), raw.data(), samples.size() * 2);
        return samples;
    }

    std::string socketPath;
    std::vector<std::string> environment;
    std::unique_ptr<ChildProcess> process;
};

// Settings of this process's environment, each given back at the end.
class Environment {
public:
    ~Environment() {
        // Latest first: a setting changed twice gets its first value back.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            const auto& [name, value] = *it;
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

    void set(const std::vector<std::string>& settings) {
        for (const std::string& setting : settings) {
            const auto equals = setting.find('=');
            const std::string name = setting.substr(0, equals);
            const char* old = std::getenv(name.c_str());
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            ::setenv(name.c_str(), setting.c_str() + equals + 1, 1);
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// "123 ms 623 ms ..." for a failure message.
inline std::string describeOnsets(const std::vector<std::int64_t>& onsets) {
    std::string heard;
    for (auto onset : onsets) {
        heard += std::to_string(onset / 44) + " ms ";
    }
    return heard;
}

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
        clientEnvironment = serverEnvironment;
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
        server.shutdownSend();
        EXPECT_EQ(exitStatus(patience), 0);
        EXPECT_EQ(client->err(), "");
        heard.onsets = stopRecording();
        heard.ticks =
            std::chrono::duration_cast<std::chrono::milliseconds>(offAt - tempoAt) / 500ms;
        return heard;
    }

    std::unique_ptr<SoundServer> soundServer;
    double recordedSeconds = 0;
    std::vector<std::string> serverEnvironment;
    std::unique_ptr<ChildProcess> recorder;
};

} // namespace kw::test
