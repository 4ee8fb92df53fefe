// Text conversions between the program's UTF-8 and the Windows console's
// UTF-16, kept apart from the console calls so that tests can drive them.
#pragma once

#include "util/utf8.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace kw::platform::windows {

inline constexpr wchar_t replacementUnit = 0xFFFD;
// What the console's line editor leaves in a line for Ctrl+Z.
inline constexpr wchar_t endOfFileUnit = 0x1A;

inline bool isHighSurrogate(wchar_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
inline bool isLowSurrogate(wchar_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

inline void appendUtf8(std::string& out, char32_t codePoint) {
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

// `bytes` as UTF-16 for WriteConsoleW: every byte that does not begin a
// well-formed UTF-8 sequence (a cut one at the end included) becomes U+FFFD.
inline std::wstring utf16FromUtf8(std::string_view bytes) {
    std::wstring out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        char32_t codePoint = 0;
        const std::size_t length = utf8SequenceLength(bytes, pos, codePoint);
        if (length == 0) {
            out += replacementUnit;
            ++pos;
            continue;
        }
        if (codePoint >= 0x10000) {
            const char32_t offset = codePoint - 0x10000;
            out += static_cast<wchar_t>(0xD800 + (offset >> 10));
            out += static_cast<wchar_t>(0xDC00 + (offset & 0x3FF));
        } else {
            out += static_cast<wchar_t>(codePoint);
        }
        pos += length;
    }
    return out;
}

// The length of the next piece of `text` to write, at most `limit` units (at
// least 2) and never between the two halves of a surrogate pair, so that no
// character is cut in two across writes.
inline std::size_t pieceLength(std::wstring_view text, std::size_t limit) {
    if (text.size() <= limit) {
        return text.size();
    }
    return isHighSurrogate(text[limit - 1]) ? limit - 1 : limit;
}

// Console input in the pieces ReadConsoleW returns, as UTF-8 for the relay.
// A surrogate pair may arrive split across two reads; a surrogate without its
// partner becomes U+FFFD. Ctrl+Z is never passed on: it becomes a line break,
// so the text before and after it are separate lines and a line holding only
// Ctrl+Z is empty, which the relay does not send.
class ConsoleInputDecoder {
public:
    void decode(std::wstring_view units, std::string& out) {
        for (const wchar_t unit : units) {
            if (pendingHigh_ != 0) {
                const wchar_t high = pendingHigh_;
                pendingHigh_ = 0;
                if (isLowSurrogate(unit)) {
                    appendUtf8(out, 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) +
                                        (static_cast<char32_t>(unit) - 0xDC00));
                    continue;
                }
                appendUtf8(out, replacementUnit);
            }
            if (isHighSurrogate(unit)) {
                pendingHigh_ = unit;
            } else if (isLowSurrogate(unit)) {
                appendUtf8(out, replacementUnit);
            } else if (unit == endOfFileUnit) {
                out += '\n';
            } else {
                appendUtf8(out, static_cast<char32_t>(unit));
            }
        }
    }

    // The input has ended: a high surrogate still waiting has no partner.
    void finish(std::string& out) {
        if (pendingHigh_ != 0) {
            pendingHigh_ = 0;
            appendUtf8(out, replacementUnit);
        }
    }

private:
    wchar_t pendingHigh_ = 0;
};

} // namespace kw::platform::windows
