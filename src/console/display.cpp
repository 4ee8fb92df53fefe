#include "console/display.hpp"

#include "platform/console.hpp"

#include <cstddef>

namespace kw::console {

namespace {

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";
constexpr std::string_view upperHexDigits = "0123456789ABCDEF";

unsigned char byteAt(std::string_view bytes, std::size_t pos) {
    return static_cast<unsigned char>(bytes[pos]);
}

// Length of the well-formed UTF-8 sequence at `pos`, 0 if the byte there does
// not begin one. The ranges for the second byte exclude overlong forms,
// surrogates and values past U+10FFFF, so a sequence that passes decodes to a
// real scalar value.
std::size_t validSequenceLength(std::string_view bytes, std::size_t pos) {
    const unsigned char lead = byteAt(bytes, pos);
    std::size_t length = 0;
    unsigned char secondLow = 0x80;
    unsigned char secondHigh = 0xBF;
    if (lead < 0x80) {
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) {
            secondLow = 0xA0;
        } else if (lead == 0xED) {
            secondHigh = 0x9F;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) {
            secondLow = 0x90;
        } else if (lead == 0xF4) {
            secondHigh = 0x8F;
        }
    } else {
        return 0;
    }
    if (pos + length > bytes.size()) {
        return 0;
    }
    const unsigned char second = byteAt(bytes, pos + 1);
    if (second < secondLow || second > secondHigh) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if ((byteAt(bytes, pos + i) & 0xC0) != 0x80) {
            return 0;
        }
    }
    return length;
}

void appendAsciiByte(std::string& out, unsigned char byte) {
    if (byte == '\t' || (byte >= 0x20 && byte < 0x7F)) {
        out += static_cast<char>(byte);
    } else {
        // Caret notation: 0x00..0x1F as ^@..^_, 0x7F as ^?.
        out += '^';
        out += static_cast<char>(byte ^ 0x40);
    }
}

} // namespace

std::string renderForTerminal(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t length = validSequenceLength(bytes, pos);
        if (length == 0) {
            out += replacementCharacter;
            ++pos;
        } else if (length == 1) {
            appendAsciiByte(out, byteAt(bytes, pos));
            ++pos;
        } else if (length == 2 && byteAt(bytes, pos) == 0xC2 && byteAt(bytes, pos + 1) < 0xA0) {
            // U+0080..U+009F: C1 controls, which some terminals obey (CSI,
            // OSC) just like ESC sequences.
            const unsigned char low = byteAt(bytes, pos + 1);
            out += "\\u00";
            out += upperHexDigits[low >> 4];
            out += upperHexDigits[low & 0x0F];
            pos += 2;
        } else {
            out.append(bytes.substr(pos, length));
            pos += length;
        }
    }
    return out;
}

std::string displayLine(std::string_view payload, bool toTerminal) {
    std::string line = toTerminal ? renderForTerminal(payload) : std::string(payload);
    line += '\n';
    return line;
}

void showText(std::string_view payload) {
    // Asked on each call rather than cached, so the answer always matches the
    // descriptor written to; it costs one system call next to the write.
    (void)platform::writeStdout(displayLine(payload, platform::stdoutIsTerminal()));
}

} // namespace kw::console
