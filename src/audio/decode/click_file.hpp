// Loading the click sound file from disk.
#pragma once

#include "util/error.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace kw::audio {

// A click lasts a fraction of a second; a file far beyond that is no click, and
// reading it would only exhaust memory.
inline constexpr std::size_t maxClickFileBytes = std::size_t{64} << 20;

// The whole file in memory, read by its size in one allocation. Anything that
// is not a regular file (a directory, a FIFO, a device, a socket), a file
// larger than maxClickFileBytes, and every failure to read it, running out of
// memory included, is an error naming the path.
Result<std::vector<std::byte>> loadClickFile(const std::string& path);

} // namespace kw::audio
