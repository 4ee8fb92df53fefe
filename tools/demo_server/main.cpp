// knockwright-demo-server: a small server for trying the client out and for
// rehearsing without a real one. It announces itself on the finder port for
// as long as it runs, takes every client that joins and drives them all with
// a built-in session, a script file or typed commands.
#include "link/protocol.hpp"
#include "platform/console.hpp"
#include "platform/process.hpp"
#include "script.hpp"
#include "serverkit/serverkit.hpp"
#include "session.hpp"
#include "util/decimal.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#ifndef KW_VERSION
#error "KW_VERSION must be defined by the build (see tools/CMakeLists.txt)"
#endif

namespace {

using namespace kw;
using namespace std::chrono_literals;

constexpr std::string_view programName = "knockwright-demo-server";

// builtIn and script fill the command list up front and hold it back until a first client has
// joined; interactive performs each command as it comes, whether or not anybody is connected.
enum class Mode { builtIn, script, interactive };

struct Options {
    Mode mode = Mode::builtIn;
    std::string scriptPath;
    std::uint16_t port = link::serverPort;
    std::string prefix;
    bool plain = false;
    bool help = false;
    bool version = false;
};

// How long a list of commands plays, as every message of the server says it.
std::string lengthText(const std::vector<demo::Command>& commands) {
    const auto seconds = std::chrono::round<std::chrono::seconds>(demo::totalWait(commands));
    return std::to_string(seconds.count()) + " s";
}

// The ports and the session length come from the values in use, so the text follows them; the
// built-in waits of 2, 6, 6, 6, 3 and 1 s give "24 s". The tempo range and the list of commands
// are written out by hand and have to be kept in step with script.hpp and script.cpp.
std::string usageText() {
    std::string text = "Usage: knockwright-demo-server [--script FILE | --interactive] [--port N]\n"
                       "                               [--prefix TEXT] [--plain]\n"
                       "\n"
                       "A demo server for Knockwright clients. It announces itself on UDP port\n";
    text += std::to_string(link::finderPort);
    text += " once a second for as long as it runs, accepts every client that\n"
            "joins on TCP port ";
    text += std::to_string(link::serverPort);
    text += ", sends each instruction to all of them, and prints\n"
            "what each client sends.\n"
            "\n"
            "Options:\n"
            "  --script FILE   run the commands in FILE, then close the connections\n"
            "  --interactive   read commands from standard input; its end closes\n"
            "  --port N        listen on TCP port N instead, so that no root is\n"
            "                  needed; clients then join with --server HOST:N\n"
            "  --prefix TEXT   put TEXT before every line this server prints\n"
            "  --plain         send a client that joins late the tempo that is\n"
            "                  playing at once, as a plain server does, instead of\n"
            "                  on the band's beat\n"
            "  -h, --help      show this text and exit\n"
            "  --version       show the version and exit\n"
            "Without --script or --interactive it plays a built-in session of ";
    text += lengthText(demo::builtInSession());
    text += ",\nstarting when the first client joins.\n"
            "\n"
            "Commands (one a line; # starts a comment line):\n"
            "  tempo N         click at N beats per minute (1 to 60000)\n"
            "  off             stop the clicks (also: tempo off)\n"
            "  say TEXT        show TEXT on the client\n"
            "  wait 2s         pause (also in ms: wait 500ms)\n"
            "  quit            close the connection and end\n";
    return text;
}

// Reads from left to right and stops at the first error or at --help or --version, so "--help
// --bogus" shows the help while "--bogus --help" fails. A repeated --port or --prefix replaces the
// earlier value.
Result<Options> parseOptions(int argc, char** argv) {
    Options options;
    bool chosen = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Consumes the next argument by moving the loop's own index, so the loop does not read it
        // as an option. It is taken whatever it looks like: "--prefix --plain" makes "--plain" the
        // prefix and leaves plain mode off.
        const auto value = [&]() -> Result<std::string_view> {
            if (i + 1 >= argc) {
                return fail(std::string(arg) + " needs a value");
            }
            return std::string_view(argv[++i]);
        };
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            return options;
        }
        if (arg == "--version") {
            options.version = true;
            return options;
        }
        if (arg == "--script" || arg == "--interactive") {
            if (chosen) {
                return fail("give only one of --script and --interactive");
            }
            chosen = true;
            if (arg == "--interactive") {
                options.mode = Mode::interactive;
                continue;
            }
            auto path = value();
            if (!path) {
                return std::unexpected(path.error());
            }
            options.mode = Mode::script;
            options.scriptPath = std::string(*path);
        } else if (arg == "--port") {
            auto text = value();
            if (!text) {
                return std::unexpected(text.error());
            }
            auto port = parseInteger(*text);
            // Checked on the wide integer, before the cast to 16 bits would turn 65537 into port
            // 1.
            if (!port || *port < 1 || *port > 65535) {
                return fail("--port needs a port number from 1 to 65535, not " + quoteBytes(*text));
            }
            options.port = static_cast<std::uint16_t>(*port);
        } else if (arg == "--plain") {
            options.plain = true;
        } else if (arg == "--prefix") {
            auto text = value();
            if (!text) {
                return std::unexpected(text.error());
            }
            options.prefix = std::string(*text);
        } else {
            return fail("unknown argument " + quoteBytes(arg) + " (see --help)");
        }
    }
    return options;
}

