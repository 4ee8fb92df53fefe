// UTF-8 decoding for showing and quoting bytes that came from outside.
#pragma once

#include <cstddef>
#include <string_view>

namespace kw {

// Length of the well-formed UTF-8 sequence that begins at `pos`, with its
// value in `codePoint`; 0 if the byte there does not begin one (overlong
// forms, surrogates, values past U+10FFFF and cut sequences included).
std::size_t utf8SequenceLength(std::string_view bytes, std::size_t pos, char32_t& codePoint);

} // namespace kw
