// Starting threads. std::thread reports a thread the system cannot start (no
// memory for its stack, a process limit) by throwing; here it is an error
// value, turned so in one place.
#pragma once

#include "util/error.hpp"

#include <chrono>
#include <functional>
#include <string_view>
#include <thread>

namespace kw::platform {

// Starts a thread running `body`, throwing std::system_error when the system
// cannot create one, as std::thread does. Code that starts threads takes a
// starter, so that a test can make the start fail.
using ThreadStarter = std::function<std::thread(std::function<void()>)>;
std::thread startStdThread(std::function<void()> body);

// Starts `body` through `starter`. A failure is an error whose message is
// "cannot start WHAT: " and the reason, its system code kept.
Result<std::thread> startThread(std::string_view what, std::function<void()> body,
                                const ThreadStarter& starter = startStdThread);

// The same for a thread that runs until the process ends: started and
// detached.
Status startDetachedThread(std::string_view what, std::function<void()> body,
                           const ThreadStarter& starter = startStdThread);

// Waits, at most `limit`, until every thread started above has begun its
// body (or was never started); true once none is on its way. A process that
// ends while the system is still setting a thread up is ended badly by Wine
// (the thread reports a broken connection to its server, or the process is
// killed), so the Windows build waits for this before it ends.
bool threadsBegunWithin(std::chrono::milliseconds limit);

} // namespace kw::platform
