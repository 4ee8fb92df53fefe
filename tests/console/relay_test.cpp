#include "console/relay.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace kw::console {
namespace {

// One scripted read result: bytes, a read error, or the end of input given
// as a receive of zero bytes or as the end-of-stream error.
struct Read {
    enum class Kind { bytes, error, zeroBytes, endOfStream };
    std::string bytes;
    Kind kind = Kind::bytes;
};

Read readError() {
    return Read{"", Read::Kind::error};
}
Read zeroBytes() {
    return Read{"", Read::Kind::zeroBytes};
}
Read endOfStream() {
    return Read{"", Read::Kind::endOfStream};
}

// Gives the script one element per read (split when larger than the reader's
// buffer), then the final end: the end of input on a pipe, a hung-up terminal
// on a terminal (there the end of input is not final). Any read after the end
// or an error that ends the relay is counted: the relay must not come back to
// a finished input.
class ScriptedInput final : public platform::ByteSource {
public:
    explicit ScriptedInput(std::vector<Read> script, bool terminal = false, bool lineMode = false)
        : script_(std::move(script)), terminal_(terminal), lineMode_(lineMode) {}

    Result<std::size_t> receive(std::span<char> buffer) override {
        if (finished_) {
            ++readsAfterEnd;
            return fail("read after the end of input");
        }
        if (next_ == script_.size()) {
            finished_ = true;
            if (terminal_) {
                return failSystem(EIO, "the terminal has hung up");
            }
            return fail(ErrorKind::endOfStream, "EOF");
        }
        Read& current = script_[next_];
        switch (current.kind) {
        case Read::Kind::error:
            finished_ = true;
            return fail("scripted read error");
        case Read::Kind::zeroBytes:
            ++next_;
            finished_ = !terminal_;
            return 0;
        case Read::Kind::endOfStream:
            ++next_;
            finished_ = !terminal_;
            return fail(ErrorKind::endOfStream, "EOF");
        case Read::Kind::bytes:
            break;
        }
        const std::size_t count = std::min(buffer.size(), current.bytes.size());
        std::memcpy(buffer.data(), current.bytes.data(), count);
        current.bytes.erase(0, count);
        if (current.bytes.empty()) {
            ++next_;
        }
        return count;
    }

    bool isTerminal() const override { return terminal_; }
    bool readEndsLine() const override { return lineMode_; }

    int readsAfterEnd = 0;

private:
    std::vector<Read> script_;
    bool terminal_;
    bool lineMode_;
    std::size_t next_ = 0;
    bool finished_ = false;
};

class RecordingSink final : public platform::ByteSink {
public:
    Status send(std::string_view bytes) override {
        sends.emplace_back(bytes);
        if (failing) {
            return fail("connection closed");
        }
        return {};
    }

    std::vector<std::string> sends;
    bool failing = false;
};

struct RelayCase {
    std::string name;
    std::vector<Read> reads;
    std::vector<std::string> sends; // each element is one send call
};

std::string longLine() {
    std::string line;
    for (int i = 0; i < 5000; ++i) {
        line += static_cast<char>('a' + i % 26);
    }
    return line;
}

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const RelayCase& c, std::ostream* os) {
    *os << c.name;
}

class RelayTest : public testing::TestWithParam<RelayCase> {};

