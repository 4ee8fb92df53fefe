#include "console/command_line.hpp"

#include "link/protocol.hpp"
#include "platform/console.hpp"
#include "util/decimal.hpp"

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <system_error>
#include <vector>

#ifndef KW_VERSION
#error "KW_VERSION must be defined by the build (see src/console/CMakeLists.txt)"
#endif

namespace kw::console {

namespace {

constexpr std::string_view programName = "knockwright";

CommandLineAnswer usageError(const std::string& reason) {
    return CommandLineAnswer{std::string(programName) + ": " + reason + "; see --help\n", 2, true};
}

// A word of the command line, quoted when it could be misread in a message.
std::string shown(std::string_view word) {
    return quoteBytes(word);
}

// "pipewire, pulseaudio, alsa or none".
std::string backendList() {
    const auto names = audioBackendNames();
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        list += i == 0 ? "" : i + 1 == names.size() ? " or " : ", ";
        list += names[i];
    }
    return list;
}

// Decimal digits and nothing else: the integer rule alone would also take a
// sign, and "-0" is no volume anyone types.
std::optional<std::int64_t> plainNumber(std::string_view text) {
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
    if (!value || *value < 1 || *value > 65535) {
        return "the port must be a number from 1 to 65535, not " + shown(text);
    }
    return static_cast<std::uint16_t>(*value);
}

} // namespace

std::span<const std::string_view> audioBackendNames() {
#if defined(_WIN32)
    static constexpr std::string_view names[] = {"wasapi", "none"};
#else
    static constexpr std::string_view names[] = {"pipewire", "pulseaudio", "alsa", "none"};
#endif
    return names;
}

std::string usageText() {
#ifdef KW_INSTALLED_CLICK_IS_PATH
    std::error_code ignored;
    return usageText(std::filesystem::is_regular_file(KW_INSTALLED_CLICK, ignored));
#else
    return usageText(true);
#endif
}

std::string usageText(bool clickInstalled) {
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
    text += "\n"
            "Options:\n"
            "  -s, --server HOST[:PORT]  join the server at HOST (a name, an IPv4\n"
            "                            address, or an IPv6 address in brackets) on\n"
            "                            PORT (default 187) instead of waiting for its\n"
            "                            broadcast; the finder port is not opened\n"
            "      --list-devices        show the names of the audio output devices,\n"
            "                            one a line, and exit\n"
            "      --device NAME         play on the output device of this exact name\n"
            "                            instead of the default one\n"
            "      --volume PERCENT      the click's volume, 0 to 100 (default 100)\n"
            "      --latency MS          hear each click MS milliseconds after its beat\n"
            "                            (default 200); give every client of a band\n"
            "                            the same value, one its slowest output makes\n"
            "      --audio-backend NAME  play through NAME only: " +
            backendList() +
            "\n"
            "                            (default: the first that answers)\n"
            "      --click FILE          play FILE instead of kick.mp3 in the working\n"
            "                            directory\n"
            "      --rejoin              when the connection ends or breaks, find the\n"
            "                            server again and carry on; Ctrl+C ends\n"
            "  -h, --help                show this text and exit\n"
            "      --version             show the version and exit\n"
            "A value may also follow its option after '=' (--volume=50).\n"
            "\n";
    if (clickInstalled) {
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

std::variant<ServerAddress, std::string> parseServerAddress(std::string_view text,
                                                            std::uint16_t defaultPort) {
    ServerAddress address;
    address.port = defaultPort;
    std::string_view portText;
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
        if (address.host.find(':') == std::string::npos) {
            return "brackets hold an IPv6 address, not " + shown(address.host);
        }
    } else {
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

std::variant<Options, CommandLineAnswer> parseCommandLine(std::span<const std::string_view> args) {
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg == "--help" || arg == "-h") {
            return CommandLineAnswer{usageText(), 0, false};
        }
        if (arg == "--version") {
            return CommandLineAnswer{versionText(), 0, false};
        }
        if (arg == "--list-devices") {
            options.listDevices = true;
            continue;
        }
        if (arg == "--rejoin") {
            options.rejoin = true;
            continue;
        }
        // The options that take a value: "--name VALUE", "--name=VALUE", "-s VALUE".
        std::optional<std::string_view> attached;
        if (arg.starts_with("--")) {
            if (const auto equals = arg.find('='); equals != std::string_view::npos) {
                attached = arg.substr(equals + 1);
                arg = arg.substr(0, equals);
            }
        }
        const bool takesValue = arg == "--server" || arg == "-s" || arg == "--device" ||
                                arg == "--volume" || arg == "--click" || arg == "--latency" ||
                                arg == "--audio-backend";
        if (!takesValue) {
            if (arg.starts_with('-') && arg.size() > 1) {
                return usageError("unknown option " + shown(args[i]));
            }
            return usageError("unexpected argument " + shown(args[i]) +
                              " (the program takes options only)");
        }
        std::string_view value;
        if (attached) {
            value = *attached;
        } else if (i + 1 < args.size()) {
            value = args[++i];
        } else {
            return usageError(std::string(arg) + " needs a value");
        }

        if (arg == "--server" || arg == "-s") {
            auto address = parseServerAddress(value, link::serverPort);
            if (auto* reason = std::get_if<std::string>(&address)) {
                return usageError(std::string(arg) + ": " + *reason);
            }
            options.server = std::get<ServerAddress>(address);
        } else if (arg == "--device") {
            if (value.empty()) {
                return usageError("--device needs a device name (see --list-devices)");
            }
            options.deviceName = std::string(value);
        } else if (arg == "--volume") {
            const auto percent = plainNumber(value);
            if (!percent || *percent > 100) {
                return usageError("--volume needs a whole number from 0 to 100, not " +
                                  shown(value));
            }
            options.volumePercent = static_cast<int>(*percent);
        } else if (arg == "--latency") {
            const auto ms = plainNumber(value);
            if (!ms || *ms > maxLatencyMs) {
                return usageError("--latency needs a whole number of milliseconds from 0 to " +
                                  std::to_string(maxLatencyMs) + ", not " + shown(value));
            }
            options.latencyMs = *ms;
        } else if (arg == "--audio-backend") {
            const auto names = audioBackendNames();
            if (std::find(names.begin(), names.end(), value) == names.end()) {
                return usageError("--audio-backend needs one of " + backendList() + ", not " +
                                  shown(value));
            }
            options.audioBackend = std::string(value);
        } else {
            if (value.empty()) {
                return usageError("--click needs a file name");
            }
            options.clickFile = std::string(value);
        }
    }
    if (options.audioBackend == "none" && !options.deviceName.empty()) {
        return usageError(
            "--device chooses a sound device, and --audio-backend none plays to none");
    }
    return options;
}

std::variant<Options, int> readCommandLine(int argc, const char* const* argv) {
    std::vector<std::string_view> args;
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i]);
    }
    auto parsed = parseCommandLine(args);
    if (auto* options = std::get_if<Options>(&parsed)) {
        return std::move(*options);
    }
    const CommandLineAnswer& answer = std::get<CommandLineAnswer>(parsed);
    if (answer.toStandardError) {
        (void)platform::writeStderr(answer.text);
        return answer.exitStatus;
    }
    if (!platform::writeStdout(answer.text)) {
        return 1;
    }
    return answer.exitStatus;
}

} // namespace kw::console
