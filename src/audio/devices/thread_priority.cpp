#include "audio/devices/thread_priority.hpp"

#include <SDL.h>

namespace kw::audio {

// SDL already knows each system's way: setpriority or RealtimeKit on Linux,
// SetThreadPriority on Windows.
void raiseAudioThreadPriority() noexcept {
    thread_local bool asked = false;
    if (asked) {
        return;
    }
    asked = true;
    (void)SDL_SetThreadPriority(SDL_THREAD_PRIORITY_TIME_CRITICAL);
    // A refusal leaves its message in SDL's storage for this thread, which
    // SDL did not start and so does not free.
    SDL_TLSCleanup();
}

} // namespace kw::audio
