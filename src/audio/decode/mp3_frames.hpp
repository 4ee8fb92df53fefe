// MPEG audio frame headers and the rules the click file must meet, read
// straight from the file's bytes: no decoder, no state.
#pragma once

#include "util/error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kw::audio {

enum class MpegVersion { mpeg1, mpeg2, mpeg25 };

struct FrameHeader {
    MpegVersion version;
    int layer;        // 1, 2 or 3
    int bitrateIndex; // 0 means free format
    int sampleRate;
    int channels;
    std::size_t length; // whole frame in bytes; 0 for free format

    friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
};

// The header that four bytes (big-endian) hold, or nothing when they hold no
// sync pattern or a reserved value.
std::optional<FrameHeader> parseHeader(std::uint32_t bits);

// The header at `pos`, or nothing when there is none or it is cut short.
std::optional<FrameHeader> headerAt(std::span<const std::byte> bytes, std::size_t pos);

// Where the audio would start after one leading tag: an ID3v2 tag (its size
// is in its header) or a 128-byte block starting with "TAG".
std::size_t skipLeadingTag(std::span<const std::byte> bytes);

// The first position from `pos` on holding a frame header that the next
// header (one frame length further) confirms, or whose frame reaches the end
// of the file.
std::optional<std::size_t> findFirstFrame(std::span<const std::byte> bytes, std::size_t pos);

// Why this player refuses a frame of this kind, "" when it takes it.
std::string refusal(MpegVersion version, int layer, bool freeFormat);

// Whether the frames from `pos`, followed by their lengths as far as they
// chain up, include one in free format.
bool hasFreeFormatFrame(std::span<const std::byte> bytes, std::size_t pos);

// Whether a Layer III frame's main data (the coded samples its side
// information announces, `part2_3_length` bits per granule and channel) fits
// the bytes it may take: the `main_data_begin` bytes before its body and the
// body after the CRC and the side information. `frame` starts at the frame's
// header; bytes past the frame's length are not looked at. A frame that
// announces more is damaged: decoding it reads past the frame. Frames of
// other layers, and a header cut short, always fit.
bool mainDataFits(std::span<const std::byte> frame);

struct FirstFrame {
    std::size_t pos;
    FrameHeader header;
};

// The click file's first audio frame, once the file has passed every check
// made before decoding: not empty, an audio frame in it, the first frame
// MPEG-1 or MPEG-2 Layer III, and no frame in free format.
Result<FirstFrame> checkClickFile(std::span<const std::byte> fileBytes);

} // namespace kw::audio
