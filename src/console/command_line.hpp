// The command line. Without options the program finds its server by
// broadcast and plays ./kick.mp3 on the default output at full volume; the
// options change each of these. --help and --version answer and end the
// program, and so does a usage error, before anything else happens.
#pragma once

#include "link/join.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace kw::console {

// A server given by hand: a name, an IPv4 address or an IPv6 address (kept
// here without its brackets), and a port.
using ServerAddress = link::ServerAddress;

// What the program runs with.
struct Options {
    std::optional<ServerAddress> server; // nothing: discovery by broadcast
    bool listDevices = false;
    bool rejoin = false;    // find the server again when the stream ends
    bool solo = false;      // no band: the clients of the server are not looked for
    std::string deviceName; // empty: the system's default output
    int volumePercent = 100;
    std::string clickFile = "./kick.mp3";
    // The way to the speakers (one of the names the program offers); empty:
    // the first that answers.
    std::string audioBackend;
    // From a tick to its click heard, in milliseconds; nothing: the default.
    std::optional<std::int64_t> latencyMs;
};

// The names --audio-backend takes on this system, "none" last: the sound
// output's own table, which the driver hands over.
using BackendNames = std::span<const std::string_view>;

// What a command line that does not run the program prints, where, and the
// status the program then exits with.
struct CommandLineAnswer {
    std::string text;
    int exitStatus = 0;
    bool toStandardError = false;
};

// The usage text; it names the bundled click where it is installed, and says
// where it is in the source tree while it is not.
std::string usageText(BackendNames backends);
std::string usageText(BackendNames backends, bool clickInstalled);
std::string versionText(); // "knockwright <version>\n"

// "HOST", "HOST:PORT", "[IPV6]" or "[IPV6]:PORT"; PORT defaults to
// `defaultPort`. The error is the reason, for a usage error's line.
std::variant<ServerAddress, std::string> parseServerAddress(std::string_view text,
                                                            std::uint16_t defaultPort);

// Reads `args` (the arguments after the program name) from left to right: the
// first --help, --version or usage error met decides the answer; otherwise
// the options.
std::variant<Options, CommandLineAnswer> parseCommandLine(std::span<const std::string_view> args,
                                                          BackendNames backends);

// The same for main's arguments (argv[0], the program name, is skipped). An
// answer is written (to standard output, or standard error for a usage error)
// and its status returned; 1 if an answer to standard output could not be
// written.
std::variant<Options, int> readCommandLine(int argc, const char* const* argv,
                                           BackendNames backends);

} // namespace kw::console
