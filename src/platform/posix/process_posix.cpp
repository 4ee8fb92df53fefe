#include "platform/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>

namespace kw::platform {

void prepareProcess() {
    std::signal(SIGPIPE, SIG_IGN);
    // A standard stream the parent left closed would hand its number to the
    // next descriptor opened: the server connection would then be read by the
    // console relay and written to by the display. /dev/null holds the number
    // instead; opened in order, each takes the lowest free one, which is its own.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            (void)::open("/dev/null", (fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) | O_NOCTTY);
        }
    }
}

Result<std::int64_t> peakMemoryKiB(std::int64_t processId) {
    const std::string path = "/proc/" + std::to_string(processId) + "/status";
    std::ifstream status(path);
    if (!status) {
        const int code = errno;
        return failSystem(code, "read " + path + ": " + std::strerror(code));
    }
    // "VmHWM:     10752 kB": the high-water mark of the resident set.
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) {
            try {
                return std::stoll(line.substr(6));
            } catch (const std::exception&) {
                return fail(ErrorKind::damaged, path + ": unreadable VmHWM line");
            }
        }
    }
    // A process that has ended but not been waited for has no memory left.
    return fail(path + ": no VmHWM line (the process has ended)");
}

void endProcess(int status) {
    std::fflush(nullptr);
    ::_exit(status);
}

bool underWine() {
    return false;
}

} // namespace kw::platform
