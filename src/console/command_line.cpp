#include "console/command_line.hpp"

#include "link/protocol.hpp"
#include "platform/console.hpp"

#include <cstddef>
#include <vector>

#ifndef KW_VERSION
#error "KW_VERSION must be defined by the build (see src/console/CMakeLists.txt)"
#endif

namespace kw::console {

std::string usageText() {
    std::string text = "Usage: knockwright [--help | --version]\n"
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
            "  --help     show this text and exit\n"
            "  --version  show the version and exit\n"
            "Other arguments are ignored.\n";
    return text;
}

std::string versionText() {
    return std::string("knockwright ") + KW_VERSION + "\n";
}

std::optional<CommandLineAnswer> answerCommandLine(std::span<const std::string_view> args) {
    for (const std::string_view arg : args) {
        if (arg == "--help") {
            return CommandLineAnswer{usageText(), 0};
        }
        if (arg == "--version") {
            return CommandLineAnswer{versionText(), 0};
        }
    }
    return std::nullopt;
}

std::optional<int> handleCommandLine(std::span<const std::string_view> args) {
    const std::optional<CommandLineAnswer> answer = answerCommandLine(args);
    if (!answer) {
        return std::nullopt;
    }
    if (!platform::writeStdout(answer->text)) {
        return 1;
    }
    return answer->exitStatus;
}

std::optional<int> handleCommandLine(int argc, const char* const* argv) {
    std::vector<std::string_view> args;
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i]);
    }
    return handleCommandLine(std::span<const std::string_view>(args));
}

} // namespace kw::console
