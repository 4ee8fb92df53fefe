/*
 * Checks the text displayLine and renderForTerminal produce, as plain string comparisons with no
 * descriptor involved. A table of payloads runs through both functions, once as for a pipe and
 * once as for a terminal. A sweep over two-byte inputs then looks for control characters left in
 * the terminal form, which catches combinations the table does not list.
 */
#include "console/display.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace kw::console {
namespace {

// U+FFFD in UTF-8. The expected texts hold one for each byte outside a valid sequence, so the
// cut-off E2 82 gives two.
const std::string fffd = "\xEF\xBF\xBD";

std::string fffds(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += fffd;
    }
    return out;
}

struct DisplayCase {
    // Also becomes the gtest name suffix, so it must be unique and use only letters, digits and
    // underscores.
    std::string name;
    // A payload with a NUL needs an explicit length, as in OtherC0, since a bare literal would
    // stop there.
    std::string payload;
    std::string terminal; // what a terminal gets, before the final LF
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const DisplayCase& c, std::ostream* os) {
    *os << c.name;
}

class DisplayTest : public testing::TestWithParam<DisplayCase> {};

TEST_P(DisplayTest, PipeGetsThePayloadUnchangedAndTerminalGetsItInert) {
    const DisplayCase& c = GetParam();
    EXPECT_EQ(displayLine(c.payload, false), c.payload + "\n");
    EXPECT_EQ(displayLine(c.payload, true), c.terminal + "\n");
    EXPECT_EQ(renderForTerminal(c.payload), c.terminal);
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, DisplayTest,
    testing::Values(
        DisplayCase{"Plain", "abc", "abc"}, DisplayCase{"Empty", "", ""},
        DisplayCase{"TabKept", "a\tb", "a\tb"},
        DisplayCase{"Escape", "\x1B[31mred\x1B]0;t\x07", "^[[31mred^[]0;t^G"},
        DisplayCase{"CarriageReturnAndLineFeed", "a\rb\nc", "a^Mb^Jc"},
        DisplayCase{"OtherC0", std::string("\x00\x08\x1F", 3), "^@^H^_"},
        DisplayCase{"Delete", "a\x7F", "a^?"},
        DisplayCase{"C1Controls",
                    "\xC2\x80\xC2\x9B"
                    "1m\xC2\x9D",
                    "\\u0080\\u009b1m\\u009d"},
        DisplayCase{"FirstCharacterAfterC1Kept", "\xC2\xA0", "\xC2\xA0"},
        DisplayCase{"InvalidBytes", "a\xFF\x80\xC0\xC1\xF5z", "a" + fffds(5) + "z"},
        DisplayCase{"TruncatedSequence", "\xE2\x82x\xF0\x9F\x8E",
                    fffd + fffd + "x" + fffd + fffd + fffd},
        DisplayCase{"OverlongForms", "\xC0\xAF\xE0\x80\xAF", fffds(5)},
        DisplayCase{"Surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
        DisplayCase{"BeyondLastCodePoint", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        DisplayCase{"ValidMultiByte",
                    "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5 \xF4\x8F\xBF\xBF \xED\x9F\xBF",
                    "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5 \xF4\x8F\xBF\xBF \xED\x9F\xBF"},
        DisplayCase{"ControlAfterInvalidLead", "\xE2\x1B", fffd + "^["}),
    [](const testing::TestParamInfo<DisplayCase>& info) { return info.param.name; });

// No byte or pair of bytes, valid or not, may reach a terminal as a control.
TEST(RenderForTerminalTest, NoPairOfBytesLeavesAControl) {
    for (int first = 0; first < 256; ++first) {
        for (int second = 0; second < 256; ++second) {
            const std::string input{static_cast<char>(first), static_cast<char>(second)};
            const std::string out = renderForTerminal(input);
            for (std::size_t i = 0; i < out.size(); ++i) {
                const auto byte = static_cast<unsigned char>(out[i]);
                // Tab is the one C0 control let through. LF counts as a failure because
                // renderForTerminal adds no line end.
                const bool c0OrDelete = (byte < 0x20 && byte != '\t') || byte == 0x7F;
                // U+0080 to U+009F are encoded as C2 80 to C2 9F, so C2 9B is caught while C2 A0,
                // a no-break space, passes.
                const bool c1 = byte == 0xC2 && i + 1 < out.size() &&
                                static_cast<unsigned char>(out[i + 1]) < 0xA0;
                ASSERT_FALSE(c0OrDelete || c1)
                    << "input " << first << "," << second << " leaves byte " << int(byte);
            }
        }
    }
}

} // namespace
} // namespace kw::console