TEST_P(RelayTest, SendsEachLineAsOneRecordAndStopsAtTheEnd) {
    ScriptedInput input(GetParam().reads);
    RecordingSink sink;
    runRelay(input, sink);
    EXPECT_EQ(sink.sends, GetParam().sends);
    EXPECT_EQ(input.readsAfterEnd, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, RelayTest,
    testing::Values(
        RelayCase{"Hello", {{"hello\n"}}, {"6\r\nhello\r\n"}},
        RelayCase{"EmptyAndBreakOnlyLinesSendNothing", {{"\n"}, {"\r\n"}, {"\r\r\n\r"}}, {}},
        RelayCase{
            "BlanksAreKept", {{"   \n"}, {" \ta b \n"}}, {"6\r\n   \r\n", "6\r\n \ta b \r\n"}},
        RelayCase{"EveryCarriageReturnIsRemoved",
                  {{"a\rb\n"}, {"\rc\r\r\n"}},
                  {"6\r\nab\r\n", "6\r\nc\r\n"}},
        RelayCase{"BytesPassUnchanged",
                  {{"\xC3\xA9\n"}, {std::string("\x00\xFF\x1B", 3) + "\n"}},
                  {"6\r\n\xC3\xA9\r\n", std::string("6\r\n\x00\xFF\x1B\r\n", 8)}},
        RelayCase{"SeveralLinesInOneReadAllArriveInOrder",
                  {{"one\ntwo\r\n\nthree\n"}},
                  {"6\r\none\r\n", "6\r\ntwo\r\n", "6\r\nthree\r\n"}},
        RelayCase{"BytesAfterALineFeedStartTheNextLine",
                  {{"fi"}, {"rst\nsec"}, {"ond\nth"}, {"ird\n"}},
                  {"6\r\nfirst\r\n", "6\r\nsecond\r\n", "6\r\nthird\r\n"}},
        RelayCase{"LongLineGoesOutWholeInOneSend",
                  {{longLine().substr(0, 3000)}, {longLine().substr(3000) + "\n"}},
                  {"6\r\n" + longLine() + "\r\n"}},
        RelayCase{"LongLineInOneScriptedChunkSpansReads",
                  {{longLine() + "\n" + longLine() + "\n"}},
                  {"6\r\n" + longLine() + "\r\n", "6\r\n" + longLine() + "\r\n"}},
        RelayCase{"LastLineWithoutLineFeedIsSentAtTheEnd",
                  {{"a\nlast"}},
                  {"6\r\na\r\n", "6\r\nlast\r\n"}},
        RelayCase{"TrailingCarriageReturnAtTheEndSendsNothing", {{"a\n\r"}}, {"6\r\na\r\n"}},
        RelayCase{"ReadErrorEndsLikeTheEndOfInput",
                  {{"a\ntail"}, readError(), {"never\n"}},
                  {"6\r\na\r\n", "6\r\ntail\r\n"}},
        RelayCase{"NothingAtAll", {}, {}}),
    [](const testing::TestParamInfo<RelayCase>& info) { return info.param.name; });

TEST(RelayTest, GoesOnWhenSendsFail) {
    ScriptedInput input({{"one\n"}, {"two\n"}});
    RecordingSink sink;
    sink.failing = true;
    runRelay(input, sink);
    EXPECT_EQ(sink.sends, (std::vector<std::string>{"6\r\none\r\n", "6\r\ntwo\r\n"}));
    EXPECT_EQ(input.readsAfterEnd, 0);
}

// The end of input on a terminal (Ctrl+D) ends one read only: the text
// collected so far goes out and the user types on. On a pipe it is final.
struct EndCase {
    std::string name;
    bool terminal;
    std::vector<Read> reads;
    std::vector<std::string> sends;
};

void PrintTo(const EndCase& c, std::ostream* os) {
    *os << c.name;
}

class RelayEndTest : public testing::TestWithParam<EndCase> {};

TEST_P(RelayEndTest, EndOfInputIsFinalOnlyOffATerminal) {
    ScriptedInput input(GetParam().reads, GetParam().terminal);
    RecordingSink sink;
    runRelay(input, sink);
    EXPECT_EQ(sink.sends, GetParam().sends);
    EXPECT_EQ(input.readsAfterEnd, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, RelayEndTest,
    testing::Values(
        EndCase{"TerminalReadsOnAfterZeroBytes",
                true,
                {{"first\n"}, zeroBytes(), {"second\n"}},
                {"6\r\nfirst\r\n", "6\r\nsecond\r\n"}},
        EndCase{"TerminalReadsOnAfterEndOfStream",
                true,
                {{"first\n"}, endOfStream(), {"second\n"}},
                {"6\r\nfirst\r\n", "6\r\nsecond\r\n"}},
        EndCase{"PipeStopsAtZeroBytes",
                false,
                {{"first\n"}, zeroBytes(), {"second\n"}},
                {"6\r\nfirst\r\n"}},
        EndCase{"PipeStopsAtEndOfStream",
                false,
                {{"first\n"}, endOfStream(), {"second\n"}},
                {"6\r\nfirst\r\n"}},
        EndCase{"TerminalSendsWhatCameBeforeTheEnd",
                true,
                {{"ab"}, zeroBytes(), {"cd\n"}},
                {"6\r\nab\r\n", "6\r\ncd\r\n"}},
        EndCase{"TerminalEndWithNothingCollectedSendsNothing",
                true,
                {zeroBytes(), endOfStream(), {"\r"}, zeroBytes(), {"x\n"}},
                {"6\r\nx\r\n"}},
        EndCase{"TerminalStopsAtAReadError", true, {{"a"}, readError(), {"b\n"}}, {"6\r\na\r\n"}},
        EndCase{"TerminalStopsWhenItHangsUp", true, {{"last"}}, {"6\r\nlast\r\n"}}),
    [](const testing::TestParamInfo<EndCase>& info) { return info.param.name; });

// A terminal in line mode hands out one line a read: a read without a line
// end was cut short by Ctrl+D, and what it brought goes at once. Without line
// mode (a raw terminal, a pipe) reads are pieces of a line and are joined.
struct LineModeCase {
    std::string name;
    bool lineMode;
    std::vector<Read> reads;
    std::vector<std::string> sends;
};

void PrintTo(const LineModeCase& c, std::ostream* os) {
    *os << c.name;
}

class RelayLineModeTest : public testing::TestWithParam<LineModeCase> {};

TEST_P(RelayLineModeTest, AReadWithoutALineEndEndsTheLineOnlyInLineMode) {
    ScriptedInput input(GetParam().reads, /*terminal=*/true, GetParam().lineMode);
    RecordingSink sink;
    runRelay(input, sink);
    EXPECT_EQ(sink.sends, GetParam().sends);
    EXPECT_EQ(input.readsAfterEnd, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, RelayLineModeTest,
    testing::Values(
        LineModeCase{"EndOfFileKeyMidLineSendsIt",
                     true,
                     {{"abc"}, {"def\n"}},
                     {"6\r\nabc\r\n", "6\r\ndef\r\n"}},
        LineModeCase{"SecondEndOfFileKeySendsNothingMore",
                     true,
                     {{"abc"}, zeroBytes(), {"def\n"}},
                     {"6\r\nabc\r\n", "6\r\ndef\r\n"}},
        LineModeCase{"CarriageReturnsAloneSendNothing", true, {{"\r"}, {"x\n"}}, {"6\r\nx\r\n"}},
        LineModeCase{"RawTerminalJoinsItsReads", false, {{"a"}, {"b"}, {"c\n"}}, {"6\r\nabc\r\n"}}),
    [](const testing::TestParamInfo<LineModeCase>& info) { return info.param.name; });

// All the sends joined: what the server receives on the stream.
std::string joined(const std::vector<std::string>& sends) {
    std::string all;
    for (const auto& send : sends) {
        all += send;
    }
    return all;
}

std::size_t largestSend(const std::vector<std::string>& sends) {
    std::size_t largest = 0;
    for (const auto& send : sends) {
        largest = std::max(largest, send.size());
    }
    return largest;
}

// A line of `length` text bytes with a CR every 1000 bytes, and that text.
struct TypedLine {
    std::string typed;
    std::string text;
};

TypedLine typedLine(std::size_t length) {
    TypedLine line;
    for (std::size_t i = 0; i < length; ++i) {
        if (i % 1000 == 999) {
            line.typed += '\r';
        }
        const char byte = static_cast<char>('a' + i % 26);
        line.typed += byte;
        line.text += byte;
    }
    return line;
}

// Cut into reads of assorted sizes, as a pipe or terminal might deliver them.
std::vector<Read> inReads(const std::string& bytes) {
    std::vector<Read> reads;
    for (std::size_t at = 0, step = 1; at < bytes.size(); at += step, step = step * 7 % 4099 + 1) {
        reads.push_back({bytes.substr(at, step)});
    }
    return reads;
}

// A line that outgrows what the relay holds is streamed: the server receives
// exactly the record it would have received whole, and the relay never holds
// much more than its bound.
struct LongCase {
    std::string name;
    bool terminal;
    std::size_t length;
    Read ending; // what ends the long line
    std::string after;
};

void PrintTo(const LongCase& c, std::ostream* os) {
    *os << c.name;
}

class RelayLongLineTest : public testing::TestWithParam<LongCase> {};

TEST_P(RelayLongLineTest, ServerReceivesTheWholeRecord) {
    const LongCase& c = GetParam();
    const TypedLine line = typedLine(c.length);
    std::vector<Read> reads = inReads("before\n" + line.typed);
    reads.push_back(c.ending);
    for (Read& read : inReads(c.after)) {
        reads.push_back(read);
    }
    ScriptedInput input(reads, c.terminal);
    RecordingSink sink;
    runRelay(input, sink);

    std::string expected = "6\r\nbefore\r\n6\r\n" + line.text + "\r\n";
    if (c.terminal || c.ending.kind == Read::Kind::bytes) {
        expected += "6\r\nafter\r\n";
    }
    EXPECT_EQ(joined(sink.sends), expected);
    EXPECT_LE(largestSend(sink.sends), relayHeldLineBytes + relayReadSize + 5);
    EXPECT_EQ(input.readsAfterEnd, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, RelayLongLineTest,
    testing::Values(
        LongCase{"EndedByLineFeed", false, 5 * relayHeldLineBytes + 123, {"\n"}, "after\n"},
        LongCase{"EndedByCrLf", false, 3 * relayHeldLineBytes, {"\r\n"}, "after\n"},
        LongCase{"EndedByTheEndOfAPipe", false, 2 * relayHeldLineBytes + 1, endOfStream(),
                 "after\n"},
        LongCase{"EndedByCtrlDOnATerminal", true, 4 * relayHeldLineBytes + 7, zeroBytes(),
                 "after\n"}),
    [](const testing::TestParamInfo<LongCase>& info) { return info.param.name; });

// Lines within the bound go out as one record in one send, whatever the reads.
TEST(RelayTest, LineWithinTheBoundGoesOutInOneSend) {
    const TypedLine line = typedLine(relayHeldLineBytes - 1);
    std::vector<Read> reads = inReads(line.typed + "\n");
    ScriptedInput input(reads);
    RecordingSink sink;
    runRelay(input, sink);
    EXPECT_EQ(sink.sends, (std::vector<std::string>{"6\r\n" + line.text + "\r\n"}));
}

} // namespace
} // namespace kw::console
