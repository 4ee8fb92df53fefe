/*
 * Spawns a program with its output on pipes and lets a test feed it, watch it and end it. A
 * successful start leaves two reader threads running, one per output stream, which append to
 * strings guarded by one mutex and signal one condition variable; the waitFor calls sleep on that
 * variable. wait reaps the process and joins the readers, and the recorded status then keeps later
 * calls from using the pid. The destructor kills and reaps a child that no one waited for.
 */
#include "support/child_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace kw::test {

namespace {

// A pseudo-terminal: [0] the side the test types on, [1] the child's
// terminal, canonical and without echo, so typed bytes never come back.
bool openTerminal(int (&ends)[2]) {
    ends[0] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (ends[0] < 0 || ::grantpt(ends[0]) != 0 || ::unlockpt(ends[0]) != 0) {
        return false;
    }
    // The terminal side can be opened only after grantpt and unlockpt have succeeded. O_NOCTTY
    // keeps it from becoming this process's controlling terminal.
    ends[1] = ::open(::ptsname(ends[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios mode{};
    if (ends[1] < 0 || ::tcgetattr(ends[1], &mode) != 0) {
        return false;
    }
    mode.c_lflag |= ICANON;
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    return ::tcsetattr(ends[1], TCSANOW, &mode) == 0;
}

} // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const Options& options) {
    // in[0] goes to the child, in[1] stays with us.
    int inEnds[2] = {-1, -1};
    int outPipe[2];
    int errPipe[2];
    // A terminal wins over a file, and a file over a pipe. For a file or /dev/null both ends stay
    // -1, which the later checks of inEnds[0] rely on.
    const bool pipeStdin = options.pipeStdin && !options.terminalStdin && options.stdinPath.empty();
    if (options.terminalStdin) {
        int terminal[2] = {-1, -1};
        if (!openTerminal(terminal)) {
            return fail(std::string("pseudo-terminal: ") + std::strerror(errno));
        }
        inEnds[0] = terminal[1];
        inEnds[1] = terminal[0];
    }
    if ((pipeStdin && ::pipe2(inEnds, O_CLOEXEC) != 0) || ::pipe2(outPipe, O_CLOEXEC) != 0 ||
        ::pipe2(errPipe, O_CLOEXEC) != 0) {
        return fail(std::string("pipe: ") + std::strerror(errno));
    }
    if (options.stdoutPipeSize > 0) {
        ::fcntl(outPipe[1], F_SETPIPE_SZ, static_cast<int>(options.stdoutPipeSize));
    }
    if (options.nonBlockingStdout) {
        // The flag belongs to the open pipe, so the child inherits it.
        ::fcntl(outPipe[1], F_SETFL, ::fcntl(outPipe[1], F_GETFL) | O_NONBLOCK);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (inEnds[0] >= 0) {
        posix_spawn_file_actions_adddup2(&actions, inEnds[0], 0);
    } else {
        // The conditional yields a temporary string, which the reference keeps alive until the
        // action is added.
        const std::string& path = options.stdinPath.empty() ? "/dev/null" : options.stdinPath;
        posix_spawn_file_actions_addopen(&actions, 0, path.c_str(), O_RDONLY, 0);
    }
    // dup2 clears close-on-exec on the copies, so the child keeps descriptors 0 to 2 while the
    // original pipe ends close at exec.
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    // Actions run in the order added, and the program is executed after them: a relative stdinPath
    // is resolved in this process's directory, a relative argv[0] in the new one.
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());

    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        environment.emplace_back(*entry);
    }
    environment.insert(environment.end(), options.environment.begin(), options.environment.end());
    // envp points into the strings of environment, so that vector must not change again before the
    // spawn. The same holds for argv and args.
    std::vector<char*> envp;
    for (auto& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    // A copy, because posix_spawn takes pointers to non-const characters. The list needs at least
    // the program's path, which is not searched for in PATH.
    std::vector<std::string> args = options.argv;
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    // Ctrl+C and a polite end reach the child as they would from a terminal,
    // even where this process was started with them ignored (a shell's
    // background job).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Without this flag the signal set above would have no effect.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    // The constructor is private, so make_unique cannot call it.
    auto child = std::unique_ptr<ChildProcess>(new ChildProcess);
    const int spawned =
        ::posix_spawn(&child->pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (inEnds[0] >= 0) {
        ::close(inEnds[0]);
        child->stdinFd_ = inEnds[1];
    }
    if (spawned == 0 && options.addressSpaceLimit > 0) {
        // Set from outside right after the start: the client allocates
        // little before it waits for the server's announcement.
        const rlimit limit{options.addressSpaceLimit, options.addressSpaceLimit};
        if (::prlimit(child->pid_, RLIMIT_AS, &limit, nullptr) != 0) {
            ::kill(child->pid_, SIGKILL);
            return fail(std::string("prlimit: ") + std::strerror(errno));
        }
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (spawned != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        // posix_spawn returns its error number, so the text comes from spawned and not from errno.
        return fail(std::string("spawn ") + args[0] + ": " + std::strerror(spawned));
    }
    // The readers hold a plain pointer. It stays valid when the unique_ptr is moved, and the
    // destructor joins both threads before the members go.
    ChildProcess* self = child.get();
    child->outReader_ = std::thread([self, fd = outPipe[0], pause = options.stdoutReadPause] {
        self->collect(fd, self->out_, pause);
    });
    child->errReader_ =
        std::thread([self, fd = errPipe[0]] { self->collect(fd, self->err_, milliseconds(0)); });
    return child;
}

ChildProcess::~ChildProcess() {
    // pid_ stays -1 when the spawn failed; kill(-1) would reach every process.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        wait(milliseconds(5000));
    }
    closeStdin();
    if (outReader_.joinable()) {
        outReader_.join();
    }
    if (errReader_.joinable()) {
        errReader_.join();
    }
}

// Runs on a reader thread and closes fd at the end. With 10000 bytes already queued it needs at
// least three reads (4096, 4096, 1808), and pauses after each.
void ChildProcess::collect(int fd, std::string& into, milliseconds pause) {
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // Zero means end of file, which comes only when every write end is closed, hence start
        // closes this process's copies.
        if (count <= 0) {
            break;
        }
        {
            std::lock_guard lock(mutex_);
            into.append(buffer, static_cast<std::size_t>(count));
            changed_.notify_all();
        }
        // The pause comes after the lock is released, so a test can look at the output meanwhile.
        if (pause.count() > 0) {
            std::this_thread::sleep_for(pause);
        }
    }
    ::close(fd);
}

// Searches all output since the start, so text that came earlier, or was split over two reads, is
// found too.
bool ChildProcess::waitForOutput(std::string_view needle, milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return out_.find(needle) != std::string::npos; });
}

