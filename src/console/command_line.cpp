/*
 * Turns the program's arguments into Options to run with, or into a text to print and an exit
 * status. readCommandLine drops the program's name, has parseCommandLine judge the words, and
 * prints the answer if there is one. The table optionSpecs serves both sides: parseCommandLine
 * looks each option up in it and calls its apply, and usageText lists it, so a new option is
 * mostly one new entry. Checks hand back their reason as a string, which usageError makes into a
 * message for standard error.
 */
#include "console/command_line.hpp"

#include "link/protocol.hpp"
#include "platform/console.hpp"
#include "util/decimal.hpp"
#include "util/latency.hpp"

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <system_error>
#include <vector>

#ifndef KW_VERSION
#error "KW_VERSION must be defined by the build (see src/console/CMakeLists.txt)"
#endif

namespace kw::console {

namespace {

// Heads the error messages and the version line. The usage text spells the name out itself, so a
// change of name has to be made there too.
constexpr std::string_view programName = "knockwright";

// Exit status 2 and standard error mark a usage error; help and version answers carry 0 and go to
// standard output.
CommandLineAnswer usageError(const std::string& reason) {
    return CommandLineAnswer{std::string(programName) + ": " + reason + "; see --help\n", 2, true};
}

// A word of the command line, quoted when it could be misread in a message.
std::string shown(std::string_view word) {
    return quoteBytes(word);
}

// "pipewire, pulseaudio, alsa or none".
std::string backendList(BackendNames names) {
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The last name gets " or ", those between get a comma. Two names give "a or b", one
        // stands alone, and an empty list gives an empty string.
        list += i == 0 ? "" : i + 1 == names.size() ? " or " : ", ";
        list += names[i];
    }
    return list;
}

// Decimal digits and nothing else: the integer rule alone would also take a
// sign, and "-0" is no volume anyone types.
std::optional<std::int64_t> plainNumber(std::string_view text) {
    // With no sign let through, the volume and latency options need to test only the upper limit.
    // Empty text, a stray character and a failure of parseInteger all look the same to the caller.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    auto value = parseInteger(text);
    if (!value) {
        return std::nullopt;
    }
    return *value;
}

std::variant<std::uint16_t, std::string> parsePort(std::string_view text) {
    const auto value = plainNumber(text);
    // The range is checked before the cast, which would otherwise wrap: 65537 would become port 1.
    if (!value || *value < 1 || *value > 65535) {
        return "the port must be a number from 1 to 65535, not " + shown(text);
    }
    return static_cast<std::uint16_t>(*value);
}

// What an option does with what follows it: nothing, or the reason for a
// usage error. `name` is the option as it was typed ("-s" or "--server").
using Apply = std::optional<std::string> (*)(Options& options, std::string_view name,
                                             std::string_view value, BackendNames backends);

// One option: its names, the word for its value (empty for a flag), its
// help, and what it does. The help may name a value of the program's own,
// as {port}, {volume}, {latency}, {maxLatency}, {backends} or {paths}.
struct OptionSpec {
    std::string_view longName;
    std::string_view shortName; // empty for none
    // Besides being shown in the help, this decides the parsing: when it is not empty,
    // parseCommandLine requires a value, and when it is empty, it refuses one.
    std::string_view value;
    std::string_view help;
    // A plain function pointer, so the lambdas in the table must not capture; whatever they need
    // comes in as an argument.
    Apply apply;
};

// The help lists the options in this order. Each entry writes its result into Options only after
// its checks have passed.
constexpr OptionSpec optionSpecs[] = {
    {"--server", "-s", "HOST[:PORT]",
     "join the server at HOST (a name, an IPv4 address, or an IPv6 address in brackets) on "
     "PORT (default {port}) instead of waiting for its broadcast; the finder port is not "
     "opened",
     [](Options& options, std::string_view name, std::string_view value,
        BackendNames) -> std::optional<std::string> {
         // The reason is prefixed with the name as typed, so that someone who wrote -s is not told
         // about --server.
         auto address = parseServerAddress(value, link::serverPort);
         if (auto* reason = std::get_if<std::string>(&address)) {
             return std::string(name) + ": " + *reason;
         }
         options.server = std::get<ServerAddress>(address);
         return std::nullopt;
     }},
    {"--list-devices", "", "",
     "show the audio output devices, one a line as PATH<TAB>NAME: PATH the way the client "
     "reaches the device ({paths}), NAME what --device takes; then exit",
     [](Options& options, std::string_view, std::string_view,
        BackendNames) -> std::optional<std::string> {
         options.listDevices = true;
         return std::nullopt;
     }},
    {"--device", "", "NAME",
     "play on the output device of this exact name instead of the default one",
     [](Options& options, std::string_view, std::string_view value,
        BackendNames) -> std::optional<std::string> {
         // An empty name can come from "--device=". It is refused because an empty deviceName
         // stands for no device chosen, and the request would be lost without a word.
         if (value.empty()) {
             return "--device needs a device name (see --list-devices)";
         }
         options.deviceName = std::string(value);
         return std::nullopt;
     }},
    {"--volume", "", "PERCENT", "the click's volume, 0 to 100 (default {volume})",
     [](Options& options, std::string_view, std::string_view value,
        BackendNames) -> std::optional<std::string> {
         const auto percent = plainNumber(value);
         if (!percent || *percent > 100) {
             return "--volume needs a whole number from 0 to 100, not " + shown(value);
         }
         options.volumePercent = static_cast<int>(*percent);
         return std::nullopt;
     }},
    {"--latency", "", "MS",
     "hear each click MS milliseconds after its beat (default {latency}); give every client "
     "of a band the same value, one its slowest output makes",
     [](Options& options, std::string_view, std::string_view value,
        BackendNames) -> std::optional<std::string> {
         const auto ms = plainNumber(value);
         // The check, the message and the help all take the limit from maxLatency, so they change
         // together.
         if (!ms || *ms > maxLatency.count()) {
             return "--latency needs a whole number of milliseconds from 0 to " +
                    std::to_string(maxLatency.count()) + ", not " + shown(value);
         }
         options.latencyMs = *ms;
         return std::nullopt;
     }},
    {"--audio-backend", "", "NAME",
     "play through NAME only: {backends} (default: the first that answers)",
     [](Options& options, std::string_view, std::string_view value,
        BackendNames backends) -> std::optional<std::string> {
         // The match is exact, capitals included. The names come from the caller's list, the same
         // one the help and the error message show.
         if (std::find(backends.begin(), backends.end(), value) == backends.end()) {
             return "--audio-backend needs one of " + backendList(backends) + ", not " +
                    shown(value);
         }
         options.audioBackend = std::string(value);
         return std::nullopt;
     }},
    {"--click", "", "FILE", "play FILE instead of kick.mp3 in the working directory",
     [](Options& options, std::string_view, std::string_view value,
        BackendNames) -> std::optional<std::string> {
         // Only an empty name is refused here; whether the file exists is not looked at.
         if (value.empty()) {
             return "--click needs a file name";
         }
         options.clickFile = std::string(value);
         return std::nullopt;
     }},
    {"--solo", "", "",
     "click alone: do not look for the other clients of the server on the LAN, who otherwise "
     "agree on each beat",
     [](Options& options, std::string_view, std::string_view,
        BackendNames) -> std::optional<std::string> {
         options.solo = true;
         return std::nullopt;
     }},
    {"--rejoin", "", "",
     "when the connection ends or breaks, find the server again and carry on; Ctrl+C ends",
     [](Options& options, std::string_view, std::string_view,
        BackendNames) -> std::optional<std::string> {
         options.rejoin = true;
         return std::nullopt;
     }},
};

// --help and --version answer at once, wherever they stand; they are in the
// help beside the options.
constexpr std::string_view helpNames[] = {"--help", "-h"};
constexpr std::string_view versionName = "--version";

// Names must match in full, so "--vol" finds nothing. The test for an empty short name matters:
// without it an empty argument would match the first option that has none, and "" would act as
// --list-devices.
const OptionSpec* specNamed(std::string_view name) {
    for (const OptionSpec& spec : optionSpecs) {
        if (name == spec.longName || (!spec.shortName.empty() && name == spec.shortName)) {
            return &spec;
        }
    }
    return nullptr;
}

// `help` with the program's own values in place of their names.
std::string filledIn(std::string_view help, BackendNames backends) {
    // The default volume is read from a fresh Options and the rest from the constants the program
    // runs with, so the help cannot drift from them.
    const std::pair<std::string_view, std::string> values[] = {
        {"{port}", std::to_string(link::serverPort)},
        {"{volume}", std::to_string(Options{}.volumePercent)},
        {"{latency}", std::to_string(defaultLatency.count())},
        {"{maxLatency}", std::to_string(maxLatency.count())},
        {"{backends}", backendList(backends)},
        // The ways to a device: the backends but the last, "none".
        {"{paths}", backendList(backends.first(backends.empty() ? 0 : backends.size() - 1))},
    };
    std::string text(help);
    for (const auto& [name, value] : values) {
        for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
            text.replace(at, name.size(), value);
            // Going on behind the inserted text keeps the loop from searching it again, which
            // would never end if a value contained its own placeholder.
            at += value.size();
        }
    }
    return text;
}

