/*
 * Checks how LineBuffer cuts a stream of received bytes into lines ended by CR LF, and how it
 * reports errors, arrival times and lines that grow too long. A ScriptedSource plays back a list
 * of byte strings and errors as receives, and a fresh buffer pulls lines from it through readLine,
 * which turns to the source only when no complete line is queued. Once the script is used up the
 * source answers with the error "EOF", which is what ends a drain. Unfinished bytes and queued
 * lines stay in the buffer between calls, so the results depend on the order of the receives.
 */
#include "link/line_buffer.hpp"

#include "support/scripted_source.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kw::link {
namespace {

using test::ScriptedSource;

// Reads lines until the first error; returns the lines and the error text.
struct Drained {
    std::vector<std::string> lines;
    std::string error;
};

// The loop has no other exit than an error, so it relies on the source failing in the end. An
// empty line is a value, not an error, and does not stop it.
Drained drain(LineBuffer& lineBuffer, ScriptedSource& source) {
    Drained out;
    for (;;) {
        auto line = lineBuffer.readLine(source);
        if (!line) {
            out.error = line.error().message;
            return out;
        }
        out.lines.push_back(*line);
    }
}

// A line arrived with the receive that brought its line end: lines queued
// from one receive share its moment, and a line begun in one receive and
// ended in the next has the next one's.
TEST(LineBuffer, ALineArrivedWhenItsLineEndCame) {
    ScriptedSource source({"5\r\n120\r\n6\r\nhal", "f\r\n"});
    LineBuffer lineBuffer = createLineBuffer();
    // Receive k of the script is expected at k seconds after the clock's epoch, counting from 0.
    // "half" is begun in receive 0 but ended in receive 1, hence its 1.
    const auto second = [](int k) {
        return std::chrono::steady_clock::time_point{} + std::chrono::seconds(k);
    };
    for (const auto& [line, arrived] :
         std::vector<std::pair<std::string, int>>{{"5", 0}, {"120", 0}, {"6", 0}, {"half", 1}}) {
        EXPECT_EQ(lineBuffer.readLine(source), line);
        // arrivedAt speaks of the line handed out last, so it has to be asked after the readLine
        // it belongs to and before the next one.
        EXPECT_EQ(lineBuffer.arrivedAt(), second(arrived)) << line;
    }
}

struct Case {
    const char* name;
    std::deque<ScriptedSource::Step> receives;
    std::vector<std::string> lines;
    std::string error;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const Case& value, std::ostream* out) {
    *out << value.name;
}

class LineBufferCases : public testing::TestWithParam<Case> {};

TEST_P(LineBufferCases, CutsReceivesIntoLines) {
    ScriptedSource source(GetParam().receives);
    LineBuffer lineBuffer = createLineBuffer();
    Drained got = drain(lineBuffer, source);
    EXPECT_EQ(got.lines, GetParam().lines);
    EXPECT_EQ(got.error, GetParam().error);
}

// The error column is "EOF" wherever the script simply runs out; bytes still waiting for their
// line end then appear in no line, as with "hello". A CR or LF on its own is content: "\r\r\n"
// gives the line "\r", because only the second CR is followed by LF.
INSTANTIATE_TEST_SUITE_P(
    Receives, LineBufferCases,
    testing::Values(
        Case{"twoLinesInOneReceive", {"5\r\n120\r\n"}, {"5", "120"}, "EOF"},
        Case{"lineWithoutEndWaitsAndIsDroppedAtEnd", {"hello"}, {}, "EOF"},
        Case{"tailJoinsTheNextReceive", {"a\r\nb\r\nhal", "f\r\n"}, {"a", "b", "half"}, "EOF"},
        Case{"singleLineEnd", {"\r\n"}, {""}, "EOF"},
        Case{"twoEmptyLines", {"\r\n\r\n"}, {"", ""}, "EOF"},
        Case{"loneCrKept", {"\r\r\n"}, {"\r"}, "EOF"},
        Case{"loneLfKept", {"a\nb\r\n"}, {"a\nb"}, "EOF"},
        Case{"crAndLfInTwoReceivesEndALine", {"abc\r", "\ndef\r\n"}, {"abc", "def"}, "EOF"},
        Case{"crAloneThenOtherByteIsKept", {"abc\r", "x\r\n"}, {"abc\rx"}, "EOF"},
        Case{"zeroByteReceiveIsNothingNew", {"ab", "", "c\r\n"}, {"abc"}, "EOF"},
        Case{"errorComesBackUnchanged",
             {"1\r\n", Error{"receive: Connection reset by peer"}},
             {"1"},
             "receive: Connection reset by peer"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(LineBuffer, LinesSplitAtEveryPositionComeOutWhole) {
    const std::string stream = "Welcome to Quillmarch!\r\n5\r\n120\r\n6\r\nBar 1\r\n";
    const std::vector<std::string> expected = {"Welcome to Quillmarch!", "5", "120", "6", "Bar 1"};
    // Both ends are included, so cut 0 and cut == size each produce an empty receive, which must
    // not be taken for the end of the stream. Cut 23 falls between the CR and LF after the 22
    // characters of the first line.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        ScriptedSource source({stream.substr(0, cut), stream.substr(cut)});
        LineBuffer lineBuffer = createLineBuffer();
        Drained got = drain(lineBuffer, source);
        EXPECT_EQ(got.lines, expected) << "cut at " << cut;
        EXPECT_EQ(got.error, "EOF");
    }
}

TEST(LineBuffer, TrickledOneByteAtATime) {
    const std::string stream = "6\r\nhello\r\n";
    std::deque<ScriptedSource::Step> bytes;
    for (char c : stream) {
        bytes.emplace_back(std::string(1, c));
    }
    ScriptedSource source(bytes);
    LineBuffer lineBuffer = createLineBuffer();
    EXPECT_EQ(drain(lineBuffer, source).lines, (std::vector<std::string>{"6", "hello"}));
}

TEST(LineBuffer, QueuedLinesAreHandedOutWithoutReceiving) {
    std::string full;
    // 512 empty lines of 2 bytes are 1024 bytes, exactly one full receive and the most lines one
    // receive can bring.
    for (int i = 0; i < 512; ++i) {
        full += "\r\n";
    }
    ScriptedSource source({full});
    LineBuffer lineBuffer = createLineBuffer();
    for (int i = 0; i < 512; ++i) {
        auto line = lineBuffer.readLine(source);
        ASSERT_TRUE(line.has_value());
        EXPECT_EQ(*line, "");
        EXPECT_EQ(source.receives(), 1) << "line " << i;
    }
    // The queue is empty now, so this call has to go to the source, which raises the count to 2
    // and reports the end.
    EXPECT_FALSE(lineBuffer.readLine(source).has_value());
    EXPECT_EQ(source.receives(), 2);
}

TEST(LineBuffer, ReceivesAtMostTheBufferSize) {
    ScriptedSource source({std::string(1500, 'x') + "\r\n"});
    LineBuffer lineBuffer = createLineBuffer();
    auto line = lineBuffer.readLine(source);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->size(), 1500u);
    EXPECT_EQ(source.receives(), 2); // 1024 + 478
}

TEST(LineBuffer, AfterAnErrorTheNextCallReceivesAgain) {
    // The error must not stick to the buffer: it is returned once, and the following call receives
    // as usual.
    ScriptedSource source({Error{"boom"}, "ok\r\n"});
    LineBuffer lineBuffer = createLineBuffer();
    auto first = lineBuffer.readLine(source);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().message, "boom");
    auto second = lineBuffer.readLine(source);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, "ok");
}

