#include "platform/process.hpp"

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace kw::platform {

void prepareProcess() { std::signal(SIGPIPE, SIG_IGN); }

void endProcess(int status) {
    std::fflush(nullptr);
    ::_exit(status);
}

} // namespace kw::platform
