// The command line: no arguments are needed; --help and --version answer and
// end the program, every other argument is ignored.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kw::console {

// What a handled flag prints and the status the program then exits with.
struct CommandLineAnswer {
    std::string text;
    int exitStatus = 0;
};

std::string usageText();
std::string versionText(); // "knockwright <version>\n"

// The answer to the first --help or --version in `args` (the arguments after
// the program name), nothing when neither is there.
std::optional<CommandLineAnswer> answerCommandLine(std::span<const std::string_view> args);

// Writes the answer, if any, to standard output and returns the status to exit
// with (1 if the text could not be written); nothing when the program should
// go on.
std::optional<int> handleCommandLine(std::span<const std::string_view> args);

// The same for main's arguments; argv[0] is the program name and is skipped.
std::optional<int> handleCommandLine(int argc, const char* const* argv);

} // namespace kw::console