TEST(LineBuffer, UnterminatedLineIsBounded) {
    // Exactly the bound is still waited for; one byte more is an error.
    std::deque<ScriptedSource::Step> atBound(64, std::string(1024, 'x'));
    atBound.emplace_back("\r\n");
    ScriptedSource fits(atBound);
    LineBuffer lineBuffer = createLineBuffer();
    auto line = lineBuffer.readLine(fits);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->size(), LineBuffer::maxPendingBytes);

    std::deque<ScriptedSource::Step> over(64, std::string(1024, 'x'));
    // This byte makes 65537 pending, so the call fails on receive 65 and the step after it is
    // never asked for.
    over.emplace_back("y");
    over.emplace_back("\r\nnext\r\n");
    ScriptedSource tooLong(over);
    LineBuffer other = createLineBuffer();
    auto refused = other.readLine(tooLong);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "line longer than 65536 bytes without CR LF");
    EXPECT_EQ(tooLong.receives(), 65); // stopped as soon as the bound was passed
}

// A line of exactly the bound followed by its line end, cut into receives in
// every way TCP may cut it near the end: the outcome must not depend on the
// cut. One byte more is refused however it arrives.
struct BoundCase {
    const char* name;
    std::size_t lineLength;
    std::vector<std::string> tail; // receives after the line's full 1024-byte receives
    // Expected at the end of the returned line, after the x's. With 65535 x's and the tail "\r\r",
    // "\n", the first CR is content and fills the line to 65536 bytes; the second belongs to the
    // line end.
    std::string lineEnding;        // bytes of the tail that belong to the line
    bool accepted;
};

