#include "support/child_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kw::test {

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const Options& options) {
    int inPipe[2] = {-1, -1};
    int outPipe[2];
    int errPipe[2];
    if ((options.pipeStdin && ::pipe2(inPipe, O_CLOEXEC) != 0) || ::pipe2(outPipe, O_CLOEXEC) != 0 ||
        ::pipe2(errPipe, O_CLOEXEC) != 0) {
        return fail(std::string("pipe: ") + std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.pipeStdin) {
        posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());

    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        environment.emplace_back(*entry);
    }
    environment.insert(environment.end(), options.environment.begin(), options.environment.end());
    std::vector<char*> envp;
    for (auto& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> args = options.argv;
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    auto child = std::unique_ptr<ChildProcess>(new ChildProcess);
    const int spawned =
        ::posix_spawn(&child->pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (options.pipeStdin) {
        ::close(inPipe[0]);
        child->stdinFd_ = inPipe[1];
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (spawned != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        return fail(std::string("spawn ") + args[0] + ": " + std::strerror(spawned));
    }
    ChildProcess* self = child.get();
    child->outReader_ = std::thread([self, fd = outPipe[0]] { self->collect(fd, self->out_); });
    child->errReader_ = std::thread([self, fd = errPipe[0]] { self->collect(fd, self->err_); });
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

void ChildProcess::collect(int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        std::lock_guard lock(mutex_);
        into.append(buffer, static_cast<std::size_t>(count));
        changed_.notify_all();
    }
    ::close(fd);
}

bool ChildProcess::waitForOutput(std::string_view needle, milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout,
                             [&] { return out_.find(needle) != std::string::npos; });
}

std::string ChildProcess::out() {
    std::lock_guard lock(mutex_);
    return out_;
}

std::string ChildProcess::err() {
    std::lock_guard lock(mutex_);
    return err_;
}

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
        stdinFd_ = -1;
    }
}

std::optional<int> ChildProcess::wait(milliseconds timeout) {
    if (status_ || pid_ <= 0) {
        return status_;
    }
    // A pidfd becomes readable when the child exits, so the wait blocks in
    // poll with the test's bound.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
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
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    // The readers finish once the child's pipes are closed.
    if (outReader_.joinable()) {
        outReader_.join();
    }
    if (errReader_.joinable()) {
        errReader_.join();
    }
    if (!exited) {
        return std::nullopt;
    }
    return status_;
}

void ChildProcess::signal(int signal) {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, signal);
    }
}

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
