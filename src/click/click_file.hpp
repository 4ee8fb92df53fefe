// Loading the click sound file from disk.
#pragma once

#include "util/error.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace kw::click {

// The whole file in memory. A missing file, a directory or an unreadable
// file is an error naming the path.
Result<std::vector<std::byte>> loadClickFile(const std::string& path);

} // namespace kw::click
