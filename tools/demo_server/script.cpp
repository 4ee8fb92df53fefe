/*
 * Turns text into the commands the server performs and adds up how long they last. parseCommand
 * reads one line and leaves the ranges of tempos and waits to parseTempo and parseDelay.
 * parseScript calls it for each line of a file and adds line numbers, while lines typed at the
 * console go to it directly. builtInSession builds its commands without any parsing, so its values
 * have to be kept within the same limits by hand.
 */
#include "script.hpp"

#include "util/decimal.hpp"

namespace kw::demo {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view blanks = " \t";
constexpr std::string_view commandList = "wait, tempo, off, say, quit";

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// The upper limit matters beyond this check: intervalOf in session.cpp divides 60000 by the tempo,
// so 60000 gives 1 ms, while 60001 would give 0 ms, by which catchUp then divides.
Result<std::int64_t> parseTempo(std::string_view argument) {
    auto value = parseInteger(argument);
    if (!value || *value < minTempo || *value > maxTempo) {
        return fail("tempo needs a whole number of beats per minute from " +
                    std::to_string(minTempo) + " to " + std::to_string(maxTempo) + ", not " +
                    quoteBytes(argument));
    }
    return *value;
}

Result<milliseconds> parseDelay(std::string_view argument) {
    std::string_view number = argument;
    std::int64_t unit = 0;
    // Tested before "s", which "500ms" ends with as well; the other order would leave "500m" as
    // the number.
    if (argument.ends_with("ms")) {
        number.remove_suffix(2);
        unit = 1;
    } else if (argument.ends_with("s")) {
        number.remove_suffix(1);
        unit = 1000;
    }
    // A day is far longer than any demo; the bound keeps the product in range.
    constexpr std::int64_t maxDelayMs = 24LL * 3600 * 1000;
    auto value = parseInteger(number);
    // The order counts: unit == 0 stops the test before the division, and !value before the value
    // is read. Comparing with the quotient avoids an overflowing product: for seconds the limit is
    // 86400000 / 1000, so "86400s" passes and "86401s" fails.
    if (unit == 0 || number.empty() || number.front() == '+' || number.front() == '-' || !value ||
        *value > maxDelayMs / unit) {
        return fail("wait needs a time such as 2s or 500ms, not " + quoteBytes(argument));
    }
    return milliseconds(*value * unit);
}

} // namespace

std::string Command::describe() const {
    switch (kind) {
    case Kind::wait:
        // The unit follows the length, not the spelling: "wait 2000ms" is told as 2 s, 1500 ms
        // stays in milliseconds.
        if (delay.count() % 1000 == 0) {
            return "waiting " + std::to_string(delay.count() / 1000) + " s";
        }
        return "waiting " + std::to_string(delay.count()) + " ms";
    case Kind::tempo:
        return "tempo " + std::to_string(tempo) + " BPM";
    case Kind::off:
        return "clicks off";
    case Kind::say:
        return "say \"" + text + "\"";
    case Kind::quit:
        return "quit";
    }
    return "?";
}

