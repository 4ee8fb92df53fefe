// Runs a program as a child process with its standard streams on pipes, for
// end-to-end tests.
#pragma once

#include "util/error.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace kw::test {

using std::chrono::milliseconds;

class ChildProcess {
public:
    struct Options {
        std::vector<std::string> argv;
        std::string workingDirectory = ".";
        std::vector<std::string> environment; // NAME=value, added to ours
        bool pipeStdin = true;                // else standard input is /dev/null
        // Standard input is a pseudo-terminal in canonical mode without echo;
        // writeStdin types on it. Takes precedence over the two above.
        bool terminalStdin = false;
        // Standard input is this file (e.g. /dev/zero) instead of a pipe.
        std::string stdinPath;
        // Standard output is a pipe of this capacity left non-blocking, as an
        // earlier program may leave it, read with a pause after every read.
        bool nonBlockingStdout = false;
        std::size_t stdoutPipeSize = 0;
        milliseconds stdoutReadPause{0};
        // An address-space limit (RLIMIT_AS) for the child, in bytes.
        std::size_t addressSpaceLimit = 0;
    };

    static Result<std::unique_ptr<ChildProcess>> start(const Options& options);
    ~ChildProcess();

    // Waits until standard output holds `needle`; false when time is up.
    bool waitForOutput(std::string_view needle, milliseconds timeout);
    // The same for standard error.
    bool waitForError(std::string_view needle, milliseconds timeout);
    std::string out();
    std::string err();

    Status writeStdin(std::string_view bytes);
    void closeStdin();

    // Waits for the exit; on timeout kills the process and returns nullopt.
    // The status is the exit code, or 128 + the signal number.
    std::optional<int> wait(milliseconds timeout);

    // Sends `signal` to the process.
    void signal(int signal);

    pid_t pid() const { return pid_; }

private:
    ChildProcess() = default;
    void collect(int fd, std::string& into, milliseconds pause);

    pid_t pid_ = -1;
    int stdinFd_ = -1;
    std::optional<int> status_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_;
    std::string err_;
    std::thread outReader_;
    std::thread errReader_;
};

// Whether a UDP socket is bound to `port` in this network namespace.
bool udpPortBound(unsigned port);

} // namespace kw::test