// One option's lines of the usage text: its names and value, then its help,
// folded at word boundaries in a column of its own.
std::string helpLines(std::string_view shortName, std::string_view longName, std::string_view value,
                      const std::string& help) {
    // Help text starts after 28 characters, and lines are folded to at most 78. "--volume PERCENT"
    // makes a head of 2 + 4 + 8 + 1 + 7 = 22 characters, so 6 blanks follow it.
    constexpr std::size_t column = 28;
    constexpr std::size_t width = 78;
    std::string head = "  ";
    head += shortName.empty() ? "    " : std::string(shortName) + ", ";
    head += longName;
    if (!value.empty()) {
        head += " ";
        head += value;
    }
    std::string lines;
    std::string line = head + std::string(column > head.size() + 1 ? column - head.size() : 2, ' ');
    // At least two blanks must part the head from its help. A head of 27 characters or more leaves
    // no room for them, so it gets a line of its own and the help starts on the next.
    if (head.size() + 1 >= column) {
        lines = head + "\n";
        line = std::string(column, ' ');
    }
    // The length of the line before any help word is on it. A longer line already holds a word,
    // which is what calls for a blank before the next one or allows a fold.
    std::size_t lineStart = line.size();
    for (std::size_t at = 0; at < help.size();) {
        // After the last word find gives npos, which is cut to the end of the text; at then passes
        // the end and the loop stops.
        const std::size_t end = std::min(help.find(' ', at), help.size());
        const std::string_view word(help.data() + at, end - at);
        // A word too long for the column is not split: on a line without words it is added whole,
        // even past the width.
        if (line.size() > lineStart && line.size() + 1 + word.size() > width) {
            lines += line + "\n";
            line = std::string(column, ' ');
            lineStart = line.size();
        }
        if (line.size() > lineStart) {
            line += ' ';
        }
        line += word;
        at = end + 1;
    }
    return lines + line + "\n";
}

} // namespace

