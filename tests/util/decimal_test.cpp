/*
 * Checks parseInteger and quoteBytes against tables of cases. A table entry pairs an input with
 * the value, the full error message or the quoted form expected of it, and the parameterized test
 * beside the table runs once per entry. The printers pass inputs through quoteBytes, which is
 * itself tested in the last table, so a fault there also shows in how the other cases are
 * reported.
 */
#include "util/decimal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace kw {
namespace {

struct Accepted {
    std::string text;
    std::int64_t value;
};

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the same
// namespace as the type it prints.
void PrintTo(const Accepted& value, std::ostream* out) {
    *out << quoteBytes(value.text);
}

class ParseIntegerAccepts : public testing::TestWithParam<Accepted> {};

TEST_P(ParseIntegerAccepts, GivesTheValue) {
    auto result = parseInteger(GetParam().text);
    // The assertion ends the test on an error, so the next line never dereferences a result
    // without a value.
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(*result, GetParam().value);
}

// Both ends of the signed range are here. The lowest value has the magnitude 9223372036854775808,
// one more than the highest, so it can't be parsed as a positive std::int64_t and then negated.
// The 32-digit case shows that leading zeros don't count towards the range.
INSTANTIATE_TEST_SUITE_P(
    Valid, ParseIntegerAccepts,
    testing::Values(Accepted{"5", 5}, Accepted{"120", 120}, Accepted{"+7", 7}, Accepted{"007", 7},
                    Accepted{"-0", 0}, Accepted{"-15", -15},
                    Accepted{"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
                    Accepted{"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
                    Accepted{"00000000000000000000000000000001", 1}));

struct Rejected {
    std::string text;
    std::string message;
};

void PrintTo(const Rejected& value, std::ostream* out) {
    *out << quoteBytes(value.text);
}

class ParseIntegerRejects : public testing::TestWithParam<Rejected> {};

TEST_P(ParseIntegerRejects, WithTheMessage) {
    auto result = parseInteger(GetParam().text);
    // The streamed value is evaluated only when the assertion fails, which is just when there is a
    // value to read.
    ASSERT_FALSE(result.has_value()) << "accepted as " << *result;
    EXPECT_EQ(result.error().message, GetParam().message);
}

// Which message wins depends on where the scan stops. 18446744073709551616 is one past the
// unsigned 64-bit maximum, so the range error comes before the x is seen; 1844674407370955161
// still fits, so the x is reached and the syntax is at fault.
INSTANTIATE_TEST_SUITE_P(
    Invalid, ParseIntegerRejects,
    testing::Values(
        Rejected{"", R"(parseInteger: parsing "": invalid syntax)"},
        Rejected{"+", R"(parseInteger: parsing "+": invalid syntax)"},
        Rejected{"-", R"(parseInteger: parsing "-": invalid syntax)"},
        Rejected{"5 ", R"(parseInteger: parsing "5 ": invalid syntax)"},
        Rejected{" 5", R"(parseInteger: parsing " 5": invalid syntax)"},
        Rejected{"1_000", R"(parseInteger: parsing "1_000": invalid syntax)"},
        Rejected{"0x10", R"(parseInteger: parsing "0x10": invalid syntax)"},
        Rejected{"--1", R"(parseInteger: parsing "--1": invalid syntax)"},
        Rejected{"off", R"(parseInteger: parsing "off": invalid syntax)"},
        // A non-digit stops the scan before the size of the digits matters.
        Rejected{"x99999999999999999999",
                 R"(parseInteger: parsing "x99999999999999999999": invalid syntax)"},
        Rejected{"9223372036854775808",
                 R"(parseInteger: parsing "9223372036854775808": value out of range)"},
        Rejected{"-9223372036854775809",
                 R"(parseInteger: parsing "-9223372036854775809": value out of range)"},
        Rejected{"18446744073709551615",
                 R"(parseInteger: parsing "18446744073709551615": value out of range)"},
        // Digits past the unsigned range end the scan before the letter.
        Rejected{"99999999999999999999x",
                 R"(parseInteger: parsing "99999999999999999999x": value out of range)"},
        Rejected{"18446744073709551616x",
                 R"(parseInteger: parsing "18446744073709551616x": value out of range)"},
        Rejected{"1844674407370955161x",
                 R"(parseInteger: parsing "1844674407370955161x": invalid syntax)"}));

struct Quoted {
    std::string bytes;
    std::string quoted;
};

void PrintTo(const Quoted& value, std::ostream* out) {
    *out << quoteBytes(value.bytes);
}

class QuoteBytes : public testing::TestWithParam<Quoted> {};

TEST_P(QuoteBytes, EscapesWhatIsNotPlainText) {
    EXPECT_EQ(quoteBytes(GetParam().bytes), GetParam().quoted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteBytes,
    testing::Values(Quoted{"abc", R"("abc")"}, Quoted{"a\"b\\c", R"("a\"b\\c")"},
                    Quoted{"\r\n\t", R"("\r\n\t")"},
                    Quoted{std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
                    Quoted{"caf\xc3\xa9", "\"caf\xc3\xa9\""}, // valid UTF-8 kept
                    Quoted{"\xc2\x9b", R"("\u009b")"},        // C1 control
                    Quoted{"a\xff"
                           "b",
                           R"("a\xffb")"},                         // invalid byte
                    Quoted{"\xc3", R"("\xc3")"},                   // cut sequence
                    Quoted{"\xc0\xaf", R"("\xc0\xaf")"},           // overlong form
                    Quoted{"\xed\xa0\x80", R"("\xed\xa0\x80")"})); // surrogate

} // namespace
} // namespace kw
