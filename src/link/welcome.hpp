// The first line on a new connection, waited for with a time limit of its
// own: a port that accepts and never greets (some other service, a server
// that hangs) must not hold the client for ever.
#pragma once

#include "link/line_buffer.hpp"
#include "platform/net.hpp"
#include "util/error.hpp"

#include <chrono>
#include <string>

namespace kw::link {

// A server sends its welcome line as soon as it accepts; this leaves room for
// a slow network and a busy server many times over.
inline constexpr std::chrono::seconds welcomeTimeLimit{10};

// Reads the first line from `client` through `lineBuffer`, the whole line
// within `limit`. Errors of the connection come back unchanged; when the time
// is up, an error of kind timedOut that says whether anything came at all.
// Lines queued behind the first stay in `lineBuffer`.
Result<std::string> readWelcomeLine(LineBuffer& lineBuffer, platform::TcpConnection& client,
                                    std::chrono::milliseconds limit = welcomeTimeLimit);

} // namespace kw::link
