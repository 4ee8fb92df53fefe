// The Windows platform layer: console text conversions and standard streams
// on pipes. Runs under Wine in CI, together with the socket contract tests
// that every platform shares (tests/platform).
#include "console/relay.hpp"
#include "link/protocol.hpp"
#include "platform/console.hpp"
#include "platform/net.hpp"
#include "platform/windows/console_text_windows.hpp"

// winsock2.h first: windows.h would otherwise bring the old winsock.h.
#include <winsock2.h>

#include <windows.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace kw::platform {
namespace {

using namespace std::chrono_literals;
using windows::ConsoleInputDecoder;

// ---- console text -----------------------------------------------------------

struct ToUtf16 {
    // Becomes the last part of the test's name, so it must be unique within its table and hold
    // only characters GoogleTest allows there: no spaces or dashes.
    const char* name;
    std::string bytes;
    std::wstring units;
};

void PrintTo(const ToUtf16& value, std::ostream* out) {
    *out << value.name;
}

class ConsoleOutputText : public testing::TestWithParam<ToUtf16> {};

TEST_P(ConsoleOutputText, BecomesUtf16WithEachBadByteReplaced) {
    EXPECT_EQ(windows::utf16FromUtf8(GetParam().bytes), GetParam().units);
}

// The pair comes from U+1F3B5: less 0x10000 it is 0xF3B5, whose upper bits 0x3C give D83C and
// whose lower ten bits 0x3B5 give DFB5. Malformed input yields one U+FFFD per byte, not per
// sequence: the cut E2 82 gives two and the encoded surrogate three.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleOutputText,
    testing::Values(ToUtf16{"ascii", "Bar 1\n", L"Bar 1\n"},
                    ToUtf16{"twoAndThreeBytes", "caf\xC3\xA9 \xE2\x82\xAC", L"caf\u00E9 \u20AC"},
                    ToUtf16{"fourBytesAsAPair", "\xF0\x9F\x8E\xB5", L"\xD83C\xDFB5"},
                    ToUtf16{"strayBytes",
                            "a\xFF"
                            "b\x80",
                            L"a\xFFFD"
                            L"b\xFFFD"},
                    ToUtf16{"cutAtTheEnd", "ok\xE2\x82", L"ok\xFFFD\xFFFD"},
                    ToUtf16{"overlong", "\xC0\xAF", L"\xFFFD\xFFFD"},
                    ToUtf16{"encodedSurrogate", "\xED\xA0\x80", L"\xFFFD\xFFFD\xFFFD"}),
    [](const testing::TestParamInfo<ToUtf16>& info) { return std::string(info.param.name); });

TEST(ConsoleOutputPieces, NeverEndBetweenTheHalvesOfAPair) {
    // Five units, with the pair at indexes 2 and 3. A limit of 3 would cut between them and
    // shrinks to 2, a limit of 4 ends just after the pair, and a limit of 10 is capped at the
    // text's length.
    const std::wstring text = L"ab\xD83C\xDFB5z";
    EXPECT_EQ(windows::pieceLength(text, 3), 2u); // the pair moves whole to the next piece
    EXPECT_EQ(windows::pieceLength(text, 4), 4u);
    EXPECT_EQ(windows::pieceLength(text, 10), text.size());
}

struct FromConsole {
    const char* name;
    std::vector<std::wstring> reads; // as ReadConsoleW returns them
    std::string bytes;
};

void PrintTo(const FromConsole& value, std::ostream* out) {
    *out << value.name;
}

class ConsoleInputText : public testing::TestWithParam<FromConsole> {};

TEST_P(ConsoleInputText, BecomesUtf8) {
    // One decoder serves all the reads of a case, because a high half that ends one read has to be
    // kept until the next read brings its low half.
    ConsoleInputDecoder decoder;
    std::string out;
    for (const auto& read : GetParam().reads) {
        decoder.decode(read, out);
    }
    // A high half still held when the input ends has no partner to come; finishing writes it out
    // as U+FFFD, as highAtTheEnd expects.
    decoder.finish(out);
    EXPECT_EQ(out, GetParam().bytes);
}

// EF BF BD is U+FFFD in UTF-8, the result for either half on its own. The literal with \x1A is
// split in two because the c and d after it are hexadecimal digits and would be taken into the
// escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleInputText,
    testing::Values(FromConsole{"accents", {L"\u00E9 \u00F1\r\n"}, "\xC3\xA9 \xC3\xB1\r\n"},
                    FromConsole{"pairInOneRead", {L"\xD83C\xDFB5"}, "\xF0\x9F\x8E\xB5"},
                    FromConsole{"pairAcrossReads", {L"x\xD83C", L"\xDFB5y"}, "x\xF0\x9F\x8E\xB5y"},
                    FromConsole{"loneHigh", {L"\xD83Cz"}, "\xEF\xBF\xBDz"},
                    FromConsole{"loneLow", {L"\xDFB5z"}, "\xEF\xBF\xBDz"},
                    FromConsole{"highAtTheEnd", {L"z\xD83C"}, "z\xEF\xBF\xBD"},
                    FromConsole{"endOfFileCharacterBreaksTheLine",
                                {L"ab\x1A"
                                 L"cd\r\n"},
                                "ab\ncd\r\n"}),
    [](const testing::TestParamInfo<FromConsole>& info) { return std::string(info.param.name); });

