/*
 * Checks what parseCommandLine makes of a list of arguments: either Options to run with, or a
 * CommandLineAnswer holding a text to print, an exit status and the stream it belongs on. Help and
 * version answer with status 0 on standard output, mistakes with status 2 and one line on standard
 * error. Arguments are read from left to right, and the first one that calls for an answer settles
 * the result. Two tables hold most of the cases, one for accepted lines and one for refused ones,
 * and their texts are compared whole, so a changed wording in the program has to be changed here
 * too.
 */
#include "console/command_line.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace kw::console {
namespace {

using testing::HasSubstr;

// The names the sound output offers on Linux.
constexpr std::string_view backendNames[] = {"pipewire", "pulseaudio", "alsa", "none"};

std::variant<Options, CommandLineAnswer> parse(std::vector<std::string_view> args) {
    return parseCommandLine(args, backendNames);
}

// The qualified name is needed: inside this function a plain usageText would find only this
// wrapper, which takes no arguments.
std::string usageText() {
    return console::usageText(backendNames);
}

TEST(CommandLineTest, HelpDescribesTheProgramItsPortsAndEveryOption) {
    for (const auto flag : {"--help", "-h"}) {
        const auto parsed = parse({flag});
        // get_if gives null when the variant holds the other type, so the assertion must come
        // before the pointer is used.
        const auto* help = std::get_if<CommandLineAnswer>(&parsed);
        ASSERT_NE(help, nullptr) << flag;
        EXPECT_EQ(help->exitStatus, 0);
        EXPECT_FALSE(help->toStandardError);
        EXPECT_EQ(help->text, usageText());
    }
    const std::string text = usageText();
    // The commas in "-s," and "-h," matter. Without them the search would already succeed inside
    // "--server" and "--help", and a missing short form would go unnoticed.
    for (const auto part : {"kick.mp3", "UDP 25565", "TCP 187", "broadcast", "--server HOST[:PORT]",
                            "-s,", "--list-devices", "--device NAME", "--volume PERCENT",
                            "--click FILE", "--rejoin", "--help", "-h,", "--version"}) {
        EXPECT_THAT(text, HasSubstr(part));
    }
    EXPECT_EQ(text.back(), '\n');
}

// --list-devices says what its lines hold, and names the ways to a device:
// the backends, not "none".
TEST(CommandLineTest, HelpDescribesTheLinesOfTheDeviceList) {
    const std::string text = usageText();
    EXPECT_THAT(text, HasSubstr("PATH<TAB>NAME"));
    // Built from the backend names passed in, with "none" left out and "or" before the last, so
    // the sentence changes with the list.
    EXPECT_THAT(text, HasSubstr("(pipewire, pulseaudio or alsa)"));
}

// From the build tree the installed click is not there yet: the text says
// where the click is instead of naming a file that does not exist.
TEST(CommandLineTest, HelpNamesTheClickWhereItIs) {
    // The last argument says whether the click has been installed. The expected text stops just
    // before the path, because the path is not the same in every build.
    const std::string installed = console::usageText(backendNames, true);
    EXPECT_THAT(installed, HasSubstr("is installed as\n  "));
    // Together with the last check below this keeps the two wordings apart: each text must lack
    // what marks the other.
    EXPECT_THAT(installed, testing::Not(HasSubstr("source")));
    const std::string notYet = console::usageText(backendNames, false);
    EXPECT_THAT(notYet, HasSubstr("data/kick.mp3 in its source\ntree; once installed it is\n  "));
    EXPECT_THAT(notYet, testing::Not(HasSubstr("is installed as")));
}

TEST(CommandLineTest, RejoinIsAFlagBesideTheOthers) {
    const auto parsed = parse({"--rejoin", "-s", "10.0.0.7"});
    const auto* options = std::get_if<Options>(&parsed);
    // The message after << is evaluated only when the assertion fails. The variant then holds an
    // answer, so std::get does not throw, and the parser's own complaint is shown.
    ASSERT_NE(options, nullptr) << std::get<CommandLineAnswer>(parsed).text;
    EXPECT_TRUE(options->rejoin);
    ASSERT_TRUE(options->server.has_value());
    EXPECT_EQ(options->server->host, "10.0.0.7");
}

TEST(CommandLineTest, VersionComesFromTheProject) {
    const auto parsed = parse({"--version"});
    const auto* version = std::get_if<CommandLineAnswer>(&parsed);
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->exitStatus, 0);
    EXPECT_FALSE(version->toStandardError);
    // The expected version is a macro set outside this file, so a new version needs no edit here.
    EXPECT_EQ(version->text, std::string("knockwright ") + KW_EXPECTED_VERSION + "\n");
}

