/*
 * Reads MPEG audio frame headers and follows the chain of frames by the lengths computed from
 * them, to settle whether a file can be played before it is decoded. checkClickFile runs the
 * stages in order: leading tag, first frame, refusal by format, then a walk along the chain.
 * mainDataFits looks inside a single frame, and the decoder calls it while playing. No state is
 * kept between calls. A length of 0 marks free format, so a loop that advances by length has to
 * test for it first or it would stand still.
 */
#include "audio/decode/mp3_frames.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace kw::audio {

namespace {

// Rows are Layers I, II and III, columns the header's bit rate index. Column 0 is free format;
// index 15 is rejected before the lookup, so 15 columns are enough.
constexpr std::array<std::array<int, 15>, 3> mpeg1Kbps{{
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
}};
// MPEG-2 and 2.5 share these rates: the first row is Layer I, the second serves both II and III.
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

// The caller must make sure that four bytes exist at pos.
std::uint32_t bigEndian32(std::span<const std::byte> bytes, std::size_t pos) {
    return std::to_integer<std::uint32_t>(bytes[pos]) << 24 |
           std::to_integer<std::uint32_t>(bytes[pos + 1]) << 16 |
           std::to_integer<std::uint32_t>(bytes[pos + 2]) << 8 |
           std::to_integer<std::uint32_t>(bytes[pos + 3]);
}

} // namespace

std::optional<FrameHeader> parseHeader(std::uint32_t h) {
    // A header starts with eleven set bits, the frame sync.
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
    // MPEG-2 halves the base rate and 2.5 quarters it: 44100 becomes 22050 or 11025.
    header.sampleRate = baseRates[rateIndex] >> rateShift;
    // Mode 3 is mono; the other three modes all carry two channels.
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
            // These frames hold 576 samples instead of 1152, hence half the factor: 64 kbit/s at
            // 22050 Hz gives 208 bytes, 209 with padding.
            bytes = 72000 * kbps / header.sampleRate + padding;
        } else {
            // 128 kbit/s at 44100 Hz gives 417 bytes, 418 with padding.
            bytes = 144000 * kbps / header.sampleRate + padding;
        }
        header.length = static_cast<std::size_t>(bytes);
    }
    return header;
}

std::optional<FrameHeader> headerAt(std::span<const std::byte> bytes, std::size_t pos) {
    // The end of the bytes looks the same to callers as a broken header, which is what ends their
    // walks.
    if (pos + 4 > bytes.size()) {
        return std::nullopt;
    }
    return parseHeader(bigEndian32(bytes, pos));
}

std::size_t skipLeadingTag(std::span<const std::byte> bytes) {
    if (startsWith(bytes, "ID3") && bytes.size() >= 10) {
        std::size_t size = 0;
        for (std::size_t i = 6; i < 10; ++i) {
            // An ID3v2 size has seven bits to a byte: 00 00 02 01 is 2 * 128 + 1 = 257, so with
            // its ten-byte header the tag takes 267 bytes.
            size = size << 7 | (std::to_integer<std::size_t>(bytes[i]) & 0x7Fu);
        }
        const bool hasFooter = (std::to_integer<unsigned>(bytes[5]) & 0x10u) != 0;
        // A tag that claims more than the file holds is cut to the file's end, leaving nothing to
        // search.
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
        // A frame whose successor would lie past the end is accepted unconfirmed, so a file of a
        // single frame still plays.
        if (header->length == 0 || pos + header->length + 4 > bytes.size()) {
            return pos;
        }
        const auto next = headerAt(bytes, pos + header->length);
        // The bit rate is not compared, since it may change from frame to frame.
        if (next && next->version == header->version && next->sampleRate == header->sampleRate) {
            return pos;
        }
    }
    return std::nullopt;
}

// An empty result means the format is accepted. The version is tested first, so an MPEG 2.5 Layer
// II frame is reported for its version.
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

namespace {

// Reads the side information's fields from the most significant bit on.
class BitReader {
public:
    explicit BitReader(std::span<const std::byte> bytes) : bytes_(bytes) {}

