// UTF-8 decoding for showing and quoting bytes that came from outside.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kw {

// Length of the well-formed UTF-8 sequence that begins at `pos`, with its
// value in `codePoint`; 0 if the byte there does not begin one (overlong
// forms, surrogates, values past U+10FFFF and cut sequences included).
std::size_t utf8SequenceLength(std::string_view bytes, std::size_t pos, char32_t& codePoint);

// Appends `\uXXXX` (four lowercase hex digits) for a code point below
// U+10000: how a C1 control is shown wherever outside bytes are written out.
void appendCodePointEscape(std::string& out, char32_t codePoint);

// Appends `\xXX` (two lowercase hex digits) for a byte that does not begin a
// UTF-8 sequence.
void appendByteEscape(std::string& out, unsigned char byte);

} // namespace kw
