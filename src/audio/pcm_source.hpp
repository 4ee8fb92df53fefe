// A seekable stream of PCM: what a decoder yields and the player reads.
#pragma once

#include "util/error.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace kw::audio {

// Interleaved stereo, signed 16-bit little-endian, at a rate the source
// knows: the decoder's is the file's own, anything the player reads is at
// the output rate (see format.hpp).
class PcmSource {
public:
    virtual ~PcmSource() = default;
    // Fills `out` from the current position: the number of bytes delivered,
    // a whole number of frames, 0 at the end of the sound.
    virtual Result<std::size_t> read(std::span<std::byte> out) = 0;
    // Back to the first sample; the new position (0) or the error.
    virtual Result<std::int64_t> rewind() = 0;
};

} // namespace kw::audio
