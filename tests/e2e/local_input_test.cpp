// Local input that is hostile without meaning to be: a terminal's end-of-file
// key, a standard output left non-blocking, a click file that is no regular
// file, a standard input that never ends a line. Through the real binary.
#include "client_fixture.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace kw::test {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers reserve terabytes of address space up front.
constexpr std::size_t addressSpaceLimit = 0;
#else
// Far above what the client needs, far below what an unbounded buffer reaches.
constexpr std::size_t addressSpaceLimit = std::size_t{1} << 30;
#endif

constexpr std::string_view endText = "Stream interrupted, couldn't receive instruction! Error: EOF";

std::string firstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// A field of /proc/PID/status in kB, or -1.
long statusKiB(pid_t pid, std::string_view field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field, 0) == 0 && line.size() > field.size() && line[field.size()] == ':') {
            return std::atol(line.c_str() + field.size() + 1);
        }
    }
    return -1;
}

// Running, not yet ended (an ended child stays a zombie until it is waited for).
bool alive(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("State:", 0) == 0) {
            return line.find('Z') == std::string::npos;
        }
    }
    return false;
}

// User and system CPU time of a process, in clock ticks.
long cpuTicks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(all.substr(all.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int index = 3; fields >> field && index <= 15; ++index) {
        if (index >= 14) {
            ticks += std::stol(field);
        }
    }
    return ticks;
}

class LocalInput : public ClientRun {
protected:
    void SetUp() override {
        if (const char* other = std::getenv("KW_E2E_CLIENT"); other != nullptr && *other != '\0') {
            GTEST_SKIP() << "POSIX terminals and descriptors only";
        }
        ClientRun::SetUp();
    }

    // Starts the client like startClient, with standard streams of the
    // test's choosing.
    ChildProcess& startClientWith(ChildProcess::Options options) {
        options.argv = {KW_CLIENT_PATH};
        options.argv.insert(options.argv.end(), clientArguments.begin(), clientArguments.end());
        options.addressSpaceLimit = addressSpaceLimit;
        return startInWorkDirectory(std::move(options));
    }

    // Reads one text record; "" with a test failure when none comes.
    static std::string readRecord(serverkit::Connection& server) {
        auto type = server.readLine(10s);
        if (!type) {
            ADD_FAILURE() << "no record: " << type.error().message;
            return "";
        }
        EXPECT_EQ(*type, "6");
        auto text = server.readLine(10s);
        if (!text) {
            ADD_FAILURE() << "record without text: " << text.error().message;
            return "";
        }
        return *text;
    }
};

// Ctrl+D on a terminal ends one read: what was typed before it goes out, and
// every line typed after it still reaches the server.
TEST_F(LocalInput, EndOfFileKeyOnATerminalEndsOneTurnOnly) {
    ChildProcess::Options options;
    options.terminalStdin = true;
    startClientWith(options);
    serverkit::Connection server = joinClient();
    ASSERT_TRUE(client->waitForOutput(connectedText, 10s));

    const std::string endOfFileKey = "\x04"; // VEOF of a fresh terminal
    struct Typing {
        std::string keys;
        std::vector<std::string> records;
    };
    const Typing typing[] = {
        {"first\n", {"first"}},
        {endOfFileKey + "second\n", {"second"}},
        {endOfFileKey + endOfFileKey + "third\n", {"third"}},
        {"par" + endOfFileKey + endOfFileKey, {"par"}},
        {"tial\n", {"tial"}},
        // One end-of-file key in the middle of a line sends what is typed.
        {"abc" + endOfFileKey, {"abc"}},
        {"def\n", {"def"}},
    };
    for (const Typing& step : typing) {
        ASSERT_TRUE(client->writeStdin(step.keys).has_value());
        for (const std::string& record : step.records) {
            EXPECT_EQ(readRecord(server), record) << "after typing " << step.keys.size() << " keys";
        }
    }

    // A terminal that goes away ends the relay; it does not spin on it.
    client->closeStdin();
    std::this_thread::sleep_for(200ms);
    const long before = cpuTicks(client->pid());
    std::this_thread::sleep_for(1s);
    EXPECT_LE(cpuTicks(client->pid()) - before, 5) << "the client keeps a processor busy";

    server.shutdownSend();
    EXPECT_EQ(exitStatus(), 0);
    auto rest = server.readToEnd(10s);
    ASSERT_TRUE(rest.has_value()) << rest.error().message;
    EXPECT_EQ(*rest, "");
}

