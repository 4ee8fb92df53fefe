// A private, headless PipeWire: the daemon, its session manager and its
// PulseAudio server on a D-Bus session bus of their own, with one null sink
// made by the daemon's own configuration. Clients reach it either through
// the PulseAudio server or natively (SDL's PipeWire backend).
#pragma once

#include "pulse_fixture.hpp"

#include <fstream>
#include <iterator>
#include <optional>

namespace kw::test {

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
        ChildProcess::Options options;
        // A shorter fragment than the default 2 s, else the end of the
        // recording is lost when parec stops.
        options.argv = {"/usr/bin/parec",   "--device=" + sink + ".monitor",
                        "--format=s16le",   "--rate=44100",
                        "--channels=2",     "--raw",
                        "--latency-msec=50"};
        options.environment = environment_;
        options.pipeStdin = false;
        auto started = ChildProcess::start(options);
        EXPECT_TRUE(started.has_value()) << started.error().message;
        return started ? std::move(*started) : nullptr;
    }

    std::vector<std::string> clientEnvironment() const override {
        auto settings = environment_;
        // Left to choose, the client takes PipeWire's own way.
        settings.push_back(client_ == Client::native ? "SDL_AUDIODRIVER=pipewire"
                                                     : "SDL_AUDIODRIVER=pulseaudio");
        return settings;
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