// main reads the value of a Result right after the check that calls this, so it must not return.
// The outcome of the write is dropped because the exit status 1 reports the failure anyway.
[[noreturn]] void stop(std::string_view message) {
    (void)platform::writeStderr(std::string(programName) + ": " + std::string(message) + "\n");
    platform::endProcess(1);
}

Result<std::vector<demo::Command>> loadScript(const std::string& path) {
    // A directory opens like a file and reads as nothing: an empty script,
    // which would end the session at once without a word.
    std::error_code ignored;
    // With an error code passed in, a path that cannot be examined counts as no directory instead
    // of throwing, and the opening below reports the reason.
    if (std::filesystem::is_directory(path, ignored)) {
        return fail("script " + path + " is a directory, not a file of commands");
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return fail("script " + path + " could not be opened: " + std::strerror(errno));
    }
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) {
        return fail("script " + path + " could not be read");
    }
    auto commands = demo::parseScript(text.str());
    if (!commands) {
        return fail("script " + path + ", " + commands.error().message);
    }
    return commands;
}

// `ipv6` tells whether IPv6 clients can join too.
Result<serverkit::Listener> listenOn(std::uint16_t port, bool& ipv6) {
    // Clients of both address families; a system without IPv6 gets IPv4 only.
    auto listening = serverkit::Listener::listen("::", port);
    // Taken from the first attempt alone: if the IPv4 retry below succeeds, this has to stay
    // false, since main lists the addresses to join by it.
    ipv6 = listening.has_value();
    // Only the two errors that point to a missing IPv6 are retried. A port in use or a lack of
    // privileges goes straight to the messages below.
    if (!listening &&
        (listening.error().isSystem(EAFNOSUPPORT) || listening.error().isSystem(EADDRNOTAVAIL))) {
        listening = serverkit::Listener::listen("0.0.0.0", port);
    }
    if (listening) {
        return listening;
    }
    const std::string& why = listening.error().message;
    const std::string name = "TCP port " + std::to_string(port);
    if (listening.error().isSystem(EADDRINUSE)) {
        return fail(name + " is in use: " + why);
    }
    if (listening.error().isSystem(EACCES)) {
        return fail(name +
                    " needs privileges (run as root, or inside a network namespace such "
                    "as unshare -rn gives): " +
                    why);
    }
    return fail(name + " could not be opened: " + why);
}

// Admits every client that connects, for as long as the server runs. A
// failure that would repeat at once (out of descriptors, say) ends the
// accepting, with a word, rather than spinning.
void acceptClients(serverkit::Listener& listener, demo::Room& room, const demo::Narrator& say) {
    for (;;) {
        auto accepted = listener.accept(std::nullopt);
        if (!accepted) {
            const Error& error = accepted.error();
            // These concern one connection that broke off or a call that was interrupted; the next
            // accept can succeed, so they do not end the loop.
            if (error.isSystem(ECONNABORTED) || error.isSystem(EPROTO) || error.isSystem(EINTR)) {
                continue;
            }
            say.line("cannot accept more clients: " + error.message);
            return;
        }
        // A failure here costs this one client and the loop goes on. While the session is closing,
        // admit drops the newcomer and still reports success, so nothing is printed then.
        if (auto admitted = room.admit(std::move(*accepted)); !admitted) {
            say.line("could not take a client: " + admitted.error().message);
        }
    }
}

// Hands each typed line to the session; a line that is not a command is
// answered on the console and skipped.
void readTyped(demo::Room& room, const demo::Narrator& say) {
    int number = 0;
    const auto take = [&](std::string_view line) {
        ++number;
        auto command = demo::parseCommand(line);
        // The result has two layers: the outer one holds an error, the inner one is empty for a
        // blank line or a comment, which needs no answer.
        if (!command) {
            say.line("line " + std::to_string(number) + ": " + command.error().message);
        } else if (*command) {
            room.pushTyped(**command);
        }
    };
    std::string pending;
    std::array<char, 4096> buffer{};
    for (;;) {
        auto count = platform::readStdin(buffer);
        if (!count || *count == 0) {
            break;
        }
        pending.append(buffer.data(), *count);
        // One read can bring several lines or a part of one: after "tempo 60\nsay h" the first
        // command is handed on and "say h" stays in pending for the next read.
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            // The view points into pending, so the line must be dealt with before the erase; the
            // command keeps its own copy of the text.
            take(std::string_view(pending).substr(0, end));
            pending.erase(0, end + 1);
        }
    }
    if (!pending.empty()) {
        take(pending);
    }
    // Comes after the last push. nextTyped empties the queue before it reports the end, so
    // commands that were piped in all get their turn unless a quit comes first.
    room.endOfTyping();
}

} // namespace