// A standard output left non-blocking and read slowly fills up again and
// again: every text line and the end message still arrive, in order.
TEST_F(LocalInput, NonBlockingStandardOutputReadSlowlyShowsEverything) {
    ChildProcess::Options options;
    options.pipeStdin = false;
    options.nonBlockingStdout = true;
    options.stdoutPipeSize = 4096;
    options.stdoutReadPause = 1ms;
    startClientWith(options);
    serverkit::Connection server = joinClient();

    std::string instructions;
    std::string shown;
    for (int i = 0; i < 2000; ++i) {
        const std::string text = "line " + std::to_string(i) + " " + std::string(60, 'x');
        instructions += "6\r\n" + text + "\r\n";
        shown += text + "\n";
    }
    ASSERT_TRUE(server.send(instructions).has_value());
    server.shutdownSend();
    EXPECT_EQ(exitStatus(60s), 0);
    const std::string out = client->out();
    const std::string expected = std::string(bannerText) + std::string(foundText) +
                                 std::string(connectedText) + shown + std::string(endText);
    EXPECT_EQ(out.size(), expected.size());
    EXPECT_TRUE(out == expected)
        << "first difference at byte "
        << std::distance(
               out.begin(),
               std::mismatch(out.begin(), out.end(), expected.begin(), expected.end()).first);
    EXPECT_EQ(client->err(), "");
}

// A click file that is no regular file, or far too large for a click, ends in
// the fatal stop: no hang on a FIFO, no endless read, no abort.
struct OddClick {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    std::string why;
};

void PrintTo(const OddClick& value, std::ostream* out) {
    *out << value.name;
}

class OddClickFile : public LocalInput, public testing::WithParamInterface<OddClick> {};

TEST_P(OddClickFile, EndsInTheFatalStop) {
    const std::filesystem::path kick = workDirectory / "kick.mp3";
    std::filesystem::remove(kick);
    GetParam().make(kick);
    ChildProcess::Options options;
    options.pipeStdin = false;
    startClientWith(options);
    serverkit::Connection server = joinClient();
    EXPECT_EQ(exitStatus(), 2);
    EXPECT_EQ(client->out(),
              std::string(bannerText) + std::string(foundText) + std::string(connectedText));
    const std::string err = client->err();
    EXPECT_EQ(firstLine(err), "knockwright: fatal: Click file could not be opened!");
    // The next line names the file and why it is refused.
    EXPECT_EQ(firstLine(err.substr(err.find('\n') + 1)), "    why: " + GetParam().why) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Files, OddClickFile,
    testing::Values(OddClick{"fifo",
                             [](const std::filesystem::path& p) {
                                 ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
                             },
                             "cannot open the click file: ./kick.mp3 is a FIFO"},
                    OddClick{"linkToDevZero",
                             [](const std::filesystem::path& p) {
                                 std::filesystem::create_symlink("/dev/zero", p);
                             },
                             "cannot open the click file: ./kick.mp3 is a device"},
                    OddClick{"sparseTwoGigabytes",
                             [](const std::filesystem::path& p) {
                                 std::ofstream(p, std::ios::binary).put('\0');
                                 std::filesystem::resize_file(p, std::uintmax_t{2} << 30);
                             },
                             "cannot open the click file ./kick.mp3: 2147483648 bytes is too "
                             "large for a click"}),
    [](const testing::TestParamInfo<OddClick>& info) { return std::string(info.param.name); });

// `knockwright < /dev/zero`: one endless line without LF. It reaches the
// server as the beginning of one text record, and the client's memory stays
// bounded while it flows.
TEST_F(LocalInput, StandardInputWithoutLineEndsKeepsMemoryBounded) {
    ChildProcess::Options options;
    options.stdinPath = "/dev/zero";
    startClientWith(options);
    serverkit::Connection server = joinClient();

    constexpr std::size_t wanted = std::size_t{64} << 20;
    std::size_t received = 0;
    std::string start;
    bool onlyZeros = true;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (received < wanted && std::chrono::steady_clock::now() < deadline) {
        const std::string piece = server.readFor(10ms);
        std::string_view rest(piece);
        if (start.size() < 3) {
            const std::size_t take = std::min(rest.size(), 3 - start.size());
            start.append(rest.substr(0, take));
            rest.remove_prefix(take);
        }
        onlyZeros = onlyZeros && rest.find_first_not_of('\0') == std::string_view::npos;
        received += piece.size();
        if (piece.empty() && !alive(client->pid())) {
            break; // it died: the assertions below say how
        }
    }
    EXPECT_GE(received, wanted) << "the record stopped flowing; client error output:\n"
                                << client->err();
    EXPECT_EQ(start, "6\r\n");
    EXPECT_TRUE(onlyZeros);
    const long peakKiB = statusKiB(client->pid(), "VmHWM");
    ASSERT_GT(peakKiB, 0) << "the client is gone; error output:\n" << client->err();
    // The client itself needs a few megabytes; holding the line that flowed
    // through it would take more than all of it.
    EXPECT_LT(static_cast<std::size_t>(peakKiB) * 1024, wanted);

    server.shutdownSend();
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_EQ(client->err(), "");
}

} // namespace
} // namespace kw::test
