// parseInteger and quoteBytes against a reference built on std::from_chars.
//
// The rule: an optional sign, then decimal digits only, read left to right;
// a magnitude past 2^64 - 1 is out of range as soon as it is read, any other
// byte is invalid syntax, and the value must fit a signed 64-bit integer.
// The rejection text is `parseInteger: parsing <quoteBytes(text)>: <reason>`;
// quoteBytes gives valid UTF-8 without raw controls that unquotes back to the
// exact bytes.
#include "fuzz_check.hpp"
#include "util/decimal.hpp"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace {

enum class Outcome { value, invalidSyntax, outOfRange };

struct Reference {
    Outcome outcome;
    std::int64_t value = 0;
};

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

Reference reference(std::string_view text) {
    std::size_t pos = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        pos = 1;
    }
    std::size_t digitsEnd = pos;
    while (digitsEnd < text.size() && isDigit(text[digitsEnd])) {
        ++digitsEnd;
    }
    if (digitsEnd == pos) {
        return {Outcome::invalidSyntax};
    }
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(text.data() + pos, text.data() + digitsEnd, magnitude);
    if (ec == std::errc::result_out_of_range) {
        return {Outcome::outOfRange}; // the digits read so far are already too many
    }
    KW_FUZZ_CHECK(ec == std::errc{} && end == text.data() + digitsEnd);
    if (digitsEnd != text.size()) {
        return {Outcome::invalidSyntax};
    }
    // The signed value as from_chars reads it ('+' is not its syntax).
    std::int64_t value = 0;
    const std::string_view signedText = text.substr(negative ? 0 : pos);
    const auto [signedEnd, signedEc] =
        std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
    if (signedEc == std::errc::result_out_of_range) {
        return {Outcome::outOfRange};
    }
    KW_FUZZ_CHECK(signedEc == std::errc{} && signedEnd == signedText.data() + signedText.size());
    return {Outcome::value, value};
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Undoes quoteBytes; nullopt when `quoted` is not in its form.
std::optional<std::string> unquote(std::string_view quoted) {
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') {
        return std::nullopt;
    }
    const std::string_view body = quoted.substr(1, quoted.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '"') {
            return std::nullopt; // an unescaped quote would end the text early
        }
        if (body[i] != '\\') {
            out += body[i];
            continue;
        }
        if (++i == body.size()) {
            return std::nullopt;
        }
        const char e = body[i];
        const std::string_view simple = "\"\"\\\\a\ab\bf\fn\nr\rt\tv\v";
        bool found = false;
        for (std::size_t k = 0; k < simple.size(); k += 2) {
            if (simple[k] == e) {
                out += simple[k + 1];
                found = true;
            }
        }
        if (found) {
            continue;
        }
        if (e == 'x' && i + 2 < body.size() && hexValue(body[i + 1]) >= 0 &&
            hexValue(body[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(body[i + 1]) * 16 + hexValue(body[i + 2]));
            i += 2;
        } else if (e == 'u' && body.substr(i + 1, 2) == "00" && i + 4 < body.size() &&
                   hexValue(body[i + 3]) >= 8 && hexValue(body[i + 4]) >= 0) {
            // A C1 control, U+0080..U+009F, encoded as two UTF-8 bytes.
            out += '\xc2';
            out += static_cast<char>(hexValue(body[i + 3]) * 16 + hexValue(body[i + 4]));
            i += 4;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const std::string quoted = kw::quoteBytes(text);
    KW_FUZZ_CHECK(kw::fuzz::isValidUtf8(quoted));
    KW_FUZZ_CHECK(!kw::fuzz::hasControl(quoted, false));
    const auto unquoted = unquote(quoted);
    KW_FUZZ_CHECK(unquoted && *unquoted == text);

    const Reference expected = reference(text);
    const auto parsed = kw::parseInteger(text);
    switch (expected.outcome) {
    case Outcome::value:
        KW_FUZZ_CHECK(parsed && *parsed == expected.value);
        break;
    case Outcome::invalidSyntax:
        KW_FUZZ_CHECK(!parsed && parsed.error().message ==
                                     "parseInteger: parsing " + quoted + ": invalid syntax");
        break;
    case Outcome::outOfRange:
        KW_FUZZ_CHECK(!parsed && parsed.error().message ==
                                     "parseInteger: parsing " + quoted + ": value out of range");
        break;
    }
    if (!parsed) {
        const std::string& message = parsed.error().message;
        KW_FUZZ_CHECK(message.starts_with("parseInteger: parsing \""));
        KW_FUZZ_CHECK(message.ends_with("\": invalid syntax") ||
                      message.ends_with("\": value out of range"));
    }
    return 0;
}
