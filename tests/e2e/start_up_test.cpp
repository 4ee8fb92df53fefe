// The client's way from start to the end of the instruction loop, and every
// way a run can end before the click output is set up.
#include "client_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kw::test {
namespace {

// With no LF in the text, find gives npos and substr returns the whole of it, so "a\nb" gives "a",
// while "a" and "" come back as they are.
std::string firstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// The output is compared as a whole after the client has ended, so a dropped payload that leaked
// into the transcript would fail the test as surely as a missing line.
TEST_F(ClientRun, NormalRunShowsTheTranscriptAndEndsAtTheEndOfTheStream) {
    startClient();
    serverkit::Connection server = joinClient();
    ASSERT_TRUE(client->waitForOutput(connectedText, 10s));
    // A type the client does not act on is read with its payload and dropped.
    ASSERT_TRUE(server.send("6\r\nBar 1\r\n").has_value());
    ASSERT_TRUE(server.send("7\r\nx\r\n").has_value());
    // The payload here is itself "6", a valid type. Were only the type line dropped, that "6"
    // would be taken as an instruction, the next "6" shown as its text, and "Bar 2" would then end
    // the loop as an illegal instruction.
    ASSERT_TRUE(server.send("-3\r\n6\r\n").has_value());
    ASSERT_TRUE(server.send("6\r\nBar 2\r\n").has_value());
    // Instructions are carried out in stream order, so once "Bar 2" is out the two unknown types
    // before it have been dealt with.
    ASSERT_TRUE(client->waitForOutput("Bar 2\n", 10s));
    // Ends the server's sending side only: the client reads the end of the stream, while what it
    // sent can still be read below.
    server.shutdownSend();

    EXPECT_EQ(exitStatus(), 0);
    EXPECT_EQ(client->out(),
              std::string(bannerText) + std::string(foundText) + std::string(connectedText) +
                  "Bar 1\nBar 2\nStream interrupted, couldn't receive instruction! Error: EOF");
    EXPECT_EQ(client->err(), "");
    // The identification line is all the client ever sent.
    auto rest = server.readToEnd(10s);
    ASSERT_TRUE(rest.has_value()) << rest.error().message;
    EXPECT_EQ(*rest, "");
}

// The test sends the welcome itself instead of using joinClient, so that instructions can follow
// it in the same write. Bytes the client receives beyond the welcome line must reach the
// instruction loop; if they were thrown away, "one" would be missing.
TEST_F(ClientRun, WelcomeAndInstructionsInOneWriteAreAllCarriedOut) {
    startClient();
    serverkit::Connection server = acceptClient();
    ASSERT_TRUE(
        server.send("Welcome to Quillmarch!\r\n6\r\none\r\n9\r\nskip\r\n6\r\ntwo\r\n").has_value());
    ASSERT_TRUE(client->waitForOutput("two\n", 10s));
    auto identification = server.readLine(10s);
    EXPECT_EQ(identification.value_or(""), "Knockwright");
    server.shutdownSend();
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_EQ(client->out(), std::string(bannerText) + std::string(foundText) +
                                 std::string(connectedText) +
                                 "one\ntwo\nStream interrupted, couldn't receive instruction! "
                                 "Error: EOF");
}

// The cuts fall inside a word and between CR and LF, and the last piece carries the LF together
// with an instruction. The welcome must be put together across reads, and a CR alone must not end
// the line. The pauses make it likely that the pieces arrive separately, as TCP may otherwise join
// them.
TEST_F(ClientRun, WelcomeLineArrivingInPiecesIsAccepted) {
    startClient();
    serverkit::Connection server = acceptClient();
    ASSERT_TRUE(server.send("Welcome to Qu").has_value());
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(server.send("illmarch!\r").has_value());
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(server.send("\n6\r\nhi\r\n").has_value());
    auto identification = server.readLine(10s);
    ASSERT_TRUE(identification.has_value()) << identification.error().message;
    EXPECT_EQ(*identification, "Knockwright");
    ASSERT_TRUE(client->waitForOutput("hi\n", 10s));
    server.shutdownSend();
    EXPECT_EQ(exitStatus(), 0);
}

struct LoopEnd {
    // Becomes the test name's suffix, so it has to be unique in the suite and made of letters,
    // digits or underscores.
    const char* name;
    std::string sent; // after the handshake, then the server closes
    // Everything expected after the connected text, to the byte: the message for a missing
    // instruction has no line feed at its end, the other two kinds do.
    std::string lastOutput;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const LoopEnd& value, std::ostream* out) {
    *out << value.name;
}

class InstructionLoopEnds : public ClientRun, public testing::WithParamInterface<LoopEnd> {};

TEST_P(InstructionLoopEnds, WithItsMessageAndStatusZero) {
    startClient();
    serverkit::Connection server = joinClient();
    ASSERT_TRUE(server.send(GetParam().sent).has_value());
    server.shutdownSend();
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_EQ(client->out(), std::string(bannerText) + std::string(foundText) +
                                 std::string(connectedText) + GetParam().lastOutput);
    EXPECT_EQ(client->err(), "");
}

// Where the stream stops decides the message: after "6" and its CR LF a payload is due, so the
// payload message appears, while "not comp" without CR LF never counts as a line and the end is
// reported as at a boundary. Numbers are parsed strictly, so "5 " with its space is illegal, and
// the "never shown" texts prove that nothing after an illegal line is carried out.
INSTANTIATE_TEST_SUITE_P(
    Ends, InstructionLoopEnds,
    testing::Values(
        LoopEnd{"atABoundary", "", "Stream interrupted, couldn't receive instruction! Error: EOF"},
        LoopEnd{"betweenTheTwoLines", "6\r\n",
                "Stream interrupted, couldn't receive payload! Error: EOF\n"},
        LoopEnd{"lineWithTrailingSpace", "5 \r\n6\r\nnever shown\r\n",
                "Illegal instruction! Error: parseInteger: parsing \"5 \": invalid syntax\n"},
        LoopEnd{"emptyInstructionLine", "\r\n6\r\nnever shown\r\n",
                "Illegal instruction! Error: parseInteger: parsing \"\": invalid syntax\n"},
        LoopEnd{"letters", "6\r\nfirst\r\nabc\r\n6\r\nnever shown\r\n",
                "first\nIllegal instruction! Error: parseInteger: parsing \"abc\": invalid "
                "syntax\n"},
        LoopEnd{"unterminatedTailIsDropped", "6\r\nshown\r\nnot comp",
                "shown\nStream interrupted, couldn't receive instruction! Error: EOF"}),
    [](const testing::TestParamInfo<LoopEnd>& info) { return std::string(info.param.name); });

// The server keeps its sending side open, so only the length can end the loop: 70000 bytes without
// CR LF exceed the limit of 65536.
TEST_F(ClientRun, OverlongLineEndsTheLoop) {
    startClient();
    serverkit::Connection server = joinClient();
    ASSERT_TRUE(server.send(std::string(70000, 'x')).has_value());
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_EQ(client->out(), std::string(bannerText) + std::string(foundText) +
                                 std::string(connectedText) +
                                 "Stream interrupted, couldn't receive instruction! Error: line "
                                 "longer than 65536 bytes without CR LF");
}

// The found text is printed before the connection is tried, so it precedes the error. Unlike a
// failed discovery or handshake, a refused connection is reported on standard output and ends with
// status 0.
TEST_F(ClientRun, RefusedConnectionEndsWithStatusZero) {
    startClient();
    announce(); // nobody listens on the server port
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_EQ(client->out(), std::string(bannerText) + std::string(foundText) +
                                 "Couldn't connect to server! Error: connect 127.0.0.1:187: "
                                 "Connection refused\n");
    EXPECT_EQ(client->err(), "");
}

struct Stop {
    const char* name;
    std::string datagram;
    std::string message; // the first line on standard error
};

void PrintTo(const Stop& value, std::ostream* out) {
    *out << value.name;
}

class FatalStopAtDiscovery : public ClientRun, public testing::WithParamInterface<Stop> {};

// Standard output stops at the banner, because a refused datagram never gets as far as the found
// text.
TEST_P(FatalStopAtDiscovery, EndsWithStatusTwo) {
    startClient();
    announce(GetParam().datagram);
    EXPECT_EQ(exitStatus(), 2);
    EXPECT_EQ(client->out(), bannerText);
    const std::string err = client->err();
    // One character more than the message is compared, so the line must end right there; a message
    // with extra text behind it fails.
    EXPECT_EQ(err.substr(0, GetParam().message.size() + 1), GetParam().message + "\n") << err;
    EXPECT_NE(err.find("during: "), std::string::npos) << "no diagnostic trace: " << err;
}

const std::string refusedHeader = "knockwright: fatal: Broadcast header is incorrect! Header was ";

// The header must match exactly, in length and in case. The 2000-byte datagram exceeds the
// 1024-byte buffer and fails on receipt, before its header is looked at, hence the different
// message.
INSTANTIATE_TEST_SUITE_P(
    Datagrams, FatalStopAtDiscovery,
    testing::Values(
        Stop{"empty", "", refusedHeader},
        Stop{"short", "Quillmarch Listener v1.", refusedHeader + "Quillmarch Listener v1."},
        Stop{"oneByteLong", "Quillmarch Listener v1.0\n",
             refusedHeader + "Quillmarch Listener v1.0"}, // the LF ends the first line
        Stop{"otherCase", "quillmarch Listener v1.0", refusedHeader + "quillmarch Listener v1.0"},
        Stop{"overBufferSize", std::string(2000, 'Q'),
             "knockwright: fatal: receive: datagram larger than the 1024-byte receive buffer"}),
    [](const testing::TestParamInfo<Stop>& info) { return std::string(info.param.name); });

// The second datagram is a valid announcement. A client that skipped the bad one and went on
// listening would accept it and not stop with status 2.
TEST_F(ClientRun, OnlyTheFirstDatagramCounts) {
    startClient();
    // A datagram sent before the client has bound its port would be lost, and the wrong one might
    // then count as the first.
    awaitFinderPort();
    ASSERT_TRUE(serverkit::sendDatagram("hello", "127.0.0.1", 25565, announcePort).has_value());
    ASSERT_TRUE(serverkit::sendDatagram(headerText, "127.0.0.1", 25565, announcePort).has_value());
    EXPECT_EQ(exitStatus(), 2);
    EXPECT_EQ(firstLine(client->err()), refusedHeader + "hello");
}

// The test holds the port from before the client starts until it has ended, so the client's own
// bind must fail.
TEST_F(ClientRun, FinderPortTakenIsAFatalStop) {
    const int taken = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(taken, 0);
    // Zero-initialised, the address is the wildcard, so the port is taken on all local IPv4
    // addresses.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(25565);
    ASSERT_EQ(::bind(taken, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
    startClient();
    EXPECT_EQ(exitStatus(), 2);
    ::close(taken);
    EXPECT_EQ(client->out(), bannerText);
    const std::string err = client->err();
    // Compares the message and both hints but leaves out the trace, which starts at "during: ".
    EXPECT_EQ(err.substr(0, err.find("\n    during: ")),
              "knockwright: fatal: Finder port could not be opened!\n"
              "    why: UDP port 25565 is in use, by another Knockwright on this host or by "
              "another program\n"
              "    try: join the server by its address instead: knockwright --server "
              "HOST[:PORT]");
}

struct Handshake {
    const char* name;
    std::string sent; // then the server closes
    // What follows "knockwright: fatal: " on the first line of standard error.
    std::string message;
};

void PrintTo(const Handshake& value, std::ostream* out) {
    *out << value.name;
}

class FatalStopAtHandshake : public ClientRun, public testing::WithParamInterface<Handshake> {};

// The found text without the connected text shows that the client reached the server but did not
// accept its welcome. Reading to the end succeeds only once the client has closed its side.
TEST_P(FatalStopAtHandshake, EndsWithStatusTwoAndClosesTheConnection) {
    startClient();
    serverkit::Connection server = acceptClient();
    ASSERT_TRUE(server.send(GetParam().sent).has_value());
    server.shutdownSend();
    EXPECT_EQ(exitStatus(), 2);
    EXPECT_EQ(client->out(), std::string(bannerText) + std::string(foundText));
    EXPECT_EQ(firstLine(client->err()), "knockwright: fatal: " + GetParam().message);
    auto sent = server.readToEnd(10s);
    ASSERT_TRUE(sent.has_value()) << sent.error().message;
    EXPECT_EQ(*sent, ""); // no identification line
}

// The refused line is quoted without its CR LF but with its trailing space, and lines after it are
// not quoted. An end before any line gives the bare "EOF" without the handshake wording.
INSTANTIATE_TEST_SUITE_P(
    Handshakes, FatalStopAtHandshake,
    testing::Values(Handshake{"endBeforeWelcome", "", "EOF"},
                    Handshake{"trailingSpace", "Welcome to Quillmarch! \r\n",
                              "Handshake failed! Message: Welcome to Quillmarch! "},
                    Handshake{"otherLine", "Hello\r\n5\r\n120\r\n",
                              "Handshake failed! Message: Hello"}),
    [](const testing::TestParamInfo<Handshake>& info) { return std::string(info.param.name); });

} // namespace
} // namespace kw::test