void PrintTo(const BoundCase& value, std::ostream* out) {
    *out << value.name;
}

class LineBufferBound : public testing::TestWithParam<BoundCase> {};

// A CR at the end of the pending bytes may be the first half of a line end, so 65536 x's plus "\r"
// must still wait. If "y" follows instead of LF, the CR turns out to be content, the pending bytes
// number 65538 and the line is refused.
TEST_P(LineBufferBound, TrailingCarriageReturnDoesNotCountTowardsTheBound) {
    const BoundCase& c = GetParam();
    const std::string line(c.lineLength, 'x');
    std::deque<ScriptedSource::Step> receives;
    std::size_t cut = 0;
    // Cuts off whole receives only: 65536 x's give 64 and leave nothing over, 65535 give 63 and
    // leave 1023, 65537 give 64 and leave 1.
    for (; cut + receiveBufferSize <= line.size(); cut += receiveBufferSize) {
        receives.emplace_back(line.substr(cut, receiveBufferSize));
    }
    std::string rest = line.substr(cut);
    for (const std::string& piece : c.tail) {
        // The leftover x's travel in front of the first tail piece only, so the later pieces
        // arrive exactly as the case lists them.
        receives.emplace_back(rest + piece);
        rest.clear();
    }
    // A further line shows that an accepted line at the bound leaves the buffer correctly placed
    // at the start of the next one.
    receives.emplace_back("next\r\n");
    ScriptedSource source(receives);
    LineBuffer lineBuffer = createLineBuffer();

    auto first = lineBuffer.readLine(source);
    if (c.accepted) {
        ASSERT_TRUE(first.has_value()) << first.error().message;
        EXPECT_EQ(*first, line + c.lineEnding);
    } else {
        ASSERT_FALSE(first.has_value());
        EXPECT_EQ(first.error().message, "line longer than 65536 bytes without CR LF");
    }
    auto second = lineBuffer.readLine(source);
    if (c.accepted) {
        ASSERT_TRUE(second.has_value()) << second.error().message;
        EXPECT_EQ(*second, "next");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, LineBufferBound,
    testing::Values(BoundCase{"crAndLfTogether", 65536, {"\r\n"}, "", true},
                    BoundCase{"crAndLfApart", 65536, {"\r", "\n"}, "", true},
                    BoundCase{"loneCrInTheLineThenCrAndLfApart", 65535, {"\r\r", "\n"}, "\r", true},
                    BoundCase{"oneOverWithCrAndLfTogether", 65537, {"\r\n"}, "", false},
                    BoundCase{"oneOverWithCrAndLfApart", 65537, {"\r", "\n"}, "", false},
                    BoundCase{
                        "crFollowedByAnotherByteCounts", 65536, {"\r", "y", "\r\n"}, "", false}),
    [](const testing::TestParamInfo<BoundCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace kw::link