// Pins the defaults. The rows of the accepted table repeat them for each option they don't set, so
// a changed default has to be changed there as well.
TEST(CommandLineTest, WithoutArgumentsEverythingIsAsBefore) {
    const auto parsed = parse({});
    const auto* options = std::get_if<Options>(&parsed);
    ASSERT_NE(options, nullptr);
    EXPECT_FALSE(options->server.has_value());
    EXPECT_FALSE(options->listDevices);
    EXPECT_FALSE(options->rejoin);
    EXPECT_EQ(options->deviceName, "");
    EXPECT_EQ(options->volumePercent, 100);
    EXPECT_EQ(options->clickFile, "./kick.mp3");
}

// One accepted command line and the options it should give. A row spells out every field,
// including those its arguments leave alone, so an option that disturbs another one is noticed.
struct Accepted {
    const char* name;
    std::vector<std::string_view> args;
    std::string host; // of --server, empty for none
    // Compared only when host is not empty; rows without a server put 0 here.
    std::uint16_t port;
    bool listDevices;
    std::string device;
    int volume;
    std::string click;
};

void PrintTo(const Accepted& value, std::ostream* out) {
    *out << value.name;
}

// Both tables run through fixtures of their own, so accepted and refused cases appear as separate
// suites in the results.
class CommandLineAccepts : public testing::TestWithParam<Accepted> {};

TEST_P(CommandLineAccepts, TheOptionsAsGiven) {
    const Accepted& want = GetParam();
    const auto parsed = parse(want.args);
    const auto* options = std::get_if<Options>(&parsed);
    ASSERT_NE(options, nullptr) << std::get<CommandLineAnswer>(parsed).text;
    // An empty host stands for no --server at all, so the optional itself must be empty, not
    // merely its host.
    if (want.host.empty()) {
        EXPECT_FALSE(options->server.has_value());
    } else {
        ASSERT_TRUE(options->server.has_value());
        EXPECT_EQ(options->server->host, want.host);
        EXPECT_EQ(options->server->port, want.port);
    }
    EXPECT_EQ(options->listDevices, want.listDevices);
    EXPECT_EQ(options->deviceName, want.device);
    EXPECT_EQ(options->volumePercent, want.volume);
    EXPECT_EQ(options->clickFile, want.click);
}

