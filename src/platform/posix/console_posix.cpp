#include "platform/console.hpp"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace kw::platform {

namespace {

bool wouldBlock(int code) {
    return code == EAGAIN || code == EWOULDBLOCK;
}

// Blocks until `fd` is ready for `events`. A stream left in O_NONBLOCK by an
// earlier program (a shell, a pager) reports EAGAIN instead of waiting; poll
// turns that back into the wait the caller expects.
Status awaitReady(int fd, short events, const char* what) {
    pollfd entry{fd, events, 0};
    for (;;) {
        if (::poll(&entry, 1, -1) >= 0) {
            return {};
        }
        if (errno != EINTR) {
            return failSystem(errno, std::string(what) + ": " + std::strerror(errno));
        }
    }
}

Status writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            const int code = errno;
            if (code == EINTR) {
                continue;
            }
            if (wouldBlock(code)) {
                if (auto ready = awaitReady(fd, POLLOUT, "write"); !ready) {
                    return ready;
                }
                continue;
            }
            return failSystem(code, std::string("write: ") + std::strerror(code));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// After a read of zero bytes: whether `fd` is a terminal that has hung up, so
// that no more input can ever come. A hung-up terminal answers every terminal
// request with EIO; one that merely saw the end-of-file key is still a
// terminal, and anything else answers ENOTTY.
bool terminalHungUp(int fd) {
    errno = 0;
    return ::isatty(fd) == 0 && errno == EIO;
}

} // namespace

Status writeStdout(std::string_view bytes) {
    return writeAll(STDOUT_FILENO, bytes);
}
Status writeStderr(std::string_view bytes) {
    return writeAll(STDERR_FILENO, bytes);
}

bool stdoutIsTerminal() {
    return ::isatty(STDOUT_FILENO) == 1;
}
bool stderrIsTerminal() {
    return ::isatty(STDERR_FILENO) == 1;
}

Result<std::size_t> readStdin(std::span<char> buffer) {
    for (;;) {
        const ssize_t count = ::read(STDIN_FILENO, buffer.data(), buffer.size());
        if (count >= 0) {
            return static_cast<std::size_t>(count);
        }
        const int code = errno;
        if (code == EINTR) {
            continue;
        }
        if (wouldBlock(code)) {
            if (auto ready = awaitReady(STDIN_FILENO, POLLIN, "read standard input"); !ready) {
                return std::unexpected(ready.error());
            }
            continue;
        }
        return failSystem(code, std::string("read standard input: ") + std::strerror(code));
    }
}

Result<std::size_t> StdinSource::receive(std::span<char> buffer) {
    if (buffer.empty()) {
        return 0;
    }
    auto count = readStdin(buffer);
    if (!count || *count > 0) {
        return count;
    }
    if (terminalHungUp(STDIN_FILENO)) {
        return failSystem(EIO, "read standard input: the terminal has hung up");
    }
    return fail(ErrorKind::endOfStream, std::string(endOfStreamText));
}

bool StdinSource::isTerminal() const {
    return ::isatty(STDIN_FILENO) == 1;
}

bool StdinSource::readEndsLine() const {
    // Asked at every read: a program may switch the terminal's mode.
    termios mode{};
    return ::tcgetattr(STDIN_FILENO, &mode) == 0 && (mode.c_lflag & ICANON) != 0;
}

} // namespace kw::platform