std::string usageText(BackendNames backends) {
#ifdef KW_INSTALLED_CLICK_IS_PATH
    std::error_code ignored;
    // A missing file and an error while looking both give false, so the help is shown either way
    // and only its closing lines differ.
    return usageText(backends, std::filesystem::is_regular_file(KW_INSTALLED_CLICK, ignored));
#else
    // Without a path that can be looked up, the click is taken to be installed.
    return usageText(backends, true);
#endif
}

std::string usageText(BackendNames backends, bool clickInstalled) {
    std::string text = "Usage: knockwright [OPTION]...\n"
                       "\n"
                       "A click player for musicians, driven over the local network. It finds\n"
                       "its Quillmarch server by listening for the server's broadcast, joins\n"
                       "it, and plays kick.mp3 from the working directory at the tempo the\n"
                       "server sets. It shows the text the server sends and sends each line\n"
                       "typed on standard input to the server.\n"
                       "\n"
                       "Ports:\n";
    text += "  UDP " + std::to_string(link::finderPort) + "  to hear the server's broadcast\n";
    text += "  TCP " + std::to_string(link::serverPort) + "    on the server, to join it\n";
    text += "\nOptions:\n";
    for (const OptionSpec& spec : optionSpecs) {
        text += helpLines(spec.shortName, spec.longName, spec.value, filledIn(spec.help, backends));
    }
    // These two are not in optionSpecs, since parseCommandLine answers them before it looks there,
    // so their lines are added by hand.
    text += helpLines("-h", "--help", "", "show this text and exit");
    text += helpLines("", versionName, "", "show the version and exit");
    text += "A value may also follow its option after '=' (--volume=50).\n"
            "\n";
    if (clickInstalled) {
        // KW_INSTALLED_CLICK is joined to its neighbours by the compiler, so it has to be defined
        // as a string literal.
        text += "The click that comes with Knockwright is installed as\n"
                "  " KW_INSTALLED_CLICK "\n";
    } else {
        // Run from the build tree, or installed without its data.
        text += "The click that comes with Knockwright is data/kick.mp3 in its source\n"
                "tree; once installed it is\n"
                "  " KW_INSTALLED_CLICK "\n";
    }
    text += "Copy it into the directory you run the client in, or name it with --click.\n";
    return text;
}

std::string versionText() {
    return std::string(programName) + " " + KW_VERSION + "\n";
}

