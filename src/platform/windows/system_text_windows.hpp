// The system's own words for a Windows error code, shared by the socket and
// console files.
#pragma once

#include <string>

namespace kw::platform::windows {

// The text Windows gives for `code` (a GetLastError or WSAGetLastError value),
// as UTF-8 whatever the system's language, without the full stop and line end
// the system puts after it, so that it can continue a line of ours. "error N"
// when the system has no text for it.
std::string systemText(unsigned long code);

} // namespace kw::platform::windows
