// The command-line options end to end: a server given by hand, the click file
// from elsewhere, and the usage errors that stop the program before it starts.
#include "client_fixture.hpp"

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kw::test {
namespace {

// What stands ahead of the first connection line when a server is named by hand. Each test appends
// the lines it expects after it, so any extra line about a search for a server would show up as a
// mismatch.
constexpr std::string_view bannerOnly = "Quillmarch v1.0 Knockwright\n\n";
// The option strings and expected lines below spell this port out as 4187, so a change here must
// be made in them too.
constexpr std::uint16_t otherPort = 4187;
constexpr std::string_view endOfStream =
    "Stream interrupted, couldn't receive instruction! Error: EOF";

// Holds the finder port for a test's duration: a client that tried to open it
// would stop with "Finder port could not be opened!", and a datagram it sent
// there would be waiting.
class FinderPortHeld {
public:
    // A constructor returns no value and so cannot use ASSERT_*; a failed socket or bind is
    // recorded by EXPECT_* and the test goes on. The address is left zero, which is INADDR_ANY, so
    // a datagram to any IPv4 address of this machine on that port lands here.
    FinderPortHeld() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        EXPECT_GE(fd_, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(25565);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
    }
    ~FinderPortHeld() { ::close(fd_); }
    // MSG_PEEK leaves the datagram queued, so asking does not change the answer. A result of 0 is
    // an empty datagram and counts as one; an empty queue gives -1 at once instead of blocking.
    bool datagramWaiting() const {
        char byte = 0;
        return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
    }

private:
    int fd_ = -1;
};

class OptionRun : public ClientRun {
protected:
    // Plays the server's half of the opening: accept, greet, then read the client's identification
    // line. The listener is kept in the fixture, so it outlives this call. As the function returns
    // a connection it can only use EXPECT_*, and a missing identification is compared as an empty
    // string.
    serverkit::Connection listenAndJoin(const std::string& ip, std::uint16_t port) {
        auto listening = serverkit::Listener::listen(ip, port);
        EXPECT_TRUE(listening.has_value()) << listening.error().message;
        listener = std::move(*listening);
        auto accepted = listener.accept(10s);
        EXPECT_TRUE(accepted.has_value()) << accepted.error().message << "\n" << client->out();
        serverkit::Connection server = std::move(*accepted);
        EXPECT_TRUE(server.send("Welcome to Quillmarch!\r\n").has_value());
        auto identification = server.readLine(10s);
        EXPECT_EQ(identification.value_or(""), "Knockwright");
        return server;
    }
};

// One way of writing the server's address: where the test listens, what the client is given, and
// what it must print about it.
struct Direct {
    const char* name;
    std::string listenIp;
    std::vector<std::string> args;
    // Lines that may come before the one naming the address that answers:
    // a name can stand for an address the server does not listen on.
    std::vector<std::string> triedFirst;
    std::string connectLine;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in its
// messages instead of the raw bytes of the struct.
void PrintTo(const Direct& value, std::ostream* out) {
    *out << value.name;
}

class DirectServer : public OptionRun, public testing::WithParamInterface<Direct> {};

TEST_P(DirectServer, IsJoinedWithoutDiscovery) {
    const Direct& direct = GetParam();
    // Bound before the client starts, so there is no moment in which the client could have taken
    // the port unnoticed.
    FinderPortHeld finderPort;
    startClient(false, direct.args);
    serverkit::Connection server = listenAndJoin(direct.listenIp, otherPort);
    ASSERT_TRUE(server.send("6\r\nBar 1\r\n").has_value());
    // The text must be on screen before the sending side is closed, so the end message can be
    // expected right after it.
    ASSERT_TRUE(client->waitForOutput("Bar 1\n", 10s)) << client->out();
    server.shutdownSend();
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_EQ(client->err(), "");
    // Asked only after the client has exited, so nothing it sent can still be on its way.
    EXPECT_FALSE(finderPort.datagramWaiting());

    std::string out = client->out();
    ASSERT_EQ(out.substr(0, bannerOnly.size()), bannerOnly) << out;
    out.erase(0, bannerOnly.size());
    for (const std::string& tried : direct.triedFirst) {
        if (out.starts_with(tried)) {
            out.erase(0, tried.size());
        }
    }
    EXPECT_EQ(out, direct.connectLine + std::string(connectedText) + "Bar 1\n" +
                       std::string(endOfStream));
}

// The three cases also cover the three spellings of the option: a separate value, one joined by an
// equals sign, and the short form. The names become part of the test names, so they must be unique
// and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Addresses, DirectServer,
    testing::Values(
        Direct{"ipv4",
               "127.0.0.1",
               {"--server", "127.0.0.1:4187"},
               {},
               "Connecting to server at: 127.0.0.1:4187\n"},
        Direct{"name",
               "127.0.0.1",
               {"--server=localhost:4187"},
               {"Connecting to server at: [::1]:4187\n"},
               "Connecting to server at: 127.0.0.1:4187\n"},
        Direct{"ipv6", "::1", {"-s", "[::1]:4187"}, {}, "Connecting to server at: [::1]:4187\n"}),
    [](const testing::TestParamInfo<Direct>& info) { return std::string(info.param.name); });

// A server that cannot be reached. The start may stop short of the reason when its wording is the
// system resolver's and differs between machines.
struct NoServer {
    const char* name;
    std::vector<std::string> args;
    std::string outputStart; // after the banner
};

void PrintTo(const NoServer& value, std::ostream* out) {
    *out << value.name;
}

class DirectServerMissing : public OptionRun, public testing::WithParamInterface<NoServer> {};

TEST_P(DirectServerMissing, EndsLikeAFailedConnectWithStatusZero) {
    FinderPortHeld finderPort;
    startClient(false, GetParam().args);
    EXPECT_EQ(exitStatus(), 0);
    const std::string out = client->out();
    const std::string start = std::string(bannerOnly) + GetParam().outputStart;
    // substr clamps the length, so output shorter than the expected start fails the comparison
    // instead of throwing. A start position past the end would throw, hence the std::min below.
    EXPECT_EQ(out.substr(0, start.size()), start) << out;
    // The reason, where the start leaves it open, ends the one line.
    const std::string rest = out.substr(std::min(start.size(), out.size()));
    // Accepts nothing more, or a remainder whose first line feed is its last character. "abc\n"
    // passes with 3 == 3; "abc\ndef\n" fails with 3 against 7.
    EXPECT_TRUE(rest.empty() || rest.find('\n') == rest.size() - 1) << out;
    EXPECT_EQ(out.back(), '\n') << out;
    EXPECT_EQ(client->err(), "");
}

// The refused case needs port 4187 to have no listener on this machine. The other relies on
// .invalid, a top-level domain reserved so that it never resolves.
INSTANTIATE_TEST_SUITE_P(
    Cases, DirectServerMissing,
    testing::Values(NoServer{"refused",
                             {"-s", "127.0.0.1:4187"},
                             "Connecting to server at: 127.0.0.1:4187\n"
                             "Couldn't connect to server! Error: connect 127.0.0.1:4187: "
                             "Connection refused\n"},
                    NoServer{"nameThatDoesNotResolve",
                             {"--server", "no-such-host.invalid"},
                             "Couldn't connect to server! Error: resolve no-such-host.invalid: "}),
    [](const testing::TestParamInfo<NoServer>& info) { return std::string(info.param.name); });

struct Usage {
    const char* name;
    std::vector<std::string> args;
    std::string message;
};

void PrintTo(const Usage& value, std::ostream* out) {
    *out << value.name;
}

class UsageError : public OptionRun, public testing::WithParamInterface<Usage> {};

// No listener is set up: the client has to end by itself. The error output is compared whole, so a
// second line would fail as well.
TEST_P(UsageError, StopsBeforeTheBannerWithStatusTwo) {
    startClient(false, GetParam().args);
    EXPECT_EQ(exitStatus(), 2);
    EXPECT_EQ(client->out(), "");
    EXPECT_EQ(client->err(), GetParam().message);
}

// 101 is the first value above the range. With -1 the message must speak of the volume, which
// shows that a word starting with a dash is still taken as the option's value and not as an
// unknown option.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsageError,
    testing::Values(
        Usage{"unknownOption",
              {"--devise", "x"},
              "knockwright: unknown option \"--devise\"; see --help\n"},
        Usage{"missingValue", {"--server"}, "knockwright: --server needs a value; see --help\n"},
        Usage{"volumeOver100",
              {"--volume", "101"},
              "knockwright: --volume needs a whole number from 0 to 100, not \"101\"; see "
              "--help\n"},
        Usage{"volumeNegative",
              {"--volume", "-1"},
              "knockwright: --volume needs a whole number from 0 to 100, not \"-1\"; see "
              "--help\n"},
        Usage{"volumeWord",
              {"--volume", "abc"},
              "knockwright: --volume needs a whole number from 0 to 100, not \"abc\"; see "
              "--help\n"},
        Usage{"strayWord",
              {"play"},
              "knockwright: unexpected argument \"play\" (the program takes options only); see "
              "--help\n"}),
    [](const testing::TestParamInfo<Usage>& info) { return std::string(info.param.name); });

TEST_F(OptionRun, ClickFileFromAnotherDirectoryIsPlayed) {
    // Only the other directory holds a click: the default one is gone.
    const auto elsewhere = workDirectory / "sounds";
    // The directory has to exist first, since a rename does not create it. The space in the new
    // name checks that the path survives as one argument.
    std::filesystem::create_directory(elsewhere);
    std::filesystem::rename(workDirectory / "kick.mp3", elsewhere / "rim shot.mp3");
    startClient(false, {"--click", (elsewhere / "rim shot.mp3").string(), "-s", "127.0.0.1:4187"});
    serverkit::Connection server = listenAndJoin("127.0.0.1", otherPort);
    // The text record is sent after the 5 record, so waiting for its text keeps the stream open
    // until the client has got that far.
    ASSERT_TRUE(server.send("5\r\n120\r\n6\r\nplaying\r\n").has_value());
    ASSERT_TRUE(client->waitForOutput("playing\n", 10s)) << client->out() << client->err();
    server.shutdownSend();
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_EQ(client->err(), "");
}

TEST_F(OptionRun, MissingClickFileIsTheUsualFatalStop) {
    // kick.mp3 is still in the working directory: the option must not fall
    // back to it.
    startClient(false, {"--click", "elsewhere/missing.mp3", "-s", "127.0.0.1:4187"});
    // The join has to succeed: the click file is refused only after the connection, as the
    // connected text in the expected output shows.
    serverkit::Connection server = listenAndJoin("127.0.0.1", otherPort);
    EXPECT_EQ(exitStatus(), 2);
    EXPECT_EQ(client->out(), std::string(bannerOnly) + "Connecting to server at: 127.0.0.1:4187\n" +
                                 std::string(connectedText));
    const std::string err = client->err();
    // Only the part before the "during" line is compared. Without such a line find gives npos and
    // the whole error output is compared.
    EXPECT_EQ(err.substr(0, err.find("\n    during: ")),
              "knockwright: fatal: Click file could not be opened!\n"
              "    why: cannot open the click file: open elsewhere/missing.mp3: No such file or "
              "directory\n"
              "    try: name another click file with --click FILE");
}

TEST_F(OptionRun, DeviceThatIsNotThereStopsBeforeTheBanner) {
    FinderPortHeld finderPort;
    clientArguments = {}; // looked for on every way there is
    startClient(false, {"--device", "No Such Device 7", "-s", "127.0.0.1:4187"});
    EXPECT_EQ(exitStatus(), 2);
    EXPECT_EQ(client->out(), "");
    const std::string err = client->err();
    // rfind with position 0 can match only at the very start, which makes it a prefix test.
    EXPECT_EQ(err.rfind("knockwright: ", 0), 0u) << err;
    EXPECT_NE(err.find("\"No Such Device 7\""), std::string::npos) << err;
    EXPECT_NE(err.find("--list-devices"), std::string::npos) << err;
    // The first line feed must also be the last character. For empty output both sides would be
    // npos and agree; the prefix check above is what catches that.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line expected: " << err;
}

// --help from the build tree names no click that is not there: the installed
// one if it exists, else the one in the source tree.
TEST_F(OptionRun, HelpNamesOnlyAClickThatIsThere) {
    if (const char* other = std::getenv("KW_E2E_CLIENT"); other != nullptr && *other != '\0') {
        GTEST_SKIP() << "the Windows client names the click beside itself";
    }
    startClient(false, {"--help"});
    EXPECT_EQ(exitStatus(), 0);
    const std::string out = client->out();
    const std::string installed = "is installed as\n  ";
    // The help text has two forms. In this one the path is the rest of the indented line after the
    // phrase, up to its line feed, and that very path is looked up on disk.
    if (const auto at = out.find(installed); at != std::string::npos) {
        const auto start = at + installed.size();
        const std::string path = out.substr(start, out.find('\n', start) - start);
        EXPECT_TRUE(std::filesystem::is_regular_file(path)) << path << " is not there";
    } else {
        // The line feed inside the phrase is where the help text wraps, so wrapping it elsewhere
        // means changing this string too.
        EXPECT_NE(out.find("is data/kick.mp3 in its source\ntree"), std::string::npos) << out;
        EXPECT_TRUE(
            std::filesystem::is_regular_file(std::filesystem::path(KW_DATA_DIR) / "kick.mp3"));
    }
}

// Runs without a listener, as the option must print and exit without joining a server. Status 0 is
// expected whether or not the machine has an audio device.
TEST_F(OptionRun, ListingDevicesPrintsOnlyLinesAndEnds) {
    startClient(false, {"--list-devices"});
    EXPECT_EQ(exitStatus(), 0);
    const std::string out = client->out();
    // Whatever the machine has: names, or the one line that says there is none.
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n') << out;
    EXPECT_EQ(out.find("Quillmarch"), std::string::npos) << "no banner: " << out;
    EXPECT_EQ(client->err(), "");
}

} // namespace
} // namespace kw::test