// Takes HOST, HOST:PORT, [IPV6] and [IPV6]:PORT, and returns the reason as a string for anything
// else. "[::1]:4000" has its bracket at 4, so the host is the 3 characters "::1", the rest is
// ":4000" and the port 4000. Without a port the default stays. The host is not resolved or checked
// further here.
std::variant<ServerAddress, std::string> parseServerAddress(std::string_view text,
                                                            std::uint16_t defaultPort) {
    ServerAddress address;
    address.port = defaultPort;
    std::string_view portText;
    // Kept apart from portText so that "host:" is refused for its empty port instead of quietly
    // getting the default one.
    bool hasPort = false;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos) {
            return "no ']' after the IPv6 address in " + shown(text);
        }
        address.host = std::string(text.substr(1, close - 1));
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                return "expected ':PORT' after ']' in " + shown(text);
            }
            portText = rest.substr(1);
            hasPort = true;
        }
        // A colon is what tells an IPv6 address from a name or an IPv4 address here. Empty
        // brackets are refused at this point too.
        if (address.host.find(':') == std::string::npos) {
            return "brackets hold an IPv6 address, not " + shown(address.host);
        }
    } else {
        // One colon parts host and port. A second one means a bare IPv6 address, where the port
        // could not be told from the last group, so the message shows the form with brackets.
        const auto colon = text.find(':');
        if (colon != std::string_view::npos &&
            text.find(':', colon + 1) != std::string_view::npos) {
            return "an IPv6 address goes in brackets, as in [" + std::string(text) +
                   "]:" + std::to_string(defaultPort);
        }
        address.host = std::string(text.substr(0, colon));
        if (colon != std::string_view::npos) {
            portText = text.substr(colon + 1);
            hasPort = true;
        }
    }
    // Reached by empty text and by a port alone, such as ":4000".
    if (address.host.empty()) {
        return "no host in " + shown(text);
    }
    if (hasPort) {
        auto port = parsePort(portText);
        if (auto* reason = std::get_if<std::string>(&port)) {
            return *reason;
        }
        address.port = std::get<std::uint16_t>(port);
    }
    return address;
}

// Words are taken from left to right and the first one that settles the matter wins: "--help
// --bogus" shows the help, "--bogus --help" is an error. An option given twice keeps its last
// value.
std::variant<Options, CommandLineAnswer> parseCommandLine(std::span<const std::string_view> args,
                                                          BackendNames backends) {
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Cut down to the bare option name below, while args[i] keeps the whole word for the
        // messages.
        std::string_view arg = args[i];
        if (std::find(std::begin(helpNames), std::end(helpNames), arg) != std::end(helpNames)) {
            return CommandLineAnswer{usageText(backends), 0, false};
        }
        if (arg == versionName) {
            return CommandLineAnswer{versionText(), 0, false};
        }
        // "--name VALUE", "--name=VALUE", "-s VALUE"; a flag takes nothing.
        std::optional<std::string_view> attached;
        if (arg.starts_with("--")) {
            // Only the first '=' splits, so "--click=a=b.mp3" names the file "a=b.mp3". Short
            // names are not split, which makes "-s=HOST" an unknown option.
            if (const auto equals = arg.find('='); equals != std::string_view::npos) {
                attached = arg.substr(equals + 1);
                arg = arg.substr(0, equals);
            }
        }
        const OptionSpec* spec = specNamed(arg);
        // A flag with a value attached, such as "--solo=1", is reported as unknown, like a name
        // that is not in the table.
        if (spec == nullptr || (spec->value.empty() && attached)) {
            // A lone "-" counts as an argument, not as an option.
            if (args[i].starts_with('-') && args[i].size() > 1) {
                return usageError("unknown option " + shown(args[i]));
            }
            return usageError("unexpected argument " + shown(args[i]) +
                              " (the program takes options only)");
        }
        std::string_view value;
        if (!spec->value.empty()) {
            // An attached value may be empty, as in "--device="; it still counts as given, and
            // apply decides whether it will do.
            if (attached) {
                value = *attached;
            } else if (i + 1 < args.size()) {
                // The next word is taken whatever it looks like, so "--device --solo" asks for a
                // device called "--solo". Moving i on keeps the loop from reading it as an option.
                value = args[++i];
            } else {
                return usageError(std::string(arg) + " needs a value");
            }
        }
        if (auto reason = spec->apply(options, arg, value, backends)) {
            return usageError(*reason);
        }
    }
    // Checked after the loop, so that the order of the two options does not matter.
    if (options.audioBackend == "none" && !options.deviceName.empty()) {
        return usageError(
            "--device chooses a sound device, and --audio-backend none plays to none");
    }
    return options;
}

// Returns the Options to run with, or the status the program should exit with once the answer is
// printed.
std::variant<Options, int> readCommandLine(int argc, const char* const* argv,
                                           BackendNames backends) {
    std::vector<std::string_view> args;
    // Starts at 1 to leave out the program's name. The views point into argv, which has to last
    // through the parsing; the values are copied into Options.
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i]);
    }
    auto parsed = parseCommandLine(args, backends);
    if (auto* options = std::get_if<Options>(&parsed)) {
        return std::move(*options);
    }
    const CommandLineAnswer& answer = std::get<CommandLineAnswer>(parsed);
    if (answer.toStandardError) {
        (void)platform::writeStderr(answer.text);
        return answer.exitStatus;
    }
    // Help or version text that could not be written turns success into status 1. A failed write
    // to standard error is ignored above, where the status already tells of an error.
    if (!platform::writeStdout(answer.text)) {
        return 1;
    }
    return answer.exitStatus;
}

} // namespace kw::console