// The relay fed with decoded console lines: Ctrl+Z splits a line in two and a
// line holding only Ctrl+Z sends nothing.
class DecodedLines final : public ByteSource {
public:
    explicit DecodedLines(std::vector<std::wstring> reads) : reads_(std::move(reads)) {}
    Result<std::size_t> receive(std::span<char> buffer) override {
        // Zero bytes stand for the end of input once the scripted reads are used up. The decoder's
        // finish() isn't called here, so a script should not end on a high half.
        if (next_ == reads_.size()) {
            return 0;
        }
        std::string out;
        decoder_.decode(reads_[next_++], out);
        std::copy(out.begin(), out.end(), buffer.begin());
        return out.size();
    }

private:
    std::vector<std::wstring> reads_;
    std::size_t next_ = 0;
    // Kept across calls so that a pair split between two scripted reads is still joined.
    ConsoleInputDecoder decoder_;
};

class RecordingSink final : public ByteSink {
public:
    Status send(std::string_view bytes) override {
        // Each send stays a separate element, so a test checks how the bytes were divided into
        // sends as well as the bytes themselves.
        sent.emplace_back(bytes);
        return {};
    }
    std::vector<std::string> sent;
};

TEST(ConsoleRelay, EndOfFileCharacterSplitsLinesAndIsNeverSent) {
    // With Ctrl+Z decoded to a newline, the first read becomes "one\ntwo\r\n" and gives two
    // records. The second becomes "\n\r\n", two empty lines that send nothing, and the third
    // becomes "\nthree\n\r\n", of which only the middle line is sent.
    DecodedLines input({L"one\x1Atwo\r\n", L"\x1A\r\n",
                        L"\x1A"
                        L"three\x1A\r\n",
                        L"caf\u00E9\r\n"});
    RecordingSink sink;
    console::runRelay(input, sink);
    EXPECT_EQ(sink.sent, (std::vector<std::string>{link::textRecord("one"), link::textRecord("two"),
                                                   link::textRecord("three"),
                                                   link::textRecord("caf\xC3\xA9")}));
}

// ---- standard streams on pipes ------------------------------------------------

// Points one standard handle at a pipe for the test's duration.
class StdPipe {
public:
    // The old handle is saved before it is replaced. The tests write and then read on the same
    // thread, so the pipe asks for a buffer of 1 MiB to let a write finish with nobody reading
    // yet.
    explicit StdPipe(DWORD which) : which_(which), saved_(::GetStdHandle(which)) {
        EXPECT_TRUE(::CreatePipe(&read_, &write_, nullptr, 1 << 20));
        ::SetStdHandle(which_, which_ == STD_INPUT_HANDLE ? read_ : write_);
    }
    // The saved handle goes back first, so the standard handle doesn't refer to a pipe end that
    // has already been closed.
    ~StdPipe() {
        ::SetStdHandle(which_, saved_);
        closeWriteEnd();
        ::CloseHandle(read_);
    }
    std::string readAll() {
        // The pipe reports its end only after its last writer has closed; with the write end open,
        // the loop below would block once the pipe was empty. Write nothing more to the stream
        // after this call.
        closeWriteEnd();
        std::string all;
        char buffer[4096];
        DWORD count = 0;
        // When the pipe is drained and its writer gone, ReadFile fails, and that ends the loop as
        // a read of zero bytes does.
        while (::ReadFile(read_, buffer, sizeof buffer, &count, nullptr) && count > 0) {
            all.append(buffer, count);
        }
        return all;
    }
    void write(std::string_view bytes) {
        DWORD written = 0;
        ASSERT_TRUE(
            ::WriteFile(write_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    }
    void closeWriteEnd() {
        if (write_ != nullptr) {
            ::CloseHandle(write_);
            // Null marks the end as closed, so the destructor can call this again after readAll()
            // or a test has done so.
            write_ = nullptr;
        }
    }

private:
    DWORD which_;
    HANDLE saved_;
    HANDLE read_ = nullptr;
    HANDLE write_ = nullptr;
};

TEST(StandardStreams, PipesCarryBytesUnchanged) {
    // Bytes that console handling would alter: FF is not valid UTF-8 and would turn into U+FFFD,
    // and 1A would turn into a newline on input.
    const std::string bytes = "\x1B[2J\xFF\xC3\xA9\x1A\r\n";
    {
        StdPipe out(STD_OUTPUT_HANDLE);
        EXPECT_FALSE(stdoutIsTerminal());
        ASSERT_TRUE(writeStdout(bytes).has_value());
        EXPECT_EQ(out.readAll(), bytes);
    }
    {
        StdPipe err(STD_ERROR_HANDLE);
        EXPECT_FALSE(stderrIsTerminal());
        ASSERT_TRUE(writeStderr(bytes).has_value());
        EXPECT_EQ(err.readAll(), bytes);
    }
    StdPipe in(STD_INPUT_HANDLE);
    in.write(bytes);
    // Closed before reading starts; otherwise the last readStdin would wait for more bytes instead
    // of returning zero.
    in.closeWriteEnd();
    std::string got;
    // Smaller than the ten bytes sent, so the input takes at least three reads and has to be
    // pieced together.
    std::array<char, 4> buffer{};
    for (;;) {
        auto count = readStdin(buffer);
        ASSERT_TRUE(count.has_value()) << count.error().message;
        if (*count == 0) {
            break; // the writer's end closed: the end of input
        }
        got.append(buffer.data(), *count);
    }
    EXPECT_EQ(got, bytes);
}

} // namespace
} // namespace kw::platform
