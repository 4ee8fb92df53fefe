// Private sound servers with null sinks to play into, recorded from the
// sinks' monitors: a PulseAudio daemon, and PipeWire with its session manager
// and its PulseAudio server. A server can be killed and started again in the
// middle of a run, and sinks can come and go.
#pragma once

#include "support/child_process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kw::test {

using namespace std::chrono_literals;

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
    // Stops the server's processes (SIGSTOP), as a server that hangs, and
    // lets them go on again (SIGCONT).
    virtual void hang(bool hanging) = 0;
    // Starts recording `sink`'s monitor, raw s16le stereo at 44100 Hz.
    virtual std::unique_ptr<ChildProcess> record(const std::string& sink) = 0;
    // The settings a client needs to play to this server.
    virtual std::vector<std::string> clientEnvironment() const = 0;
    // The client's arguments that take this server's way to it.
    virtual std::vector<std::string> clientArguments() const = 0;
};

// Records `sink`'s monitor as raw stereo s16 at 44.1 kHz through the sound
// server's own parec, in fragments of `latencyMs` (shorter than the default
// 2 s, else the end of the recording is lost when parec stops).
inline std::unique_ptr<ChildProcess> recordWithParec(const std::string& sink,
                                                     const std::vector<std::string>& environment,
                                                     int latencyMs) {
    ChildProcess::Options options;
    options.argv = {"/usr/bin/parec",
                    "--device=" + sink + ".monitor",
                    "--format=s16le",
                    "--rate=44100",
                    "--channels=2",
                    "--raw",
                    "--latency-msec=" + std::to_string(latencyMs)};
    options.environment = environment;
    options.pipeStdin = false;
    auto started = ChildProcess::start(options);
    EXPECT_TRUE(started.has_value()) << started.error().message;
    return started ? std::move(*started) : nullptr;
}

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
    std::vector<std::string> clientArguments() const override {
        return {"--audio-backend", "pulseaudio"};
    }

    // Kills the daemon without warning, as a crash would, and reaps it.
    void kill() override {
        process->signal(SIGKILL);
        EXPECT_TRUE(process->wait(10s).has_value());
        process.reset();
    }

    void hang(bool hanging) override { process->signal(hanging ? SIGSTOP : SIGCONT); }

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
        return recordWithParec(sink, environment, 20);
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

class PipeWireServer : public SoundServer {
public:
    enum class Client { throughPulse, native };

    explicit PipeWireServer(Client client) : client_(client) {}

    ~PipeWireServer() override {
        stopDaemons();
        bus_.reset();
    }

    // Whether this machine has the programs at all.
    static bool installed() {
        for (const char* program :
             {"/usr/bin/pipewire", "/usr/bin/wireplumber", "/usr/bin/pipewire-pulse",
              "/usr/bin/dbus-daemon", "/usr/bin/parec", "/usr/bin/pactl"}) {
            if (!std::filesystem::exists(program)) {
                return false;
            }
        }
        return true;
    }

    void prepare(const std::filesystem::path& home) override {
        home_ = home / "pipewire";
        runtime_ = home_ / "runtime";
        config_ = home_ / "config";
        std::filesystem::create_directories(runtime_);
        std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
        std::filesystem::create_directories(config_ / "pipewire" / "pipewire.conf.d");
        busAddress_ = "unix:path=" + (runtime_ / "bus").string();
        pulseSocket_ = (runtime_ / "pulse" / "native").string();
        // Nothing of the user's own session may leak in, nor out.
        environment_ = {"HOME=" + home_.string(),
                        "XDG_RUNTIME_DIR=" + runtime_.string(),
                        "XDG_CONFIG_HOME=" + config_.string(),
                        "XDG_STATE_HOME=" + (home_ / "state").string(),
                        "PIPEWIRE_RUNTIME_DIR=" + runtime_.string(),
                        "DBUS_SESSION_BUS_ADDRESS=" + busAddress_,
                        "PULSE_SERVER=unix:" + pulseSocket_};
    }

    void startWithSink(const NullSink& sink) override {
        writeSinkConfiguration(sink);
        if (!bus_) {
            std::error_code ignored;
            std::filesystem::remove(runtime_ / "bus", ignored);
            ASSERT_NO_FATAL_FAILURE(startLogged(
                bus_, "dbus-daemon",
                {"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=" + busAddress_}));
            ASSERT_NO_FATAL_FAILURE(awaitPath(runtime_ / "bus", "dbus-daemon"));
        }
        // A killed daemon leaves its sockets behind; waiting for them must
        // wait for the new daemon's.
        for (const auto& stale : {runtime_ / "pipewire-0", runtime_ / "pipewire-0.lock",
                                  runtime_ / "pulse" / "native", runtime_ / "pulse" / "pid"}) {
            std::error_code ignored;
            std::filesystem::remove(stale, ignored);
        }
        // In this order: the session manager and the PulseAudio server both
        // give up on a daemon that is not there yet.
        ASSERT_NO_FATAL_FAILURE(startLogged(daemon_, "pipewire", {"/usr/bin/pipewire"}));
        ASSERT_NO_FATAL_FAILURE(awaitPath(runtime_ / "pipewire-0", "pipewire"));
        ASSERT_NO_FATAL_FAILURE(
            startLogged(sessionManager_, "wireplumber", {"/usr/bin/wireplumber"}));
        ASSERT_NO_FATAL_FAILURE(
            startLogged(pulseServer_, "pipewire-pulse", {"/usr/bin/pipewire-pulse"}));
        ASSERT_NO_FATAL_FAILURE(awaitPath(pulseSocket_, "pipewire-pulse"));
        // The sink is the default only once the session manager has chosen
        // it; a client that comes earlier finds no default device.
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (true) {
            // A pactl that hangs on a server still starting up on a loaded
            // machine is given up and asked again.
            const std::string info = pactlInfo().value_or("");
            if (info.find("Default Sink: " + sink.name + "\n") != std::string::npos) {
                break;
            }
            ASSERT_LT(std::chrono::steady_clock::now(), deadline)
                << "PipeWire did not make " << sink.name << " the default sink:\n"
                << info << logs();
            std::this_thread::sleep_for(50ms);
        }
    }

