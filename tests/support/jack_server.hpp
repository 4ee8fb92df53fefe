// A private JACK server on jackd's dummy driver, which plays to no card and
// keeps time by the system's clock: what its playback ports are given is
// recorded from their monitor ports. The server's name is a slot held by
// this test alone, so that tests never meet each other or a user's JACK.
#pragma once

#include "support/sound_servers.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace kw::test {

// The jack_recorder program beside the tests.
#ifndef KW_JACK_RECORDER_PATH
#define KW_JACK_RECORDER_PATH "jack_recorder"
#endif

class JackServer : public SoundServer {
public:
    // A period of 1024 frames: the dummy driver keeps time by sleeping, and
    // a period it wakes up for too late is lost time, which on a loaded
    // machine without real-time priority made shorter periods run 1 % slow.
    struct Settings {
        int rate = 44100;
        int period = 1024;
        int playbackPorts = 2;
    };

    JackServer() = default;
    explicit JackServer(Settings settings) : settings_(settings) {}
    ~JackServer() override {
        // Stopped as a user stops it, so that it leaves its place in JACK's
        // list of servers free.
        if (process_) {
            hang(false);
            process_->signal(SIGTERM);
            (void)process_->wait(10s);
        }
        process_.reset();
        removeLeftovers();
        if (slotLock_ >= 0) {
            ::close(slotLock_);
        }
    }
    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;

    static bool installed() {
        return std::filesystem::exists("/usr/bin/jackd") &&
               std::filesystem::exists("/usr/bin/jack_wait");
    }

    // JACK keeps a list of at most eight servers, in which one that was
    // killed keeps its place until a server of its name starts again: a test
    // takes one of a few names, locked for as long as it runs, never a new
    // one.
    void prepare(const std::filesystem::path& home) override {
        for (int slot = 0; slotLock_ < 0; slot = (slot + 1) % slots) {
            const std::string path = "/tmp/knockwright-test-jack-" + std::to_string(slot) + ".lock";
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0) << path;
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                slotLock_ = fd;
                name_ = "knockwright-test-" + std::to_string(slot);
            } else {
                ::close(fd);
                if (slot + 1 == slots) {
                    std::this_thread::sleep_for(100ms);
                }
            }
        }
        log_ = home / "jackd.log";
        // Never a server started by a client that finds none.
        environment_ = {"JACK_DEFAULT_SERVER=" + name_, "JACK_NO_START_SERVER=1",
                        "JACK_NO_AUDIO_RESERVATION=1"};
    }

    // The sink is the server's playback ports.
    void startWithSink(const NullSink&) override { start(); }

    // Starts jackd and returns once clients can join it. What a killed
    // server left behind goes first, as it would on a machine restarted.
    void start() {
        removeLeftovers();
        ChildProcess::Options options;
        options.argv = {"/bin/sh",
                        "-c",
                        "exec \"$@\" >>\"$0\" 2>&1",
                        log_.string(),
                        "/usr/bin/jackd",
                        "--no-realtime",
                        "--name",
                        name_,
                        "-d",
                        "dummy",
                        "-r",
                        std::to_string(settings_.rate),
                        "-p",
                        std::to_string(settings_.period),
                        "-P",
                        std::to_string(settings_.playbackPorts),
                        "-C",
                        "0",
                        "-m"};
        options.environment = environment_;
        options.pipeStdin = false;
        auto started = ChildProcess::start(options);
        ASSERT_TRUE(started.has_value()) << started.error().message;
        process_ = std::move(*started);
        ASSERT_EQ(tool({"/usr/bin/jack_wait", "-w", "-t", "10"}), 0) << "jackd did not start:\n"
                                                                     << logs();
    }

    // Kills jackd without warning, as a crash would, and reaps it.
    void kill() override {
        process_->signal(SIGKILL);
        EXPECT_TRUE(process_->wait(10s).has_value());
        process_.reset();
    }

    void hang(bool hanging) override { process_->signal(hanging ? SIGSTOP : SIGCONT); }

    // Playback ports 1 and 2, as the client plays to them by default.
    std::unique_ptr<ChildProcess> record(const std::string&) override { return recordPorts(1); }

    // Playback ports `first` and the one after it, by their monitors.
    std::unique_ptr<ChildProcess> recordPorts(int first) {
        ChildProcess::Options options;
        options.argv = {KW_JACK_RECORDER_PATH, "system:monitor_" + std::to_string(first),
                        "system:monitor_" + std::to_string(first + 1)};
        options.environment = environment_;
        options.pipeStdin = false;
        auto started = ChildProcess::start(options);
        EXPECT_TRUE(started.has_value()) << started.error().message;
        if (!started) {
            return nullptr;
        }
        // Recording once its ports are connected.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!connected("kwrecorder:in_2") && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(connected("kwrecorder:in_2")) << (*started)->err();
        return std::move(*started);
    }

    std::vector<std::string> clientEnvironment() const override { return environment_; }
    std::vector<std::string> clientArguments() const override {
        return {"--audio-backend", "jack"};
    }

    int rate() const { return settings_.rate; }

    // jackd's own output, for a failure message.
    std::string logs() const {
        std::ifstream in(log_);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Runs one of JACK's tools against the server; its status (-1: it did not
    // end within 15 s).
    int tool(std::vector<std::string> argv, std::string* output = nullptr) {
        ChildProcess::Options options;
        options.argv = std::move(argv);
        options.environment = environment_;
        options.pipeStdin = false;
        auto started = ChildProcess::start(options);
        EXPECT_TRUE(started.has_value()) << started.error().message;
        if (!started) {
            return -1;
        }
        const auto status = (*started)->wait(15s);
        if (output != nullptr) {
            *output = (*started)->out();
        }
        return status.value_or(-1);
    }

    // Whether `port` has a connection.
    bool connected(const std::string& port) {
        std::string listing;
        if (tool({"/usr/bin/jack_lsp", "-c", port}, &listing) != 0) {
            return false;
        }
        return listing.find("\n   ") != std::string::npos;
    }

private:
    // A server that was killed leaves its socket and shared memory in
    // /dev/shm, named after it.
    void removeLeftovers() {
        std::error_code error;
        for (auto it = std::filesystem::directory_iterator("/dev/shm", error);
             !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
            if (!name_.empty() &&
                it->path().filename().string().find("_" + name_ + "_") != std::string::npos) {
                std::filesystem::remove_all(it->path(), error);
            }
        }
    }

    static constexpr int slots = 4;
    Settings settings_;
    int slotLock_ = -1;
    std::string name_;
    std::filesystem::path log_;
    std::vector<std::string> environment_;
    std::unique_ptr<ChildProcess> process_;
};

} // namespace kw::test
