// Asking for a sound device's thread to run ahead of ordinary work.
#pragma once

namespace kw::audio {

// On the calling thread: asks for it to run ahead of ordinary work, as SDL
// does for its audio threads (the highest nice level where the user may set
// it, else through RealtimeKit where the system has it), so that a busy
// machine does not let the sound server run dry. Without the right to,
// nothing changes. Asked once per thread; later calls only check that. It
// may wait on D-Bus: call it where a device thread starts, never from a
// buffer's fill.
void raiseAudioThreadPriority() noexcept;

} // namespace kw::audio
