#include "platform/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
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

void endProcess(int status) {
    std::fflush(nullptr);
    ::_exit(status);
}

} // namespace kw::platform
