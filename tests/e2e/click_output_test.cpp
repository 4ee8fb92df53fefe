// Setting up the click output at start-up, and the player's end at shutdown.
#include "client_fixture.hpp"

#include <cstdlib>
#include <thread>

namespace kw::test {
namespace {

std::string firstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// The lines of a fatal stop's report, without the "    during:" and "    at:"
// lines it ends with.
std::vector<std::string> reportLines(const std::string& err) {
    // Stops at the first line that opens with "    during: ", so "a\nb\n    during: x\n" gives "a"
    // and "b" and drops the rest. Empty text gives an empty list, and a trailing newline adds no
    // empty last line.
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < err.size();) {
        const auto end = err.find('\n', at);
        std::string line = err.substr(at, end - at);
        if (line.starts_with("    during: ")) {
            break;
        }
        lines.push_back(std::move(line));
        // Without a further newline end is npos: substr has already taken the rest of the text,
        // and going to err.size() ends the loop, where npos + 1 would wrap to 0 and start over.
        at = end == std::string::npos ? err.size() : end + 1;
    }
    return lines;
}

const std::string clickHint = "    try: put kick.mp3 in the working directory, or name the click "
                              "file with --click FILE";

// The report's lines, checked whole against the Linux client's. The Windows
// client under Wine (KW_E2E_CLIENT) gives the reason in Windows's words: there
// only the line's start, up to the reason, is checked.
void expectReport(const std::string& err, const std::vector<std::string>& linuxLines) {
    const std::vector<std::string> lines = reportLines(err);
    const char* other = std::getenv("KW_E2E_CLIENT");
    if (other == nullptr || *other == '\0') {
        EXPECT_EQ(lines, linuxLines) << err;
        return;
    }
    ASSERT_EQ(lines.size(), linuxLines.size()) << err;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& want = linuxLines[i];
        // Only a "    why: " line is cut short here. The others are wanted whole, though a longer
        // actual line still passes, as just its first start.size() characters are compared.
        const std::string start =
            want.starts_with("    why: ") ? "    why: cannot open the click file" : want;
        EXPECT_EQ(lines[i].substr(0, start.size()), start) << err;
    }
}

struct BadClick {
    const char* name;
    const char* fixture; // nullptr: no click file at all
    std::string message;
    std::string why; // the line that names the file and the reason
};

void PrintTo(const BadClick& value, std::ostream* out) {
    *out << value.name;
}

class ClickFileRefused : public ClientRun, public testing::WithParamInterface<BadClick> {};

TEST_P(ClickFileRefused, AfterTheHandshakeWithAFatalStop) {
    // SetUp may have copied a kick.mp3 here, and copy_file without options throws when its target
    // exists. With a null fixture nothing is put back, which makes the missing-file case.
    std::filesystem::remove(workDirectory / "kick.mp3");
    if (GetParam().fixture != nullptr) {
        std::filesystem::copy_file(std::filesystem::path(KW_FIXTURES_DIR) / GetParam().fixture,
                                   workDirectory / "kick.mp3");
    }
    startClient();
    serverkit::Connection server = joinClient();
    // Waits for the client's end, so the output compared next is complete. The connected text in
    // it shows that the refusal comes after the handshake, not before.
    EXPECT_EQ(exitStatus(), 2);
    EXPECT_EQ(client->out(),
              std::string(bannerText) + std::string(foundText) + std::string(connectedText));
    expectReport(client->err(),
                 {"knockwright: fatal: " + GetParam().message, GetParam().why, clickHint});
    // The server sees the connection close.
    auto rest = server.readToEnd(10s);
    ASSERT_TRUE(rest.has_value()) << rest.error().message;
    // joinClient has already read the identification line, so an empty rest means the client sent
    // nothing more before closing.
    EXPECT_EQ(*rest, "");
}

