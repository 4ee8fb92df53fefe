#include "platform/console.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace kw::platform {

namespace {

Status writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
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

} // namespace

Status writeStdout(std::string_view bytes) { return writeAll(STDOUT_FILENO, bytes); }
Status writeStderr(std::string_view bytes) { return writeAll(STDERR_FILENO, bytes); }

bool stdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }
bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

Result<std::size_t> readStdin(std::span<char> buffer) {
    for (;;) {
        const ssize_t count = ::read(STDIN_FILENO, buffer.data(), buffer.size());
        if (count >= 0) {
            return static_cast<std::size_t>(count);
        }
        if (errno != EINTR) {
            return fail(std::string("read standard input: ") + std::strerror(errno));
        }
    }
}

} // namespace kw::platform