// A server without a port gets 187. The brackets around an IPv6 address are dropped, while a zone
// such as %eth0 stays. A repeated option replaces the earlier one entirely: "a" and then "b:1"
// leaves host b with port 1. The argument after --device is taken as its value even when it looks
// like an option, and blanks inside a name are kept. Leading zeros do not mean octal, so 050 is
// 50.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineAccepts,
    testing::Values(
        Accepted{"serverByName",
                 {"--server", "band.local"},
                 "band.local",
                 187,
                 false,
                 "",
                 100,
                 "./kick.mp3"},
        Accepted{"serverWithPort",
                 {"-s", "10.0.0.7:5187"},
                 "10.0.0.7",
                 5187,
                 false,
                 "",
                 100,
                 "./kick.mp3"},
        Accepted{
            "serverIpv6", {"--server=[::1]:65535"}, "::1", 65535, false, "", 100, "./kick.mp3"},
        Accepted{"serverIpv6DefaultPort",
                 {"--server", "[fe80::1%eth0]"},
                 "fe80::1%eth0",
                 187,
                 false,
                 "",
                 100,
                 "./kick.mp3"},
        Accepted{"lastServerWins", {"-s", "a", "-s", "b:1"}, "b", 1, false, "", 100, "./kick.mp3"},
        Accepted{"listDevices", {"--list-devices"}, "", 0, true, "", 100, "./kick.mp3"},
        Accepted{"deviceWithBlanks",
                 {"--device", "USB Audio  Headset"},
                 "",
                 0,
                 false,
                 "USB Audio  Headset",
                 100,
                 "./kick.mp3"},
        Accepted{"deviceLooksLikeAnOption",
                 {"--device", "--volume"},
                 "",
                 0,
                 false,
                 "--volume",
                 100,
                 "./kick.mp3"},
        Accepted{"volumeBounds", {"--volume", "0"}, "", 0, false, "", 0, "./kick.mp3"},
        Accepted{"volumeLeadingZeros", {"--volume=050"}, "", 0, false, "", 50, "./kick.mp3"},
        Accepted{"volumeTop", {"--volume", "100"}, "", 0, false, "", 100, "./kick.mp3"},
        Accepted{"clickElsewhere",
                 {"--click", "../sounds/rim shot.mp3"},
                 "",
                 0,
                 false,
                 "",
                 100,
                 "../sounds/rim shot.mp3"},
        Accepted{"all",
                 {"--click=c.mp3", "--volume", "7", "--device", "d", "-s", "h:9"},
                 "h",
                 9,
                 false,
                 "d",
                 7,
                 "c.mp3"}),
    [](const testing::TestParamInfo<Accepted>& info) { return std::string(info.param.name); });

// One command line that must be refused, with the exact text of the complaint.
struct Refused {
    // Also becomes the end of the test's name, so it may hold only letters, digits and underscores
    // and must be unique in the table.
    const char* name;
    std::vector<std::string_view> args;
    std::string message; // the whole line on standard error
};

void PrintTo(const Refused& value, std::ostream* out) {
    *out << value.name;
}

class CommandLineRefuses : public testing::TestWithParam<Refused> {};

// Every mistake has the same shape, and only the text differs. Status 2 lets a script tell a wrong
// command line from an answer to --help or --version, which gives 0.
TEST_P(CommandLineRefuses, WithOneLineAndStatusTwo) {
    const auto parsed = parse(GetParam().args);
    const auto* answer = std::get_if<CommandLineAnswer>(&parsed);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->exitStatus, 2);
    EXPECT_TRUE(answer->toStandardError);
    // The whole text is compared, with the program name in front and the line break at the end, so
    // a second line or a missing break fails as well.
    EXPECT_EQ(answer->text, GetParam().message);
}