int main(int argc, char** argv) {
    platform::prepareProcess();

    auto parsed = parseOptions(argc, argv);
    if (!parsed) {
        stop(parsed.error().message);
    }
    const Options& options = *parsed;
    if (options.help) {
        return platform::writeStdout(usageText()) ? 0 : 1;
    }
    if (options.version) {
        return platform::writeStdout(std::string(programName) + " " + KW_VERSION + "\n") ? 0 : 1;
    }
    const demo::Narrator say(options.prefix);

    std::vector<demo::Command> commands;
    // A script is read and checked in full before the port opens, so a mistake in it ends the
    // program before a client can join.
    if (options.mode == Mode::builtIn) {
        commands = demo::builtInSession();
    } else if (options.mode == Mode::script) {
        auto loaded = loadScript(options.scriptPath);
        if (!loaded) {
            stop(loaded.error().message);
        }
        commands = std::move(*loaded);
    }

    // Listening comes first: a client that hears the announcement must find
    // the port open.
    bool ipv6 = false;
    auto listening = listenOn(options.port, ipv6);
    if (!listening) {
        stop(listening.error().message);
    }
    say.line("listening on TCP port " + std::to_string(options.port));
    // What a musician types where the broadcast does not reach, on the
    // machine's own addresses.
    for (const std::string& address : serverkit::interfaceAddresses(ipv6)) {
        say.line("clients join with: knockwright --server " + address + ":" +
                 std::to_string(options.port));
    }

    // The limited broadcast goes out only where an interface can carry a
    // broadcast at all; with loopback alone it could only fail.
    std::vector<std::string> targets = serverkit::interfaceBroadcasts();
    if (!targets.empty()) {
        targets.insert(targets.begin(), "255.255.255.255");
    }
    targets.emplace_back("127.0.0.1");
    std::string targetList;
    for (const std::string& target : targets) {
        targetList += (targetList.empty() ? "" : ", ") + target;
    }
    say.line("announcing on UDP port " + std::to_string(link::finderPort) + " to " + targetList +
             ", once a second for as long as the server runs");

    serverkit::Announcer announcer;
    auto announcing = announcer.start({
        .datagram = std::string(link::broadcastHeader),
        .ips = targets,
        .port = link::finderPort,
        .period = 1s,
        .onFirstFailure =
            [&say](const std::string& ip, const Error& error) {
                say.line("cannot announce to " + ip + " (" + error.message +
                         "); the other addresses still get the announcement");
            },
    });
    if (!announcing) {
        stop(announcing.error().message);
    }

    // A client that connects before the accepting thread runs is not lost: the port is open
    // already and the system queues the connection.
    demo::Room room(say, options.plain);
    try {
        // The detached thread holds references to main's own variables. From here on main must end
        // through stop or endProcess; a return would destroy the listener, the room and the
        // narrator under it.
        std::thread([&listener = *listening, &room, &say] {
            acceptClients(listener, room, say);
        }).detach();
    } catch (const std::system_error& error) {
        stop(std::string("start accepting clients: ") + error.what());
    }

    if (options.mode == Mode::interactive) {
        say.line("type commands (tempo N, off, say TEXT, wait 2s, quit); end of input quits");
        try {
            std::thread([&room, &say] { readTyped(room, say); }).detach();
        } catch (const std::system_error& error) {
            stop(std::string("start the console reader: ") + error.what());
        }
        // Ends when perform meets a quit or when the input is over and the queue is empty.
        // Commands run on this thread one after the other, which sendToAll needs, as it relies on
        // a single thread removing members.
        while (auto command = room.nextTyped()) {
            if (!room.perform(*command)) {
                break;
            }
        }
    } else {
        say.line("waiting for the first client to join");
        // Without this the opening lines would go out to an empty room. Clients that come later
        // join in the middle of the session.
        room.awaitFirstClient();
        say.line(std::string(options.mode == Mode::builtIn ? "playing the built-in session"
                                                           : "playing " + options.scriptPath) +
                 " (" + lengthText(commands) + ")");
        room.run(commands);
    }

    // Stopped before the room closes, so that no further client is invited to a session that is
    // ending.
    announcer.stop();
    // finish closes the sending side of each joined connection and waits for the clients to leave.
    // The 5 s in the message repeats leaveTimeout in session.cpp and has to change with it.
    if (!room.finish()) {
        stop("the clients did not leave within 5 s of the end of the session");
    }
    say.line("session over");
    // The accepting thread and the console reader still wait; end without
    // waiting for them.
    platform::endProcess(0);
}