Result<std::optional<Command>> parseCommand(std::string_view line) {
    // Removed before anything else, since blanks does not include it: "off\r" would be an unknown
    // command, and "say" would refuse its text.
    if (line.ends_with('\r')) {
        line.remove_suffix(1);
    }
    const std::string_view content = trimmed(line);
    if (content.empty() || content.front() == '#') {
        return std::nullopt;
    }
    const auto split = content.find_first_of(blanks);
    const std::string_view word = content.substr(0, split);
    const std::string_view argument =
        split == std::string_view::npos ? std::string_view{} : trimmed(content.substr(split));

    Command command;
    if (word == "say") {
        // The text as written after the one blank that ends the word: blanks
        // before it, inside it and after it are the user's.
        std::size_t start = line.find(word) + word.size();
        // A bare "say" ends with the word and has no blank to skip; it yields an empty text. From
        // "say  hi " the text is " hi ".
        if (start < line.size()) {
            ++start;
        }
        const std::string_view text = line.substr(start);
        // A CR LF ends an instruction, so a carriage return within the text could be taken for its
        // end. A line feed cannot get here, as both callers split at it.
        if (text.find('\r') != std::string_view::npos) {
            return fail("say: the text may not hold a carriage return");
        }
        if (text.size() > maxTextBytes) {
            return fail("say: the text is " + std::to_string(text.size()) +
                        " bytes long, at most " + std::to_string(maxTextBytes) + " fit");
        }
        command.kind = Command::Kind::say;
        command.text = std::string(text);
        return command;
    }
    // Has to come before the next branch, where parseTempo would refuse "off" as no number.
    if (word == "tempo" && argument == "off") {
        command.kind = Command::Kind::off;
        return command;
    }
    if (word == "tempo") {
        auto tempo = parseTempo(argument);
        if (!tempo) {
            return std::unexpected(tempo.error());
        }
        command.kind = Command::Kind::tempo;
        command.tempo = *tempo;
        return command;
    }
    if (word == "wait") {
        auto delay = parseDelay(argument);
        if (!delay) {
            return std::unexpected(delay.error());
        }
        command.kind = Command::Kind::wait;
        command.delay = *delay;
        return command;
    }
    if (word == "off" || word == "quit") {
        if (!argument.empty()) {
            return fail(std::string(word) + " takes nothing after it, found " +
                        quoteBytes(argument));
        }
        command.kind = word == "off" ? Command::Kind::off : Command::Kind::quit;
        return command;
    }
    return fail("unknown command " + quoteBytes(word) + " (commands: " + std::string(commandList) +
                ")");
}

Result<std::vector<Command>> parseScript(std::string_view text) {
    std::vector<Command> commands;
    int number = 0;
    int quitLine = 0;
    while (!text.empty()) {
        ++number;
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // Without a newline the rest is the last line and all of it goes. A newline at the very
        // end starts no further line.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        auto parsed = parseCommand(line);
        if (!parsed) {
            return fail("line " + std::to_string(number) + ": " + parsed.error().message);
        }
        if (*parsed && quitLine != 0) {
            // It would never run: say so rather than drop it in silence.
            return fail("line " + std::to_string(number) +
                        ": nothing runs after the quit on line " + std::to_string(quitLine));
        }
        if (*parsed) {
            if ((*parsed)->kind == Command::Kind::quit) {
                quitLine = number;
            }
            (*parsed)->line = number;
            commands.push_back(std::move(**parsed));
        }
    }
    return commands;
}

// The waits give each tempo its time; without them every instruction would go out at once. They
// add up to 24 s, and each line number stays 0.
std::vector<Command> builtInSession() {
    const auto say = [](std::string text) {
        Command command;
        command.kind = Command::Kind::say;
        command.text = std::move(text);
        return command;
    };
    const auto tempo = [](std::int64_t bpm) {
        Command command;
        command.kind = Command::Kind::tempo;
        command.tempo = bpm;
        return command;
    };
    const auto wait = [](milliseconds delay) {
        Command command;
        command.kind = Command::Kind::wait;
        command.delay = delay;
        return command;
    };
    Command off;
    off.kind = Command::Kind::off;
    Command quit;
    quit.kind = Command::Kind::quit;

    return {say("Welcome to the Knockwright demo!"),
            say("The server sets the tempo; listen for the click."),
            wait(2s),
            say("60 BPM: one click a second."),
            tempo(60),
            wait(6s),
            say("120 BPM: twice as fast."),
            tempo(120),
            wait(6s),
            say("180 BPM: three clicks a second."),
            tempo(180),
            wait(6s),
            say("Clicks off."),
            off,
            wait(3s),
            say("That was the demo. Goodbye!"),
            wait(1s),
            quit};
}

milliseconds totalWait(const std::vector<Command>& commands) {
    milliseconds total{0};
    for (const Command& command : commands) {
        // The other commands count as taking no time, so a real session lasts slightly longer than
        // this.
        if (command.kind == Command::Kind::wait) {
            total += command.delay;
        }
    }
    return total;
}

} // namespace kw::demo
