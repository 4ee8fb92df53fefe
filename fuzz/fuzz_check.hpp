// Checks shared by the fuzz targets. A failed check aborts, so libFuzzer
// keeps the input as a crash.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace kw::fuzz {

[[noreturn]] inline void checkFailed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    std::abort();
}

#define KW_FUZZ_CHECK(condition)                                                                   \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            ::kw::fuzz::checkFailed(#condition, __FILE__, __LINE__);                               \
        }                                                                                          \
    } while (false)

// Well-formed UTF-8 written out from the encoding table rather than taken
// from src/util/utf8, so the check does not share a fault with the code.
inline bool isValidUtf8(std::string_view s) {
    std::size_t i = 0;
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const auto continuation = [&](std::size_t k, unsigned char low, unsigned char high) {
        return k < s.size() && at(k) >= low && at(k) <= high;
    };
    while (i < s.size()) {
        const unsigned char b = at(i);
        if (b <= 0x7f) {
            i += 1;
        } else if (b >= 0xc2 && b <= 0xdf) {
            if (!continuation(i + 1, 0x80, 0xbf))
                return false;
            i += 2;
        } else if (b >= 0xe0 && b <= 0xef) {
            const unsigned char low = b == 0xe0 ? 0xa0 : 0x80;  // no overlong forms
            const unsigned char high = b == 0xed ? 0x9f : 0xbf; // no surrogates
            if (!continuation(i + 1, low, high) || !continuation(i + 2, 0x80, 0xbf))
                return false;
            i += 3;
        } else if (b >= 0xf0 && b <= 0xf4) {
            const unsigned char low = b == 0xf0 ? 0x90 : 0x80;  // no overlong forms
            const unsigned char high = b == 0xf4 ? 0x8f : 0xbf; // nothing past U+10FFFF
            if (!continuation(i + 1, low, high) || !continuation(i + 2, 0x80, 0xbf) ||
                !continuation(i + 3, 0x80, 0xbf))
                return false;
            i += 4;
        } else {
            return false;
        }
    }
    return true;
}

// Whether the text holds a byte a terminal acts on: a C0 control (TAB
// excepted when `tabAllowed`), DEL, or a C1 control (U+0080..U+009F, encoded
// C2 80..C2 9F).
inline bool hasControl(std::string_view s, bool tabAllowed) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b < 0x20 && !(tabAllowed && b == '\t')) || b == 0x7f) {
            return true;
        }
        if (b == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xa0) {
            return true;
        }
    }
    return false;
}

} // namespace kw::fuzz
