#include "console/display.hpp"

#include "platform/console.hpp"

#include <string>

namespace kw::console {

void showText(std::string_view payload) {
    std::string line(payload);
    line += '\n';
    (void)platform::writeStdout(line);
}

} // namespace kw::console
