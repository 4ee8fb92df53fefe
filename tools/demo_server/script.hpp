// The demo server's commands: what it tells the client to do, whether they
// come from the built-in session, a script file or the server's own console.
#pragma once

#include "util/error.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kw::demo {

using std::chrono::milliseconds;

inline constexpr std::int64_t minTempo = 1;
inline constexpr std::int64_t maxTempo = 60000;
// An instruction must stay under 1024 bytes; "6\r\n" and the closing CR LF
// take five of them.
inline constexpr std::size_t maxTextBytes = 1023 - 5;

struct Command {
    enum class Kind { wait, tempo, off, say, quit };

    Kind kind = Kind::quit;
    std::int64_t tempo = 0; // tempo: beats per minute
    milliseconds delay{0};  // wait
    std::string text;       // say
    int line = 0;           // where it was written, 0 for built-in

    // How the server's console narrates it, e.g. "tempo 120 BPM".
    std::string describe() const;
};

// One command line: "wait 2s", "wait 500ms", "tempo 120", "off", "say TEXT",
// "quit". Nothing for a blank line or a "#" comment. A CR at the end (a file
// written on Windows) is ignored. The text of "say" is everything after the
// one blank that follows the word, further blanks included.
Result<std::optional<Command>> parseCommand(std::string_view line);

// A whole script; an error names the line ("line 3: unknown command ...").
// A command after "quit" is an error, since it would never run.
Result<std::vector<Command>> parseScript(std::string_view text);

// What the server plays when given no script: text, three tempos for a few
// seconds each, the click stopped, and the end (totalWait gives its length).
std::vector<Command> builtInSession();

// The length of the waits in `commands`.
milliseconds totalWait(const std::vector<Command>& commands);

} // namespace kw::demo
