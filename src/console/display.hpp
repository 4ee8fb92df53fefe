// The text display: what the server says, shown on standard output.
#pragma once

#include <string_view>

namespace kw::console {

// Writes `payload` and one LF to standard output in one write.
void showText(std::string_view payload);

} // namespace kw::console