    void hang(bool hanging) override {
        for (auto* process : {&daemon_, &sessionManager_, &pulseServer_}) {
            if (*process) {
                (*process)->signal(hanging ? SIGSTOP : SIGCONT);
            }
        }
    }

    // Kills the daemons without warning, as a crash would; the bus stays.
    void kill() override {
        for (auto* process : {&pulseServer_, &sessionManager_, &daemon_}) {
            if (*process) {
                (*process)->signal(SIGKILL);
                EXPECT_TRUE((*process)->wait(10s).has_value());
                process->reset();
            }
        }
    }

    std::unique_ptr<ChildProcess> record(const std::string& sink) override {
        return recordWithParec(sink, environment_, 50);
    }

    std::vector<std::string> clientEnvironment() const override { return environment_; }

    // Left to choose, the client takes PipeWire's own way.
    std::vector<std::string> clientArguments() const override {
        return {"--audio-backend", client_ == Client::native ? "pipewire" : "pulseaudio"};
    }

    // Runs one of the daemons' command-line tools (pactl against the
    // PulseAudio server, pw-metadata against the daemon) and fails the test
    // unless it ends well within 10 s.
    void run(const std::string& program, std::vector<std::string> arguments) {
        ChildProcess::Options options;
        options.argv = {"/usr/bin/" + program};
        options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
        options.environment = environment_;
        options.pipeStdin = false;
        auto started = ChildProcess::start(options);
        ASSERT_TRUE(started.has_value()) << started.error().message;
        ASSERT_EQ((*started)->wait(10s), 0) << program << ": " << (*started)->err();
    }

    // The daemons' own output, for a failure message.
    std::string logs() const {
        std::string all;
        for (const char* name : {"dbus-daemon", "pipewire", "wireplumber", "pipewire-pulse"}) {
            std::ifstream in(home_ / (std::string(name) + ".log"));
            all += std::string("--- ") + name + ":\n";
            all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return all;
    }

private:
    void writeSinkConfiguration(const NullSink& sink) {
        std::ofstream out(config_ / "pipewire" / "pipewire.conf.d" / "null-sink.conf");
        out << "context.objects = [\n"
               "    { factory = adapter\n"
               "        args = {\n"
               "            factory.name     = support.null-audio-sink\n"
               "            node.name        = \""
            << sink.name
            << "\"\n"
               "            node.description = \""
            << sink.description
            << "\"\n"
               "            media.class      = \"Audio/Sink\"\n"
               "            audio.position   = [ FL FR ]\n"
               "            monitor.channel-volumes = true\n"
               "        }\n"
               "    }\n"
               "]\n";
        ASSERT_TRUE(out.good());
    }

    // Starts `argv` with its output appended to a log file of its own.
    void startLogged(std::unique_ptr<ChildProcess>& process, const std::string& name,
                     std::vector<std::string> argv) {
        ChildProcess::Options options;
        options.argv = {"/bin/sh", "-c", "exec \"$@\" >>\"$0\" 2>&1",
                        (home_ / (name + ".log")).string()};
        options.argv.insert(options.argv.end(), argv.begin(), argv.end());
        options.environment = environment_;
        options.pipeStdin = false;
        auto started = ChildProcess::start(options);
        ASSERT_TRUE(started.has_value()) << started.error().message;
        process = std::move(*started);
    }

    // Waits until the daemon listens on its socket at `path` (its file comes
    // a moment earlier).
    void awaitPath(const std::filesystem::path& path, const std::string& who) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!acceptsConnections(path.string())) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << who << " did not start:\n"
                                                                  << logs();
            std::this_thread::sleep_for(10ms);
        }
    }

    // `pactl info`'s output, or nothing when it did not end within 3 s.
    std::optional<std::string> pactlInfo() {
        ChildProcess::Options options;
        options.argv = {"/usr/bin/pactl", "info"};
        options.environment = environment_;
        options.pipeStdin = false;
        auto started = ChildProcess::start(options);
        EXPECT_TRUE(started.has_value()) << started.error().message;
        if (!started || !(*started)->wait(3s).has_value()) {
            return std::nullopt;
        }
        return (*started)->out();
    }

    void stopDaemons() {
        for (auto* process : {&pulseServer_, &sessionManager_, &daemon_}) {
            process->reset();
        }
    }

    const Client client_;
    std::filesystem::path home_;
    std::filesystem::path runtime_;
    std::filesystem::path config_;
    std::string busAddress_;
    std::string pulseSocket_;
    std::vector<std::string> environment_;
    std::unique_ptr<ChildProcess> bus_;
    std::unique_ptr<ChildProcess> daemon_;
    std::unique_ptr<ChildProcess> sessionManager_;
    std::unique_ptr<ChildProcess> pulseServer_;
};

} // namespace kw::test
