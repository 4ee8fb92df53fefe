/*
 * Finds the first MPEG audio frame of a file held in memory and decides whether the player takes
 * the file, going by frame headers alone. checkClickFile drives it: skipLeadingTag gives the place
 * to start, findFirstFrame searches from there, refusal judges the frame found, and
 * hasFreeFormatFrame then follows the chain of headers from it. The search and the chain both rest
 * on parseHeader, whose length is the distance to the next header, with 0 marking free format.
 * Nothing is kept between calls, and positions are offsets into the whole file.
 */
#include "click/mp3_frames.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace kw::click {

namespace {

// Indexed by layer - 1, then by the header's bit rate index. Column 0 is free format and is not
// looked up; index 15 is refused earlier, so 15 columns are enough.
constexpr std::array<std::array<int, 15>, 3> mpeg1Kbps{{
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
}};
// Row 0 is Layer I, row 1 serves Layers II and III; MPEG 2.5 uses this table too.
constexpr std::array<std::array<int, 15>, 2> mpeg2Kbps{{
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
}};

bool startsWith(std::span<const std::byte> bytes, std::string_view text) {
    return bytes.size() >= text.size() &&
           std::equal(text.begin(), text.end(), bytes.begin(),
                      [](char c, std::byte b) { return static_cast<std::byte>(c) == b; });
}

const char* layerName(int layer) {
    return layer == 1 ? "I" : layer == 2 ? "II" : "III";
}

std::uint32_t bigEndian32(std::span<const std::byte> bytes, std::size_t pos) {
    return std::to_integer<std::uint32_t>(bytes[pos]) << 24 |
           std::to_integer<std::uint32_t>(bytes[pos + 1]) << 16 |
           std::to_integer<std::uint32_t>(bytes[pos + 2]) << 8 |
           std::to_integer<std::uint32_t>(bytes[pos + 3]);
}

} // namespace

// For example 0xFFFB9064 gives MPEG-1, Layer III, bit rate index 9 (128 kbit/s), 44100 Hz, two
// channels and no padding, so the length is 144000 * 128 / 44100 = 417 bytes, rounded down.
std::optional<FrameHeader> parseHeader(std::uint32_t h) {
    if ((h & 0xFFE00000u) != 0xFFE00000u) {
        return std::nullopt;
    }
    const auto versionBits = (h >> 19) & 3u;
    const auto layerBits = (h >> 17) & 3u;
    const auto bitrateIndex = static_cast<int>((h >> 12) & 15u);
    const auto rateIndex = (h >> 10) & 3u;
    if (versionBits == 1 || layerBits == 0 || bitrateIndex == 15 || rateIndex == 3) {
        return std::nullopt; // reserved values: not a header
    }
    FrameHeader header{};
    header.version = versionBits == 3   ? MpegVersion::mpeg1
                     : versionBits == 2 ? MpegVersion::mpeg2
                                        : MpegVersion::mpeg25;
    header.layer = 4 - static_cast<int>(layerBits);
    header.bitrateIndex = bitrateIndex;
    constexpr std::array<int, 3> baseRates{44100, 48000, 32000};
    const int rateShift = header.version == MpegVersion::mpeg1   ? 0
                          : header.version == MpegVersion::mpeg2 ? 1
                                                                 : 2;
    header.sampleRate = baseRates[rateIndex] >> rateShift;
    header.channels = ((h >> 6) & 3u) == 3u ? 1 : 2;
    if (bitrateIndex != 0) {
        const int kbps =
            header.version == MpegVersion::mpeg1
                ? mpeg1Kbps[static_cast<std::size_t>(header.layer - 1)]
                           [static_cast<std::size_t>(bitrateIndex)]
                : mpeg2Kbps[header.layer == 1 ? 0 : 1][static_cast<std::size_t>(bitrateIndex)];
        const int padding = static_cast<int>((h >> 9) & 1u);
        int bytes = 0;
        if (header.layer == 1) {
            bytes = (12000 * kbps / header.sampleRate + padding) * 4;
        } else if (header.layer == 3 && header.version != MpegVersion::mpeg1) {
            // These frames hold 576 samples, half of MPEG-1's 1152, hence half the factor.
            bytes = 72000 * kbps / header.sampleRate + padding;
        } else {
            bytes = 144000 * kbps / header.sampleRate + padding;
        }
        header.length = static_cast<std::size_t>(bytes);
    }
    return header;
}