bool ChildProcess::waitForError(std::string_view needle, milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return err_.find(needle) != std::string::npos; });
}

std::string ChildProcess::out() {
    std::lock_guard lock(mutex_);
    return out_;
}

std::string ChildProcess::err() {
    std::lock_guard lock(mutex_);
    return err_;
}

// Loops because a write may take only part of the bytes. After closeStdin the descriptor is -1,
// and a non-empty write returns an error.
Status ChildProcess::writeStdin(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(stdinFd_, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(std::string("write: ") + std::strerror(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

void ChildProcess::closeStdin() {
    if (stdinFd_ >= 0) {
        ::close(stdinFd_);
        // Makes a second call, such as the destructor's, do nothing instead of closing a reused
        // descriptor number.
        stdinFd_ = -1;
    }
}

std::optional<int> ChildProcess::wait(milliseconds timeout) {
    // A repeated call returns the recorded status. After a timeout that is normally 137 (128 +
    // SIGKILL's 9), not nullopt.
    if (status_ || pid_ <= 0) {
        return status_;
    }
    // A pidfd becomes readable when the child exits, so the wait blocks in
    // poll with the test's bound.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    // Stays true when no pidfd could be opened; waitpid below then waits without a limit.
    bool exited = true;
    if (pidfd >= 0) {
        pollfd entry{pidfd, POLLIN, 0};
        int ready = 0;
        do {
            ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
        } while (ready < 0 && errno == EINTR);
        ::close(pidfd);
        exited = ready > 0;
    }
    if (!exited) {
        ::kill(pid_, SIGKILL);
    }
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    // An exit with code 3 gives 3, an end by SIGTERM (15) gives 143.
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    // The readers finish once the child's pipes are closed.
    if (outReader_.joinable()) {
        outReader_.join();
    }
    if (errReader_.joinable()) {
        errReader_.join();
    }
    // With both readers joined, out() and err() now hold everything that was read from the child.
    if (!exited) {
        return std::nullopt;
    }
    return status_;
}

void ChildProcess::signal(int signal) {
    // Once the child is reaped, the system may give its pid to another process.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, signal);
    }
}

// Reads the IPv4 table only. Port 5353 becomes ":14E9", five characters, matched at the line's
// second colon; the first one ends the slot number. If the table cannot be opened, the result is
// false.
bool udpPortBound(unsigned port) {
    std::ifstream table("/proc/net/udp");
    std::string line;
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    std::getline(table, line); // header
    while (std::getline(table, line)) {
        // "  sl  local_address rem_address ..." with local_address as HEX:PORT
        const auto local = line.find(':', line.find(':') + 1);
        if (local != std::string::npos && line.compare(local, 5, wanted) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace kw::test