    // Does not check for the end of the bytes: the caller must not read past them.
    std::uint32_t read(int count) {
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i, ++pos_) {
            const auto byte = std::to_integer<std::uint32_t>(bytes_[pos_ / 8]);
            value = value << 1 | ((byte >> (7 - pos_ % 8)) & 1u);
        }
        return value;
    }
    void skip(int count) { pos_ += static_cast<std::size_t>(count); }

private:
    std::span<const std::byte> bytes_;
    std::size_t pos_ = 0;
};

} // namespace

bool mainDataFits(std::span<const std::byte> frame) {
    const auto header = headerAt(frame, 0);
    // Only Layer III has this side information; anything else passes here and is left to other
    // checks.
    if (!header || header->layer != 3) {
        return true;
    }
    const std::uint32_t headerBits = bigEndian32(frame, 0);
    // The span may run on past the frame or stop short of its end, so the smaller length counts.
    // The floor of 4 keeps a free-format length of 0 from wrapping around in the subtraction
    // below.
    const std::size_t length = std::max(std::min(header->length, frame.size()), std::size_t{4});
    const std::span<const std::byte> body = frame.subspan(4, length - 4);
    const bool mpeg1 = header->version == MpegVersion::mpeg1;
    const int channels = header->channels;
    // A cleared protection bit means that a two-byte CRC follows the header.
    const std::size_t crcBytes = (headerBits >> 16 & 1u) == 0 ? 2 : 0;
    // The reads and skips below use up exactly these bytes: for MPEG-1 stereo 20 bits, then 4
    // times 59, make 256 bits or 32 bytes. A changed field width must keep that sum.
    const std::size_t sideBytes = mpeg1 ? (channels == 1 ? 17 : 32) : (channels == 1 ? 9 : 17);
    if (body.size() < crcBytes + sideBytes) {
        return false;
    }
    BitReader side(body.subspan(crcBytes, sideBytes));
    // How many bytes before this frame its main data starts, in space earlier frames left over.
    const std::uint32_t mainDataBegin = side.read(mpeg1 ? 9 : 8);
    // Private bits, then MPEG-1's scale factor selection per channel.
    side.skip(mpeg1 ? (channels == 1 ? 5 : 3) + 4 * channels : (channels == 1 ? 1 : 2));
    std::uint64_t mainDataBits = 0;
    for (int granule = 0; granule < (mpeg1 ? 2 : 1); ++granule) {
        for (int channel = 0; channel < channels; ++channel) {
            mainDataBits += side.read(12); // part2_3_length
            // big_values, global_gain, scalefac_compress
            side.skip(9 + 8 + (mpeg1 ? 4 : 9));
            const bool windowSwitching = side.read(1) == 1;
            // block type, mixed flag, two tables, three sub-block gains; or
            // three tables and two region counts
            side.skip(windowSwitching ? 2 + 1 + 2 * 5 + 3 * 3 : 3 * 5 + 4 + 3);
            // preflag (MPEG-1 only), scalefac_scale, count1table_select
            side.skip(mpeg1 ? 3 : 2);
        }
    }
    // A 417-byte MPEG-1 stereo frame without CRC has 417 - 4 - 32 = 381 bytes of its own; reaching
    // back 100 makes 481, so up to 3848 bits fit.
    const std::size_t available = mainDataBegin + body.size() - crcBytes - sideBytes;
    return mainDataBits <= 8 * std::uint64_t{available};
}

// libmpg123 would accept free format, this player does not. A break in the
// chain is left for decoding to report.
bool hasFreeFormatFrame(std::span<const std::byte> bytes, std::size_t pos) {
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
    // findFirstFrame returns only positions where a header parsed, so this one is present.
    const FrameHeader first = *headerAt(fileBytes, *firstPos);
    if (auto refused = refusal(first.version, first.layer, first.bitrateIndex == 0);
        !refused.empty()) {
        return fail(refused);
    }
    if (hasFreeFormatFrame(fileBytes, *firstPos)) {
        return fail("free-format bit rate is not supported");
    }
    // The position counts from the start of the file, tag included; the decoder drops everything
    // before it.
    return FirstFrame{*firstPos, first};
}

} // namespace kw::audio
