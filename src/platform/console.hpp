// The console streams. POSIX implementation in posix/console_posix.cpp.
#pragma once

#include "platform/stream.hpp"
#include "util/error.hpp"

#include <span>
#include <string_view>

namespace kw::platform {

// Each call writes all of `bytes` in one go; failures are reported, and callers
// whose outcome changes nothing ignore them.
Status writeStdout(std::string_view bytes);
Status writeStderr(std::string_view bytes);

bool stdoutIsTerminal();
bool stderrIsTerminal();

// One read of standard input: the number of bytes read, 0 at the end of input.
Result<std::size_t> readStdin(std::span<char> buffer);

} // namespace kw::platform
