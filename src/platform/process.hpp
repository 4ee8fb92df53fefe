// Process-wide set-up and the end of the process.
#pragma once

namespace kw::platform {

// Writes to a closed pipe or socket report an error instead of killing the
// process, and a standard stream that is not open is opened on the null
// device, so that no socket ever takes a standard stream's number. Runs before
// any other descriptor is opened.
void prepareProcess();

// Ends the process at once with `status`, without running destructors, so
// that threads still running (the click worker, the console relay, the audio
// output's threads) never meet an object that is being torn down.
[[noreturn]] void endProcess(int status);

} // namespace kw::platform
