// The console relay and the text display, through the real binary.
#include "client_fixture.hpp"

#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace kw::test {
namespace {

// User and system CPU time of a process, in clock ticks.
long cpuTicks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name, which ends with the last ')'.
    std::istringstream fields(all.substr(all.rfind(')') + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) {
            utime = std::stol(field);
        } else if (index == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return utime + stime;
}

TEST_F(ClientRun, PipedLinesAllReachTheServerInOrder) {
    startClient(/*pipeStdin=*/true);
    serverkit::Connection server = joinClient();
    ASSERT_TRUE(client->waitForOutput(connectedText, 10s));
    // Several lines in one write, an empty one, one with a CR inside, a long
    // one, and a last one without LF.
    const std::string longLine(5000, 'L');
    ASSERT_TRUE(
        client->writeStdin("hello\nsecond\n\n\r\na\rb\ncaf\xc3\xa9\n" + longLine + "\n   \nlast")
            .has_value());
    client->closeStdin();
    const std::vector<std::string> expected = {"hello",  "second", "ab",  "caf\xc3\xa9",
                                               longLine, "   ",    "last"};
    for (const auto& text : expected) {
        auto type = server.readLine(10s);
        ASSERT_TRUE(type.has_value()) << type.error().message;
        EXPECT_EQ(*type, "6");
        auto line = server.readLine(10s);
        ASSERT_TRUE(line.has_value()) << line.error().message;
        EXPECT_EQ(*line, text);
    }
    // Once standard input has ended the relay waits without using the CPU.
    std::this_thread::sleep_for(200ms);
    const long before = cpuTicks(client->pid());
    std::this_thread::sleep_for(1s);
    EXPECT_LE(cpuTicks(client->pid()) - before, 5) << "the client keeps a processor busy";

    ASSERT_TRUE(server.send("6\r\nstill here\r\n").has_value());
    ASSERT_TRUE(client->waitForOutput("still here\n", 10s));
    server.shutdownSend();
    EXPECT_EQ(exitStatus(), 0);
    auto rest = server.readToEnd(10s);
    ASSERT_TRUE(rest.has_value());
    EXPECT_EQ(*rest, "");
}

TEST_F(ClientRun, ServerTextPassesUnchangedToAPipe) {
    startClient();
    serverkit::Connection server = joinClient();
    const std::string hostile = "\x1b]0;title\x07\x1b[2J\rx\xff\xc2\x9b";
    ASSERT_TRUE(server.send("6\r\n" + hostile + "\r\n6\r\n\r\n").has_value());
    server.shutdownSend();
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_NE(client->out().find(std::string(connectedText) + hostile + "\n\nStream interrupted"),
              std::string::npos);
}

struct Flag {
    const char* argument;
    const char* expectedStart;
};

void PrintTo(const Flag& value, std::ostream* out) {
    *out << value.argument;
}

class CommandLine : public ClientRun, public testing::WithParamInterface<Flag> {};

TEST_P(CommandLine, AnswersAndEndsBeforeAnythingElse) {
    startClient(false, {GetParam().argument});
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_EQ(client->out().rfind(GetParam().expectedStart, 0), 0u) << client->out();
    EXPECT_EQ(client->err(), "");
    EXPECT_FALSE(udpPortBound(25565));
}

INSTANTIATE_TEST_SUITE_P(Flags, CommandLine,
                         testing::Values(Flag{"--version", "knockwright "},
                                         Flag{"--help", "Usage: knockwright"}));

} // namespace
} // namespace kw::test
