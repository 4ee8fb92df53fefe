// The console streams: posix/console_posix.cpp, and windows/console_windows.cpp
// beside it with the console's UTF-16 text in windows/console_text_windows.hpp.
#pragma once

#include "platform/stream.hpp"
#include "util/error.hpp"

#include <span>
#include <string_view>

namespace kw::platform {

// Each call writes all of `bytes` in one go, waiting while a non-blocking
// stream is full; failures are reported, and callers whose outcome changes
// nothing ignore them.
Status writeStdout(std::string_view bytes);
Status writeStderr(std::string_view bytes);

bool stdoutIsTerminal();
bool stderrIsTerminal();

// One read of standard input: the number of bytes read, 0 at the end of input.
// Standard input left non-blocking by an earlier program is waited on, not
// reported as an error.
Result<std::size_t> readStdin(std::span<char> buffer);

// Standard input as a byte source: the end of input is an error of kind
// endOfStream ("EOF"). A terminal that has gone away (hung up, closed console)
// is a read error instead, so that a reader that goes on after the end of
// input on a terminal does not come back to it for ever. Holds no state, so a
// thread that outlives every other object in the process may use it.
class StdinSource final : public ByteSource {
public:
    Result<std::size_t> receive(std::span<char> buffer) override;
    bool isTerminal() const override;
    // A POSIX terminal in canonical mode. Not a Windows console: it may hand
    // out a long line in several reads, and delivers Ctrl+Z as a line end.
    bool readEndsLine() const override;
};

} // namespace kw::platform
