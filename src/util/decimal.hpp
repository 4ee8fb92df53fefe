// Reading decimal integer text: an optional sign, one or more decimal digits,
// nothing else, within the signed 64-bit range.
#pragma once

#include "util/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace kw {

// Parses `text` strictly left to right. A rejection carries a message of the
// form: parseInteger: parsing "<text>": invalid syntax | value out of range
Result<std::int64_t> parseInteger(std::string_view text);

// Double-quotes `bytes` for a message: quote and backslash escaped, control
// characters and bytes that are not valid UTF-8 written as escapes.
std::string quoteBytes(std::string_view bytes);

} // namespace kw