// The complaint names the option the way it was typed, so -s and --server give different lines for
// the same kind of mistake, and an unknown option is quoted together with its "=" part. Numbers
// too large for their type are refused and do not wrap: 65536 is not read as port 0. "-1" after
// --volume counts as a bad value, not as an unknown option. A missing value and an empty one get
// different messages, as --volume alone and --device= show.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineRefuses,
    testing::Values(
        Refused{"unknownOption",
                {"--devise", "x"},
                "knockwright: unknown option \"--devise\"; see --help\n"},
        Refused{"unknownShortOption", {"-V"}, "knockwright: unknown option \"-V\"; see --help\n"},
        Refused{"unknownWithValue",
                {"--port=9"},
                "knockwright: unknown option \"--port=9\"; see --help\n"},
        Refused{"strayWord",
                {"help"},
                "knockwright: unexpected argument \"help\" (the program takes options only); "
                "see --help\n"},
        Refused{"loneDash",
                {"-"},
                "knockwright: unexpected argument \"-\" (the program takes options only); see "
                "--help\n"},
        Refused{"missingValue", {"--volume"}, "knockwright: --volume needs a value; see --help\n"},
        Refused{"missingServer",
                {"--click", "k.mp3", "-s"},
                "knockwright: -s needs a value; see --help\n"},
        Refused{"volumeTooHigh",
                {"--volume", "101"},
                "knockwright: --volume needs a whole number from 0 to 100, not \"101\"; see "
                "--help\n"},
        Refused{"volumeNegative",
                {"--volume", "-1"},
                "knockwright: --volume needs a whole number from 0 to 100, not \"-1\"; see "
                "--help\n"},
        Refused{"volumeWords",
                {"--volume=abc"},
                "knockwright: --volume needs a whole number from 0 to 100, not \"abc\"; see "
                "--help\n"},
        Refused{"volumePercentSign",
                {"--volume", "50%"},
                "knockwright: --volume needs a whole number from 0 to 100, not \"50%\"; see "
                "--help\n"},
        Refused{"volumeHuge",
                {"--volume", "99999999999999999999999"},
                "knockwright: --volume needs a whole number from 0 to 100, not "
                "\"99999999999999999999999\"; see --help\n"},
        Refused{"emptyDevice",
                {"--device="},
                "knockwright: --device needs a device name (see --list-devices); see --help\n"},
        Refused{
            "emptyClick", {"--click", ""}, "knockwright: --click needs a file name; see --help\n"},
        Refused{"serverPortZero",
                {"--server", "h:0"},
                "knockwright: --server: the port must be a number from 1 to 65535, not \"0\"; "
                "see --help\n"},
        Refused{"serverPortTooHigh",
                {"--server", "h:65536"},
                "knockwright: --server: the port must be a number from 1 to 65535, not "
                "\"65536\"; see --help\n"},
        Refused{"serverPortSigned",
                {"--server", "h:+80"},
                "knockwright: --server: the port must be a number from 1 to 65535, not \"+80\"; "
                "see --help\n"},
        Refused{"serverEmptyPort",
                {"--server", "h:"},
                "knockwright: --server: the port must be a number from 1 to 65535, not \"\"; "
                "see --help\n"},
        Refused{"serverNoHost",
                {"--server", ":187"},
                "knockwright: --server: no host in \":187\"; see --help\n"},
        Refused{"serverBareIpv6",
                {"-s", "::1"},
                "knockwright: -s: an IPv6 address goes in brackets, as in [::1]:187; see "
                "--help\n"},
        Refused{"serverUnclosedBracket",
                {"-s", "[::1:80"},
                "knockwright: -s: no ']' after the IPv6 address in \"[::1:80\"; see --help\n"},
        Refused{"serverJunkAfterBracket",
                {"-s", "[::1]80"},
                "knockwright: -s: expected ':PORT' after ']' in \"[::1]80\"; see --help\n"},
        Refused{"serverBracketedName",
                {"-s", "[localhost]"},
                "knockwright: -s: brackets hold an IPv6 address, not \"localhost\"; see "
                "--help\n"},
        Refused{"errorBeforeHelp",
                {"--bogus", "--help"},
                "knockwright: unknown option \"--bogus\"; see --help\n"}),
    [](const testing::TestParamInfo<Refused>& info) { return std::string(info.param.name); });

// An answer ends the reading, so nothing after it counts: --help before --bogus gives the help,
// while the last refused case above has them the other way round and gives the error. Ordinary
// options in front do not get in the way. --list-devices is such an option and not an answer, so
// the -h after it still wins.
TEST(CommandLineTest, FirstAnswerWinsWhereverItStands) {
    // The loop keeps the temporary vector alive until it ends, so the references in args and text
    // stay valid in the body.
    for (const auto& [args, text] :
         std::vector<std::pair<std::vector<std::string_view>, std::string>>{
             {{"--volume", "5", "--version", "--help"}, versionText()},
             {{"--help", "--bogus"}, usageText()},
             {{"--list-devices", "-h"}, usageText()}}) {
        const auto parsed = parse(args);
        const auto* answer = std::get_if<CommandLineAnswer>(&parsed);
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer->text, text);
        EXPECT_EQ(answer->exitStatus, 0);
    }
}

// The only entry is argv[0], and it is spelled like an option on purpose. If it were read as an
// argument, the result would be the help and not Options.
TEST(CommandLineTest, ProgramNameIsNotAnArgument) {
    const char* const argv[] = {"--help"};
    // A count of 1 means the program name alone, so this is the same as an empty command line.
    const auto read = readCommandLine(1, argv, backendNames);
    EXPECT_TRUE(std::holds_alternative<Options>(read));
}

} // namespace
} // namespace kw::console
