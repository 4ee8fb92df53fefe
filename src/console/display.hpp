// The text display: what the server says, shown on standard output.
#pragma once

#include <string>
#include <string_view>

namespace kw::console {

// `bytes` made harmless for a terminal: valid UTF-8 and TAB show as they are;
// C0 controls and DEL in caret notation (ESC as "^[", DEL as "^?"); C1
// controls (U+0080..U+009F) as the text "\u0080".."\u009F"; every byte that
// does not begin a valid UTF-8 sequence as U+FFFD. The result holds no byte a
// terminal acts on.
std::string renderForTerminal(std::string_view bytes);

// What showText writes: `payload` (rendered when it goes to a terminal,
// unchanged otherwise) and one LF.
std::string displayLine(std::string_view payload, bool toTerminal);

// Writes displayLine(payload, <standard output is a terminal>) to standard
// output in one write; write failures are ignored.
void showText(std::string_view payload);

} // namespace kw::console
