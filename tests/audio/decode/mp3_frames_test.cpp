// Frame-header rules over small hand-made byte arrays. Every expected value
// is worked out from the MPEG audio tables, not taken from the code.
#include "audio/decode/mp3_frames.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace kw::audio {
namespace {

using Bytes = std::vector<std::byte>;

Bytes bytesOf(std::initializer_list<int> values) {
    Bytes out;
    for (int value : values) {
        out.push_back(static_cast<std::byte>(value));
    }
    return out;
}

Bytes textBytes(const std::string& text) {
    Bytes out;
    for (char c : text) {
        out.push_back(static_cast<std::byte>(c));
    }
    return out;
}

// `header` (big-endian) followed by zeros up to `length` bytes.
Bytes frame(std::uint32_t header, std::size_t length) {
    Bytes out(length);
    for (int i = 0; i < 4; ++i) {
        out[static_cast<std::size_t>(i)] = static_cast<std::byte>(header >> (24 - 8 * i) & 0xFFu);
    }
    return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// MPEG-1 Layer III, 128 kbit/s, 44100 Hz, joint stereo, no padding:
// 144000 * 128 / 44100 = 417.96, so 417 bytes.
constexpr std::uint32_t mpeg1Stereo = 0xFFFB9064;
constexpr std::size_t mpeg1StereoLength = 417;
// The same at 48000 Hz: 144000 * 128 / 48000 = 384 bytes.
constexpr std::uint32_t mpeg1At48k = 0xFFFB9464;
// The same in free format (bit-rate index 0).
constexpr std::uint32_t mpeg1Free = 0xFFFB0064;
// MPEG-1 Layer II, 256 kbit/s, 44100 Hz.
constexpr std::uint32_t mpeg1Layer2 = 0xFFFDC064;
// MPEG-2.5 Layer III, 64 kbit/s, 11025 Hz.
constexpr std::uint32_t mpeg25 = 0xFFE38064;

struct HeaderCase {
    std::string name;
    std::uint32_t bits;
    std::optional<FrameHeader> header;
};

void PrintTo(const HeaderCase& value, std::ostream* out) {
    *out << value.name;
}

class ParseHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(ParseHeader, ReadsTheFieldsOrRefusesReservedValues) {
    EXPECT_EQ(parseHeader(GetParam().bits), GetParam().header);
    // The same four bytes in a file, big-endian.
    EXPECT_EQ(headerAt(frame(GetParam().bits, 4), 0), GetParam().header);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, ParseHeader,
    ::testing::Values(
        HeaderCase{"Mpeg1Layer3", mpeg1Stereo,
                   FrameHeader{MpegVersion::mpeg1, 3, 9, 44100, 2, mpeg1StereoLength}},
        // The padding bit adds one byte.
        HeaderCase{"Padded", 0xFFFB9264, FrameHeader{MpegVersion::mpeg1, 3, 9, 44100, 2, 418}},
        // Channel mode 3 is single channel.
        HeaderCase{"Mono", 0xFFFB90C4, FrameHeader{MpegVersion::mpeg1, 3, 9, 44100, 1, 417}},
        HeaderCase{"At48000", mpeg1At48k, FrameHeader{MpegVersion::mpeg1, 3, 9, 48000, 2, 384}},
        // 144000 * 128 / 32000 = 576.
        HeaderCase{"At32000", 0xFFFB9864, FrameHeader{MpegVersion::mpeg1, 3, 9, 32000, 2, 576}},
        // MPEG-2 halves the rates and uses 72000: 72000 * 64 / 22050 = 208.98.
        HeaderCase{"Mpeg2Layer3", 0xFFF38064, FrameHeader{MpegVersion::mpeg2, 3, 8, 22050, 2, 208}},
        // MPEG-2.5 quarters them: 72000 * 64 / 11025 = 417.96.
        HeaderCase{"Mpeg25Layer3", mpeg25, FrameHeader{MpegVersion::mpeg25, 3, 8, 11025, 2, 417}},
        // Layer I counts 4-byte slots: (12000 * 384 / 44100) * 4 = 104 * 4.
        HeaderCase{"Mpeg1Layer1", 0xFFFFC064,
                   FrameHeader{MpegVersion::mpeg1, 1, 12, 44100, 2, 416}},
        // 144000 * 256 / 44100 = 835.9.
        HeaderCase{"Mpeg1Layer2", mpeg1Layer2,
                   FrameHeader{MpegVersion::mpeg1, 2, 12, 44100, 2, 835}},
        // Free format: no length can be known from the header.
        HeaderCase{"FreeFormat", mpeg1Free, FrameHeader{MpegVersion::mpeg1, 3, 0, 44100, 2, 0}},
        HeaderCase{"NoSync", 0xFFDB9064, std::nullopt},
        HeaderCase{"ReservedVersion", 0xFFEB9064, std::nullopt},
        HeaderCase{"ReservedLayer", 0xFFF99064, std::nullopt},
        HeaderCase{"BadBitRate", 0xFFFBF064, std::nullopt},
        HeaderCase{"ReservedRate", 0xFFFB9C64, std::nullopt}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) { return info.param.name; });

TEST(HeaderAt, NeedsFourBytesFromThePosition) {
    const Bytes header = frame(mpeg1Stereo, 4);
    EXPECT_TRUE(headerAt(header, 0).has_value());
    EXPECT_EQ(headerAt(Bytes(header.begin(), header.begin() + 3), 0), std::nullopt);
    EXPECT_EQ(headerAt(header, 1), std::nullopt);
    EXPECT_EQ(headerAt(header, 4), std::nullopt);
    EXPECT_EQ(headerAt(join({bytesOf({0}), header}), 1), parseHeader(mpeg1Stereo));
}

struct TagCase {
    std::string name;
    Bytes file;
    std::size_t audioStart;
};

void PrintTo(const TagCase& value, std::ostream* out) {
    *out << value.name;
}

class SkipLeadingTag : public ::testing::TestWithParam<TagCase> {};

TEST_P(SkipLeadingTag, FindsWhereTheAudioStarts) {
    EXPECT_EQ(skipLeadingTag(GetParam().file), GetParam().audioStart);
}

// An ID3v2 header: "ID3", version, revision, flags, then the tag's size in
// four bytes of seven bits each.
Bytes id3v2(int flags, std::initializer_list<int> size, std::size_t fileSize) {
    Bytes out = join({textBytes("ID3"), bytesOf({4, 0, flags})});
    for (int part : size) {
        out.push_back(static_cast<std::byte>(part));
    }
    out.resize(fileSize);
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Tags, SkipLeadingTag,
    ::testing::Values(
        // 2 * 128 + 1 = 257 bytes after the 10-byte header.
        TagCase{"Id3v2", id3v2(0, {0, 0, 2, 1}, 600), 267},
        // A footer adds another 10 bytes.
        TagCase{"Id3v2WithFooter", id3v2(0x10, {0, 0, 2, 1}, 600), 277},
        // The top bit of each size byte is not part of the size.
        TagCase{"Id3v2SizeTopBitsIgnored", id3v2(0, {0x80, 0x80, 0x80, 0x85}, 600), 15},
        // 1 * 2^21 bytes: more than the file holds, so nothing is audio.
        TagCase{"Id3v2LongerThanTheFile", id3v2(0, {1, 0, 0, 0}, 600), 600},
        TagCase{"Id3v2HeaderCutShort", id3v2(0, {0, 0, 2}, 9), 0},
        TagCase{"TagBlock", join({textBytes("TAG"), Bytes(200)}), 128},
        TagCase{"TagBlockCutShort", join({textBytes("TAG"), Bytes(124)}), 0},
        TagCase{"NoTag", frame(mpeg1Stereo, 600), 0},
        TagCase{"TagLaterInTheFile", join({frame(mpeg1Stereo, 4), textBytes("TAG"), Bytes(200)}),
                0},
        TagCase{"Empty", Bytes{}, 0}),
    [](const ::testing::TestParamInfo<TagCase>& info) { return info.param.name; });

struct FirstFrameCase {
    std::string name;
    Bytes file;
    std::optional<std::size_t> first;
};

void PrintTo(const FirstFrameCase& value, std::ostream* out) {
    *out << value.name;
}

class FindFirstFrame : public ::testing::TestWithParam<FirstFrameCase> {};

TEST_P(FindFirstFrame, TakesAHeaderThatTheNextOneConfirms) {
    EXPECT_EQ(findFirstFrame(GetParam().file, 0), GetParam().first);
}

const Bytes twoFrames = join({frame(mpeg1Stereo, 417), frame(mpeg1Stereo, 417)});

INSTANTIATE_TEST_SUITE_P(
    Files, FindFirstFrame,
    ::testing::Values(FirstFrameCase{"AtTheStart", twoFrames, 0},
                      FirstFrameCase{"AfterJunk", join({bytesOf({0, 0xFF, 0x12}), twoFrames}), 3},
                      // A sync pattern in the junk whose "next frame" is not there is
                      // passed over.
                      FirstFrameCase{"StraySyncInJunk", join({frame(mpeg1Stereo, 14), twoFrames}),
                                     14},
                      // A next header at another rate does not confirm it.
                      FirstFrameCase{"NextAtAnotherRate",
                                     join({frame(mpeg1Stereo, 417), frame(mpeg1At48k, 384)}), 417},
                      // A frame that the end of the file cuts short is taken as it is.
                      FirstFrameCase{"OnlyFrameCutShort", frame(mpeg1Stereo, 100), 0},
                      // Free format has no length to confirm by: taken at once.
                      FirstFrameCase{"FreeFormat", join({bytesOf({7}), frame(mpeg1Free, 900)}), 1},
                      FirstFrameCase{"NoHeader", Bytes(1000, std::byte{0x55}), std::nullopt},
                      FirstFrameCase{"Empty", Bytes{}, std::nullopt}),
    [](const ::testing::TestParamInfo<FirstFrameCase>& info) { return info.param.name; });

TEST(FindFirstFrame, SearchesFromTheGivenPosition) {
    // The second frame reaches the end of the file: taken as it is.
    EXPECT_EQ(findFirstFrame(twoFrames, 1), 417u);
    // Past the second header only zeros are left.
    EXPECT_EQ(findFirstFrame(twoFrames, 418), std::nullopt);
}

struct RefusalCase {
    MpegVersion version;
    int layer;
    bool freeFormat;
    std::string reason;
};

void PrintTo(const RefusalCase& value, std::ostream* out) {
    *out << '"' << value.reason << '"';
}

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, NamesWhatThePlayerDoesNotTake) {
    EXPECT_EQ(refusal(GetParam().version, GetParam().layer, GetParam().freeFormat),
              GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, Refusal,
    ::testing::Values(RefusalCase{MpegVersion::mpeg1, 3, false, ""},
                      RefusalCase{MpegVersion::mpeg2, 3, false, ""},
                      RefusalCase{MpegVersion::mpeg25, 3, false, "unsupported MPEG version 2.5"},
                      RefusalCase{MpegVersion::mpeg1, 1, false, "unsupported layer I"},
                      RefusalCase{MpegVersion::mpeg2, 2, false, "unsupported layer II"},
                      RefusalCase{MpegVersion::mpeg1, 3, true,
                                  "free-format bit rate is not supported"},
                      // The version is named before the layer, the layer
                      // before free format.
                      RefusalCase{MpegVersion::mpeg25, 2, true, "unsupported MPEG version 2.5"},
                      RefusalCase{MpegVersion::mpeg1, 2, true, "unsupported layer II"}));

struct ChainCase {
    std::string name;
    Bytes file;
    bool freeFormat;
};

void PrintTo(const ChainCase& value, std::ostream* out) {
    *out << value.name;
}

class HasFreeFormatFrame : public ::testing::TestWithParam<ChainCase> {};

TEST_P(HasFreeFormatFrame, FollowsTheFramesByTheirLengths) {
    EXPECT_EQ(hasFreeFormatFrame(GetParam().file, 0), GetParam().freeFormat);
}

INSTANTIATE_TEST_SUITE_P(
    Chains, HasFreeFormatFrame,
    ::testing::Values(ChainCase{"NoneInTheChain", twoFrames, false},
                      ChainCase{"FirstFrame", frame(mpeg1Free, 500), true},
                      ChainCase{"ThirdFrame", join({twoFrames, frame(mpeg1Free, 500)}), true},
                      // After a break in the chain nothing more is looked at.
                      ChainCase{"AfterABreak",
                                join({twoFrames, bytesOf({0}), frame(mpeg1Free, 500)}), false}),
    [](const ::testing::TestParamInfo<ChainCase>& info) { return info.param.name; });

struct ClickFileCase {
    std::string name;
    Bytes file;
    std::optional<std::size_t> first; // or the refusal below
    std::string refusal;
};

void PrintTo(const ClickFileCase& value, std::ostream* out) {
    *out << value.name;
}

class CheckClickFile : public ::testing::TestWithParam<ClickFileCase> {};

TEST_P(CheckClickFile, GivesTheFirstFrameOrTheReason) {
    auto checked = checkClickFile(GetParam().file);
    if (GetParam().first) {
        ASSERT_TRUE(checked.has_value()) << checked.error().message;
        EXPECT_EQ(checked->pos, *GetParam().first);
        EXPECT_EQ(checked->header, headerAt(GetParam().file, *GetParam().first));
    } else {
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error().message, GetParam().refusal);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, CheckClickFile,
    ::testing::Values(
        ClickFileCase{"Plain", twoFrames, 0, ""},
        ClickFileCase{"AfterAnId3v2Tag", join({id3v2(0, {0, 0, 0, 20}, 30), twoFrames}), 30, ""},
        ClickFileCase{"AfterATagBlock", join({textBytes("TAG"), Bytes(125), twoFrames}), 128, ""},
        ClickFileCase{"Empty", Bytes{}, std::nullopt, "the click file is empty"},
        ClickFileCase{"NoFrame", Bytes(600, std::byte{0x55}), std::nullopt,
                      "no MPEG audio frame found"},
        // A tag that covers the whole file leaves no frame either.
        ClickFileCase{"OnlyATag", id3v2(0, {0, 0, 0, 100}, 110), std::nullopt,
                      "no MPEG audio frame found"},
        ClickFileCase{"Layer2First", join({frame(mpeg1Layer2, 835), frame(mpeg1Layer2, 835)}),
                      std::nullopt, "unsupported layer II"},
        ClickFileCase{"Mpeg25First", join({frame(mpeg25, 417), frame(mpeg25, 417)}), std::nullopt,
                      "unsupported MPEG version 2.5"},
        ClickFileCase{"FreeFormatLater", join({twoFrames, frame(mpeg1Free, 500)}), std::nullopt,
                      "free-format bit rate is not supported"}),
    [](const ::testing::TestParamInfo<ClickFileCase>& info) { return info.param.name; });

} // namespace
} // namespace kw::audio
