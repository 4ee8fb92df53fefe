#include "console/display.hpp"

#include "platform/console.hpp"
#include "util/utf8.hpp"

#include <cstddef>

namespace kw::console {

namespace {

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

unsigned char byteAt(std::string_view bytes, std::size_t pos) {
    return static_cast<unsigned char>(bytes[pos]);
}

std::size_t validSequenceLength(std::string_view bytes, std::size_t pos) {
    char32_t ignored = 0;
    return utf8SequenceLength(bytes, pos, ignored);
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
            appendCodePointEscape(out, byteAt(bytes, pos + 1));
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
