#include "console/relay.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace kw::console {
namespace {

// One scripted read result: bytes, or a read error.
struct Read {
    std::string bytes;
    bool error = false;
};

Read readError() {
    return Read{"", true};
}

// Gives the script one element per read (split when larger than the reader's
// buffer), then the end of input. Any read after the end or an error is
// counted: the relay must not come back to a finished input.
class ScriptedInput final : public LineInput {
public:
    explicit ScriptedInput(std::vector<Read> script) : script_(std::move(script)) {}

    Result<std::size_t> read(std::span<char> buffer) override {
        if (finished_) {
            ++readsAfterEnd;
            return fail("read after the end of input");
        }
        if (next_ == script_.size()) {
            finished_ = true;
            return 0;
        }
        Read& current = script_[next_];
        if (current.error) {
            finished_ = true;
            return fail("scripted read error");
        }
        const std::size_t count = std::min(buffer.size(), current.bytes.size());
        std::memcpy(buffer.data(), current.bytes.data(), count);
        current.bytes.erase(0, count);
        if (current.bytes.empty()) {
            ++next_;
        }
        return count;
    }

    int readsAfterEnd = 0;

private:
    std::vector<Read> script_;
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

} // namespace
} // namespace kw::console
