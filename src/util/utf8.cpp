/*
 * Decodes one UTF-8 sequence at a time and writes hex escapes for bytes and code points. The lead
 * byte fixes the length and the smallest value allowed, continuation bytes add six bits each, and
 * the finished value is checked last.
 */
#include "util/utf8.hpp"

namespace kw {

// `pos` must lie inside `s`, as the lead byte is read unchecked. On a return of 0, `codePoint`
// keeps its old value.
std::size_t utf8SequenceLength(std::string_view s, std::size_t pos, char32_t& codePoint) {
    const auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byteAt(pos);
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        value = lead & 0x1f;
        minimum = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        value = lead & 0x0f;
        minimum = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        value = lead & 0x07;
        minimum = 0x10000;
    } else {
        return 0;
    }
    if (pos + length > s.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byteAt(pos + i);
        if ((next & 0xc0) != 0x80) {
            return 0;
        }
        value = (value << 6) | (next & 0x3f);
    }
    // Catches what the lead byte lets through: e0 80 80 decodes to 0, below 0x800, and ed a0 80 to
    // the surrogate 0xd800.
    if (value < minimum || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) {
        return 0;
    }
    codePoint = value;
    return length;
}

namespace {
constexpr std::string_view hexDigits = "0123456789abcdef";
} // namespace

void appendCodePointEscape(std::string& out, char32_t codePoint) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
        out += hexDigits[(codePoint >> shift) & 0x0f];
    }
}

void appendByteEscape(std::string& out, unsigned char byte) {
    out += "\\x";
    out += hexDigits[byte >> 4];
    out += hexDigits[byte & 0x0f];
}

} // namespace kw
