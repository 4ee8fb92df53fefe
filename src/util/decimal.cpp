/*
 * Reads signed decimal text into 64 bits and quotes outside bytes for messages. The parser takes
 * an optional sign, gathers the digits as an unsigned magnitude and applies the sign and the
 * signed range last. Each rejection quotes the whole input, so control characters in it reach the
 * message as escapes.
 */
#include "util/decimal.hpp"

#include "util/utf8.hpp"

#include <limits>

namespace kw {

namespace {

Error rejection(std::string_view text, std::string_view reason) {
    std::string message = "parseInteger: parsing ";
    message += quoteBytes(text);
    message += ": ";
    message += reason;
    return Error{std::move(message)};
}

} // namespace

std::string quoteBytes(std::string_view bytes) {
    std::string out = "\"";
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        char32_t codePoint = 0;
        const std::size_t length = utf8SequenceLength(bytes, pos, codePoint);
        // No valid sequence begins here: one byte is escaped and decoding resumes at the very
        // next, so a lone 0xc3 before "(" gives \xc3 and then a plain "(".
        if (length == 0) {
            appendByteEscape(out, static_cast<unsigned char>(bytes[pos]));
            ++pos;
            continue;
        }
        if (length > 1) {
            if (codePoint >= 0x80 && codePoint < 0xa0) {
                // C1 controls are not shown raw.
                appendCodePointEscape(out, codePoint);
            } else {
                out.append(bytes.substr(pos, length));
            }
            pos += length;
            continue;
        }
        // Only ASCII gets this far, so one char is the whole code point.
        const char c = bytes[pos];
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\a':
            out += "\\a";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\v':
            out += "\\v";
            break;
        default:
            if (codePoint < 0x20 || codePoint == 0x7f) {
                appendByteEscape(out, static_cast<unsigned char>(c));
            } else {
                out += c;
            }
        }
        ++pos;
    }
    out += '"';
    return out;
}

Result<std::int64_t> parseInteger(std::string_view text) {
    std::size_t pos = 0;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    // Catches both empty text and a sign with nothing after it.
    if (pos == text.size()) {
        return std::unexpected(rejection(text, "invalid syntax"));
    }
    constexpr std::uint64_t maxMagnitude = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t magnitude = 0;
    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (c < '0' || c > '9') {
            return std::unexpected(rejection(text, "invalid syntax"));
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, because unsigned overflow would wrap unnoticed. The maximum
        // is 18446744073709551615: a magnitude of 1844674407370955161 may still take the digit 5,
        // but for 6 the bound drops to 1844674407370955160 and the text is refused. That happens
        // at once, so a letter after too many digits is reported as out of range, not as bad
        // syntax.
        if (magnitude > (maxMagnitude - digit) / 10) {
            return std::unexpected(rejection(text, "value out of range"));
        }
        magnitude = magnitude * 10 + digit;
    }
    constexpr auto maxPositive =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        // The negative side reaches one further: 9223372036854775808 passes with a minus sign and
        // fails without one.
        if (magnitude > maxPositive + 1) {
            return std::unexpected(rejection(text, "value out of range"));
        }
        // -(2^63) is representable only through the unsigned route.
        return static_cast<std::int64_t>(~magnitude + 1);
    }
    if (magnitude > maxPositive) {
        return std::unexpected(rejection(text, "value out of range"));
    }
    return static_cast<std::int64_t>(magnitude);
}

} // namespace kw
