// Process-wide set-up and the end of the process.
#pragma once

#include "util/error.hpp"

#include <cstdint>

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

// The most memory process `processId` has held in RAM at once (its peak
// resident set; on Windows its peak working set), in KiB. For the benchmark
// and the drills, which watch the client from outside; an error once the
// process has ended.
Result<std::int64_t> peakMemoryKiB(std::int64_t processId);

// Whether this is a Windows program running under Wine, whose sound stack
// behaves unlike Windows' own. Always false elsewhere.
bool underWine();

} // namespace kw::platform
