#include "platform/process.hpp"

#include <cstdio>
#include <cstdlib>

namespace kw::platform {

// Windows has no SIGPIPE: a send or write to a closed peer fails with an error
// code. A missing standard handle is not reused by sockets either, which
// are never handed out as standard stream numbers.
void prepareProcess() {}

void endProcess(int status) {
    std::fflush(nullptr);
    // _exit ends the process through ExitProcess without the C runtime's exit
    // handlers or static destructors, which could meet objects still in use by
    // the relay, the click worker and SDL's audio thread.
    std::_Exit(status);
}

} // namespace kw::platform