std::optional<FrameHeader> headerAt(std::span<const std::byte> bytes, std::size_t pos) {
    if (pos + 4 > bytes.size()) {
        return std::nullopt;
    }
    return parseHeader(bigEndian32(bytes, pos));
}

// The ID3 size has 7 bits in each of four bytes and leaves out the 10-byte header: bytes 0, 0, 2,
// 1 mean 2 * 128 + 1 = 257, so the search starts at 267. A size beyond the file is cut to its end.
std::size_t skipLeadingTag(std::span<const std::byte> bytes) {
    if (startsWith(bytes, "ID3") && bytes.size() >= 10) {
        std::size_t size = 0;
        for (std::size_t i = 6; i < 10; ++i) {
            size = size << 7 | (std::to_integer<std::size_t>(bytes[i]) & 0x7Fu);
        }
        const bool hasFooter = (std::to_integer<unsigned>(bytes[5]) & 0x10u) != 0;
        return std::min(bytes.size(), 10 + size + (hasFooter ? 10 : 0));
    }
    if (startsWith(bytes, "TAG") && bytes.size() >= 128) {
        return 128;
    }
    return 0;
}

// The confirmation keeps a stray sync pattern in junk from being
// taken for audio; a free-format header cannot be confirmed by length and is
// taken as it is (to be refused).
std::optional<std::size_t> findFirstFrame(std::span<const std::byte> bytes, std::size_t pos) {
    for (; pos + 4 <= bytes.size(); ++pos) {
        const auto header = headerAt(bytes, pos);
        if (!header) {
            continue;
        }
        // A frame with no room for a successor cannot be confirmed, and is accepted on its header
        // alone.
        if (header->length == 0 || pos + header->length + 4 > bytes.size()) {
            return pos;
        }
        const auto next = headerAt(bytes, pos + header->length);
        if (next && next->version == header->version && next->sampleRate == header->sampleRate) {
            return pos;
        }
    }
    return std::nullopt;
}

// An empty string means the frame is accepted.
std::string refusal(MpegVersion version, int layer, bool freeFormat) {
    if (version == MpegVersion::mpeg25) {
        return "unsupported MPEG version 2.5";
    }
    if (layer != 3) {
        return std::string("unsupported layer ") + layerName(layer);
    }
    if (freeFormat) {
        return "free-format bit rate is not supported";
    }
    return {};
}

// libmpg123 would accept free format, this player does not. A break in the
// chain is left for decoding to report.
bool hasFreeFormatFrame(std::span<const std::byte> bytes, std::size_t pos) {
    // Ends because every length other than 0 moves pos on, until the bytes there are no header or
    // run out.
    while (const auto header = headerAt(bytes, pos)) {
        if (header->length == 0) {
            return true;
        }
        pos += header->length;
    }
    return false;
}

Result<FirstFrame> checkClickFile(std::span<const std::byte> fileBytes) {
    if (fileBytes.empty()) {
        return fail("the click file is empty");
    }
    const auto firstPos = findFirstFrame(fileBytes, skipLeadingTag(fileBytes));
    if (!firstPos) {
        return fail("no MPEG audio frame found");
    }
    // findFirstFrame returns only positions where headerAt gave a header, so this one has a value.
    const FrameHeader first = *headerAt(fileBytes, *firstPos);
    if (auto refused = refusal(first.version, first.layer, first.bitrateIndex == 0);
        !refused.empty()) {
        return fail(refused);
    }
    if (hasFreeFormatFrame(fileBytes, *firstPos)) {
        return fail("free-format bit rate is not supported");
    }
    return FirstFrame{*firstPos, first};
}

} // namespace kw::click