// The name becomes the test's suffix, so it must be unique and hold only letters, digits or
// underscores. A file that cannot be opened is explained by a "why:" line, which expectReport
// loosens under KW_E2E_CLIENT; one that opens but cannot be decoded gets a "file:" line.
INSTANTIATE_TEST_SUITE_P(
    Files, ClickFileRefused,
    testing::Values(
        BadClick{"missing", nullptr, "Click file could not be opened!",
                 "    why: cannot open the click file: open ./kick.mp3: No such file or "
                 "directory"},
        BadClick{"empty", "empty.mp3", "creating the MP3 decoder: the click file is empty",
                 "    file: ./kick.mp3"},
        BadClick{"noFrames", "no_frame.mp3", "creating the MP3 decoder: no MPEG audio frame found",
                 "    file: ./kick.mp3"},
        BadClick{"mpeg25", "mpeg25_11025.mp3",
                 "creating the MP3 decoder: unsupported MPEG version 2.5", "    file: ./kick.mp3"},
        BadClick{"freeFormat", "free_format.mp3",
                 "creating the MP3 decoder: free-format bit rate is not supported",
                 "    file: ./kick.mp3"}),
    [](const testing::TestParamInfo<BadClick>& info) { return std::string(info.param.name); });

TEST_F(ClientRun, ClickFileThatIsADirectoryIsRefused) {
    std::filesystem::remove(workDirectory / "kick.mp3");
    std::filesystem::create_directory(workDirectory / "kick.mp3");
    startClient();
    serverkit::Connection server = joinClient();
    EXPECT_EQ(exitStatus(), 2);
    expectReport(client->err(),
                 {"knockwright: fatal: Click file could not be opened!",
                  "    why: cannot open the click file: ./kick.mp3 is a directory", clickHint});
}

TEST_F(ClientRun, DamagedFrameSilencesTheClickAndShutdownReportsIt) {
    std::filesystem::remove(workDirectory / "kick.mp3");
    std::filesystem::copy_file(std::filesystem::path(KW_FIXTURES_DIR) / "corrupt_layer_mid.mp3",
                               workDirectory / "kick.mp3");
    startClient();
    serverkit::Connection server = joinClient();
    ASSERT_TRUE(server.send("5\r\n600\r\n").has_value()); // a click every 100 ms
    std::this_thread::sleep_for(1s);
    // The client still carries out instructions while the click is silent.
    ASSERT_TRUE(server.send("6\r\nstill here\r\n").has_value());
    ASSERT_TRUE(client->waitForOutput("still here\n", 10s));
    server.shutdownSend();
    // The stream ends in the ordinary way and stdout closes with the same EOF text as a good run,
    // yet the status is 2: the decoding error surfaces when the player is closed.
    EXPECT_EQ(exitStatus(), 2);
    EXPECT_EQ(client->out(), std::string(bannerText) + std::string(foundText) +
                                 std::string(connectedText) +
                                 "still here\nStream interrupted, couldn't receive instruction! "
                                 "Error: EOF");
    EXPECT_EQ(firstLine(client->err()),
              "knockwright: fatal: player.Close failed: damaged click file: unsupported layer II "
              "in a later frame");
}

TEST_F(ClientRun, TempoInstructionsAreCarriedOutAndBadOnesIgnored) {
    startClient();
    serverkit::Connection server = joinClient();
    // At 60000 a minute a click is due every millisecond, at 1 only once a minute. The empty entry
    // still sends its line end, so each instruction stays two lines long and the next one is read
    // from its own start.
    for (const char* tempo : {"120", "Off", "120 ", "", "0", "-5", "60001", "60000", "off", "1"}) {
        ASSERT_TRUE(server.send("5\r\n" + std::string(tempo) + "\r\n").has_value());
    }
    // All instructions travel in order on one connection, so this text appearing shows that the
    // client got past every tempo before it.
    ASSERT_TRUE(server.send("6\r\ndone\r\n").has_value());
    ASSERT_TRUE(client->waitForOutput("done\n", 10s));
    server.shutdownSend();
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_EQ(client->out(),
              std::string(bannerText) + std::string(foundText) + std::string(connectedText) +
                  "done\nStream interrupted, couldn't receive instruction! Error: EOF");
    EXPECT_EQ(client->err(), "");
}

} // namespace
} // namespace kw::test
