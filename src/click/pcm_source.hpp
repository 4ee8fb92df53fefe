// Click output: the output format and the PCM stream the player reads.
#pragma once

#include "util/error.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace kw::click {

// The format everything is mixed in: 44100 sample pairs per second,
// interleaved stereo, signed 16-bit little-endian.
inline constexpr int outputRate = 44100;
inline constexpr int outputChannels = 2;
inline constexpr std::size_t bytesPerFrame = 4;

// A seekable stream of PCM in the output format.
class PcmSource {
public:
    virtual ~PcmSource() = default;
    // Fills `out` from the current position: the number of bytes delivered,
    // a whole number of frames, 0 at the end of the sound.
    virtual Result<std::size_t> read(std::span<std::byte> out) = 0;
    // Back to the first sample; the new position (0) or the error.
    virtual Result<std::int64_t> rewind() = 0;
};

} // namespace kw::click
