// The MP3 decoder, and the decoded click at the output rate, against the
// committed fixtures (tools/make_fixtures.sh).
#include "audio/decode/click_file.hpp"
#include "audio/decode/decoded_click.hpp"
#include "audio/decode/mp3_decoder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kw::audio {
namespace {

using ::testing::HasSubstr;

std::string fixturePath(const std::string& name) {
    return std::string(KW_FIXTURES_DIR) + "/" + name;
}

std::vector<std::byte> loadFixture(const std::string& name) {
    auto bytes = loadClickFile(fixturePath(name));
    EXPECT_TRUE(bytes.has_value()) << name;
    return bytes ? *bytes : std::vector<std::byte>{};
}

struct Decoded {
    std::vector<std::byte> pcm;
    std::optional<std::string> error; // what read() failed with, if it did
};

// Reads to the end (or the first error) in pieces of `chunk` bytes.
Decoded readAll(PcmSource& decoder, std::size_t chunk = 4608) {
    Decoded out;
    std::vector<std::byte> buffer(chunk);
    for (int guard = 0; guard < 100000; ++guard) {
        auto n = decoder.read(buffer);
        if (!n) {
            out.error = n.error().message;
            return out;
        }
        EXPECT_EQ(*n % bytesPerFrame, 0u);
        if (*n == 0) {
            return out;
        }
        out.pcm.insert(out.pcm.end(), buffer.begin(),
                       buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    ADD_FAILURE() << "read() never reached the end";
    return out;
}

// The decoded click, as the driver makes it.
std::unique_ptr<PcmSource> open(const std::vector<std::byte>& bytes) {
    auto decoder = decodeClick(bytes);
    EXPECT_TRUE(decoder.has_value()) << (decoder ? "" : decoder.error().message);
    return decoder ? std::move(*decoder) : nullptr;
}
// The decoder reads the bytes in place: they must outlive it.
std::unique_ptr<PcmSource> open(std::vector<std::byte>&& bytes) = delete;

// A fixture's bytes with a decoder over them, kept together.
struct OpenFixture {
    std::vector<std::byte> bytes;
    std::unique_ptr<PcmSource> decoder;
};

std::unique_ptr<OpenFixture> openFixture(const std::string& name) {
    auto opened = std::make_unique<OpenFixture>();
    opened->bytes = loadFixture(name);
    opened->decoder = open(opened->bytes);
    return opened;
}

std::int16_t sampleAt(const std::vector<std::byte>& pcm, std::size_t index) {
    std::int16_t value = 0;
    std::memcpy(&value, pcm.data() + index * 2, 2); // s16le on this host
    return value;
}

std::size_t pairs(const std::vector<std::byte>& pcm) {
    return pcm.size() / bytesPerFrame;
}

// ---- What the file itself says, read independently of the decoder -------

std::uint32_t be32(const std::vector<std::byte>& b, std::size_t at) {
    return std::to_integer<std::uint32_t>(b[at]) << 24 |
           std::to_integer<std::uint32_t>(b[at + 1]) << 16 |
           std::to_integer<std::uint32_t>(b[at + 2]) << 8 |
           std::to_integer<std::uint32_t>(b[at + 3]);
}

struct StreamFacts {
    int sampleRate = 0;
    int samplesPerFrame = 0; // 1152 for MPEG-1, 576 for MPEG-2 Layer III
    int completeFrames = 0;  // audio frames wholly in the file (info frame not counted)
    int taggedFrames = 0;    // audio frames the LAME/Xing info frame counts
    int encoderDelay = 0;    // pairs the encoder put before the sound
    int encoderPadding = 0;  // pairs it put after
};

// Walks the Layer III frames of an untagged file and reads its LAME info
// frame (Xing header, then the LAME extension with delay and padding).
StreamFacts readStreamFacts(const std::vector<std::byte>& b) {
    static constexpr int kbpsMpeg1[] = {0,   32,  40,  48,  56,  64,  80, 96,
                                        112, 128, 160, 192, 224, 256, 320};
    static constexpr int kbpsMpeg2[] = {0,  8,  16, 24,  32,  40,  48, 56,
                                        64, 80, 96, 112, 128, 144, 160};
    StreamFacts facts;
    std::size_t pos = 0;
    int frames = 0;
    bool mpeg1 = true;
    bool mono = true;
    while (pos + 4 <= b.size()) {
        const std::uint32_t h = be32(b, pos);
        if ((h & 0xFFE60000u) != 0xFFE20000u) { // sync and Layer III
            break;
        }
        mpeg1 = ((h >> 19) & 1u) != 0;
        mono = ((h >> 6) & 3u) == 3u;
        facts.sampleRate = std::array{44100, 48000, 32000}[(h >> 10) & 3u] / (mpeg1 ? 1 : 2);
        const int kbps = (mpeg1 ? kbpsMpeg1 : kbpsMpeg2)[(h >> 12) & 15u];
        const auto length = static_cast<std::size_t>(
            (mpeg1 ? 144000 : 72000) * kbps / facts.sampleRate + static_cast<int>((h >> 9) & 1u));
        if (pos + length > b.size()) {
            break;
        }
        if (frames == 0) {
            const std::size_t xing = 4 + (mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17));
            const std::uint32_t flags = be32(b, xing + 4);
            std::size_t at = xing + 8;
            if (flags & 1u) {
                facts.taggedFrames = static_cast<int>(be32(b, at));
                at += 4;
            }
            at += (flags & 2u ? 4 : 0) + (flags & 4u ? 100 : 0) + (flags & 8u ? 4 : 0);
            const std::uint32_t delayPadding = be32(b, at + 21) >> 8;
            facts.encoderDelay = static_cast<int>(delayPadding >> 12);
            facts.encoderPadding = static_cast<int>(delayPadding & 0xFFFu);
        }
        ++frames;
        pos += length;
    }
    facts.samplesPerFrame = mpeg1 ? 1152 : 576;
    facts.completeFrames = frames - 1;
    return facts;
}

// The sound's length at the file's rate: whole frames less what the encoder
// added, which gapless decoding removes.
int gaplessPairs(const StreamFacts& f) {
    return f.taggedFrames * f.samplesPerFrame - f.encoderDelay - f.encoderPadding;
}

int zeroCrossings(const std::vector<std::byte>& pcm) {
    int count = 0;
    for (std::size_t i = 1; i < pairs(pcm); ++i) {
        count += (sampleAt(pcm, 2 * i - 2) < 0) != (sampleAt(pcm, 2 * i) < 0) ? 1 : 0;
    }
    return count;
}

// ---- Length and channels -------------------------------------------------

struct LengthCase {
    const char* file;
    int channels;
    friend void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.file; }
};

class DecodedLength : public ::testing::TestWithParam<LengthCase> {};

// Every pair the file holds comes out, no more, whatever the buffer size:
// frames x 1152 less the encoder delay and padding from the LAME tag.
TEST_P(DecodedLength, IsTheFramesLessTheGaplessTrim) {
    const auto bytes = loadFixture(GetParam().file);
    const StreamFacts facts = readStreamFacts(bytes);
    ASSERT_EQ(facts.samplesPerFrame, 1152);
    ASSERT_EQ(facts.taggedFrames, facts.completeFrames); // the tag describes this file
    ASSERT_GT(facts.encoderDelay, 0);

    for (std::size_t chunk : {std::size_t{4608}, std::size_t{4607}, std::size_t{65536}}) {
        auto mp3 = Mp3Decoder::create(bytes);
        ASSERT_TRUE(mp3.has_value()) << mp3.error().message;
        EXPECT_EQ((*mp3)->fileRate(), 44100);
        EXPECT_EQ((*mp3)->fileChannels(), GetParam().channels);
        auto decoder = open(bytes);
        ASSERT_NE(decoder, nullptr);
        const Decoded decoded = readAll(*decoder, chunk);
        EXPECT_FALSE(decoded.error) << *decoded.error;
        EXPECT_EQ(pairs(decoded.pcm), static_cast<std::size_t>(gaplessPairs(facts)))
            << "buffer of " << chunk << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DecodedLength,
                         ::testing::Values(LengthCase{"mono_44100.mp3", 1},
                                           LengthCase{"stereo_44100.mp3", 2}));

TEST(Mp3Decoder, MonoIsOnBothChannelsAndStereoKeepsThemApart) {
    const auto monoFile = openFixture("mono_44100.mp3");
    PcmSource* monoDecoder = monoFile->decoder.get();
    const auto stereoFile = openFixture("stereo_44100.mp3");
    PcmSource* stereoDecoder = stereoFile->decoder.get();
    ASSERT_NE(monoDecoder, nullptr);
    ASSERT_NE(stereoDecoder, nullptr);
    const auto mono = readAll(*monoDecoder).pcm;
    const auto stereo = readAll(*stereoDecoder).pcm;
    ASSERT_FALSE(mono.empty());
    ASSERT_FALSE(stereo.empty());

    std::size_t monoDiffering = 0;
    std::size_t stereoDiffering = 0;
    for (std::size_t i = 0; i < pairs(mono); ++i) {
        monoDiffering += sampleAt(mono, 2 * i) != sampleAt(mono, 2 * i + 1) ? 1 : 0;
    }
    for (std::size_t i = 0; i < pairs(stereo); ++i) {
        stereoDiffering += sampleAt(stereo, 2 * i) != sampleAt(stereo, 2 * i + 1) ? 1 : 0;
    }
    EXPECT_EQ(monoDiffering, 0u);
    // 660 Hz left, 990 Hz right.
    EXPECT_GT(stereoDiffering, pairs(stereo) / 2);
}

// The committed click starts at its attack: with the encoder delay left in,
// the first 25 ms would be silence.
TEST(Mp3Decoder, KickAttackIsAtTheStart) {
    const auto bytes = loadFixture("../../data/kick.mp3");
    auto decoder = open(bytes);
    ASSERT_NE(decoder, nullptr);
    const auto pcm = readAll(*decoder).pcm;
    ASSERT_EQ(pairs(pcm), static_cast<std::size_t>(gaplessPairs(readStreamFacts(bytes))));

    int peak = 0;
    int firstMillisecondPeak = 0;
    for (std::size_t i = 0; i < pairs(pcm); ++i) {
        const int magnitude = std::abs(sampleAt(pcm, 2 * i));
        peak = std::max(peak, magnitude);
        if (i < 44) {
            firstMillisecondPeak = std::max(firstMillisecondPeak, magnitude);
        }
    }
    EXPECT_GT(peak, 8000);
    EXPECT_GE(firstMillisecondPeak, peak / 2);
}

// ---- Tags ----------------------------------------------------------------

class LeadingTag : public ::testing::TestWithParam<const char*> {};

TEST_P(LeadingTag, IsSkipped) {
    const auto plainFile = openFixture("mono_44100.mp3");
    PcmSource* plain = plainFile->decoder.get();
    const auto taggedFile = openFixture(GetParam());
    PcmSource* tagged = taggedFile->decoder.get();
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(tagged, nullptr);
    const Decoded expected = readAll(*plain);
    const Decoded actual = readAll(*tagged);
    EXPECT_FALSE(actual.error);
    ASSERT_FALSE(expected.pcm.empty());
    EXPECT_TRUE(actual.pcm == expected.pcm);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, LeadingTag,
                         ::testing::Values("id3v2_tagged.mp3", "tag_block.mp3"));

// ---- Refused files -------------------------------------------------------

struct Refusal {
    const char* file;
    const char* message;
    friend void PrintTo(const Refusal& c, std::ostream* os) { *os << c.file; }
};

class RefusedFile : public ::testing::TestWithParam<Refusal> {};

TEST_P(RefusedFile, FailsCreationWithItsReason) {
    const auto bytes = loadFixture(GetParam().file);
    auto decoder = decodeClick(bytes);
    ASSERT_FALSE(decoder.has_value());
    EXPECT_EQ(decoder.error().message, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, RefusedFile,
    ::testing::Values(Refusal{"empty.mp3", "the click file is empty"},
                      Refusal{"no_frame.mp3", "no MPEG audio frame found"},
                      Refusal{"mpeg25_11025.mp3", "unsupported MPEG version 2.5"},
                      Refusal{"free_format.mp3", "free-format bit rate is not supported"},
                      Refusal{"free_format_later.mp3", "free-format bit rate is not supported"},
                      Refusal{"layer2_first.mp3", "unsupported layer II"},
                      Refusal{"main_data_overrun.mp3",
                              "damaged click file: a frame announces more data than it holds"},
                      Refusal{"main_data_overrun_unheard.mp3",
                              "damaged click file: a frame announces more data than it holds"}));

// ---- Rewind --------------------------------------------------------------

class Rewind : public ::testing::TestWithParam<const char*> {};

// Nothing from one play leaks into the next: not libmpg123's state, not the
// resampler's, not half a buffer.
TEST_P(Rewind, PlaysTheSameBytesAgain) {
    const auto file = openFixture(GetParam());
    PcmSource* decoder = file->decoder.get();
    ASSERT_NE(decoder, nullptr);
    const Decoded first = readAll(*decoder);
    ASSERT_FALSE(first.error);
    ASSERT_FALSE(first.pcm.empty());

    auto position = decoder->rewind();
    ASSERT_TRUE(position.has_value()) << position.error().message;
    EXPECT_EQ(*position, 0);
    EXPECT_TRUE(readAll(*decoder, 1000).pcm == first.pcm);

    // Again from half-way through.
    std::vector<std::byte> some(6000);
    ASSERT_TRUE(decoder->rewind().has_value());
    ASSERT_TRUE(decoder->read(some).has_value());
    ASSERT_TRUE(decoder->rewind().has_value());
    EXPECT_TRUE(readAll(*decoder).pcm == first.pcm);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Rewind, ::testing::Values("mono_44100.mp3", "mpeg2_22050.mp3"));

// ---- Resampling ----------------------------------------------------------

class Resampled : public ::testing::TestWithParam<const char*> {};

// The same 0.2 s, 880 Hz tone at another rate comes out as long and at the
// same pitch as at 44100 Hz.
TEST_P(Resampled, KeepsLengthAndPitch) {
    const auto bytes = loadFixture(GetParam());
    const StreamFacts facts = readStreamFacts(bytes);
    auto decoder = open(bytes);
    const auto referenceFile = openFixture("mono_44100.mp3");
    PcmSource* reference = referenceFile->decoder.get();
    ASSERT_NE(decoder, nullptr);
    ASSERT_NE(reference, nullptr);
    auto mp3 = Mp3Decoder::create(bytes);
    ASSERT_TRUE(mp3.has_value()) << mp3.error().message;
    EXPECT_EQ((*mp3)->fileRate(), facts.sampleRate);
    ASSERT_NE(facts.sampleRate, outputRate);

    const Decoded decoded = readAll(*decoder);
    EXPECT_FALSE(decoded.error);
    const double expectedPairs =
        static_cast<double>(gaplessPairs(facts)) * outputRate / facts.sampleRate;
    EXPECT_NEAR(static_cast<double>(pairs(decoded.pcm)), expectedPairs, 2.0);

    const int referenceCrossings = zeroCrossings(readAll(*reference).pcm);
    EXPECT_NEAR(zeroCrossings(decoded.pcm), referenceCrossings, 4);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Resampled,
                         ::testing::Values("mpeg2_22050.mp3", "mpeg1_48000.mp3"));

// The decoder alone keeps the file's rate: every pair of the file, none made
// up, at 22050 or 48000 Hz.
TEST_P(Resampled, DecoderAloneGivesThePairsAtTheFilesRate) {
    const auto bytes = loadFixture(GetParam());
    const StreamFacts facts = readStreamFacts(bytes);
    auto mp3 = Mp3Decoder::create(bytes);
    ASSERT_TRUE(mp3.has_value()) << mp3.error().message;
    const Decoded decoded = readAll(**mp3);
    EXPECT_FALSE(decoded.error);
    EXPECT_EQ(pairs(decoded.pcm), static_cast<std::size_t>(gaplessPairs(facts)));
}

// A resampler rounds per piece of input, so the decoder hands the sound out
// as its frames cut it: never more than one frame's pairs per read, however
// large the buffer, and still every pair.
TEST(Mp3Decoder, ReadHandsOutOneFrameAtMost) {
    for (const char* name : {"stereo_44100.mp3", "mpeg2_22050.mp3"}) {
        const auto bytes = loadFixture(name);
        const StreamFacts facts = readStreamFacts(bytes);
        auto mp3 = Mp3Decoder::create(bytes);
        ASSERT_TRUE(mp3.has_value()) << mp3.error().message;
        std::vector<std::byte> buffer(65536);
        std::size_t total = 0;
        for (int reads = 0; reads < 1000; ++reads) {
            auto got = (*mp3)->read(buffer);
            ASSERT_TRUE(got.has_value()) << got.error().message;
            if (*got == 0) {
                break;
            }
            EXPECT_LE(*got, static_cast<std::size_t>(facts.samplesPerFrame) * bytesPerFrame)
                << name;
            total += *got;
        }
        EXPECT_EQ(total / bytesPerFrame, static_cast<std::size_t>(gaplessPairs(facts))) << name;
    }
}

TEST(Mp3Decoder, MpegTwoFramesHold576Pairs) {
    const StreamFacts facts = readStreamFacts(loadFixture("mpeg2_22050.mp3"));
    EXPECT_EQ(facts.samplesPerFrame, 576);
    EXPECT_EQ(facts.taggedFrames, facts.completeFrames);
}

// ---- Damage --------------------------------------------------------------

TEST(Mp3Decoder, LastFrameCutShortEndsTheSoundWithoutError) {
    const auto whole = loadFixture("mono_44100.mp3");
    const auto cut = loadFixture("truncated_last_frame.mp3");
    const StreamFacts facts = readStreamFacts(cut);
    ASSERT_EQ(facts.completeFrames, readStreamFacts(whole).completeFrames - 1);

    auto decoder = open(cut);
    ASSERT_NE(decoder, nullptr);
    const Decoded decoded = readAll(*decoder);
    EXPECT_FALSE(decoded.error) << *decoded.error;
    // Whatever libmpg123 makes of the gapless tag of a cut file, every
    // complete frame is played and nothing of the cut one.
    EXPECT_GE(pairs(decoded.pcm),
              static_cast<std::size_t>(facts.completeFrames * 1152 - facts.encoderDelay - 529));
    EXPECT_LE(pairs(decoded.pcm), static_cast<std::size_t>(facts.completeFrames * 1152));
}

struct Damage {
    const char* file;
    const char* message;
    friend void PrintTo(const Damage& c, std::ostream* os) { *os << c.file; }
};

class DamagedFrame : public ::testing::TestWithParam<Damage> {};

// Audio frame 5 of 11 is damaged: the sound before it comes out, then read()
// reports the damage, and keeps reporting it until rewind, after which the
// same happens again.
TEST_P(DamagedFrame, MakesReadFailAfterTheSoundBeforeIt) {
    const auto file = openFixture(GetParam().file);
    PcmSource* decoder = file->decoder.get();
    ASSERT_NE(decoder, nullptr);
    const Decoded decoded = readAll(*decoder);
    ASSERT_TRUE(decoded.error.has_value());
    EXPECT_THAT(*decoded.error, HasSubstr(GetParam().message));
    EXPECT_GT(pairs(decoded.pcm), 2u * 1152u);
    EXPECT_LT(pairs(decoded.pcm), 6u * 1152u);

    std::vector<std::byte> buffer(4608);
    EXPECT_FALSE(decoder->read(buffer).has_value());

    ASSERT_TRUE(decoder->rewind().has_value());
    const Decoded again = readAll(*decoder);
    EXPECT_EQ(again.error, decoded.error);
    EXPECT_TRUE(again.pcm == decoded.pcm);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DamagedFrame,
                         ::testing::Values(Damage{"corrupt_layer_mid.mp3",
                                                  "unsupported layer II in a later frame"},
                                           Damage{"corrupt_sync_mid.mp3", "damaged click file"}));

// ---- Quiet ---------------------------------------------------------------

// libmpg123 has warnings for most of these files; none may reach stderr.
TEST(Mp3Decoder, WritesNothingToStandardError) {
    ::testing::internal::CaptureStderr();
    for (const char* name :
         {"corrupt_layer_mid.mp3", "corrupt_sync_mid.mp3", "truncated_last_frame.mp3",
          "free_format.mp3", "layer2_first.mp3", "tag_block.mp3", "mpeg2_22050.mp3"}) {
        const auto bytes = loadFixture(name);
        if (auto decoder = decodeClick(bytes)) {
            readAll(**decoder);
        }
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A later frame at another sample rate is damage reported by the decoder;
// libmpg123 1.31 would print its own complaint about it despite MPG123_QUIET.
TEST(Mp3Decoder, SampleRateChangeIsReportedWithoutWritingToStandardError) {
    auto bytes = loadFixture("mpeg1_48000.mp3");
    const auto later = loadFixture("mono_44100.mp3");
    bytes.insert(bytes.end(), later.begin(), later.end());
    ::testing::internal::CaptureStderr();
    auto decoder = decodeClick(bytes);
    const std::optional<std::string> error =
        decoder ? readAll(**decoder).error : decoder.error().message;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_THAT(error,
                ::testing::Optional(HasSubstr("the sample rate changes from 48000 to 44100 Hz")));
}

// ---- Loading the file ----------------------------------------------------

TEST(LoadClickFile, ReadsTheWholeFile) {
    const std::string path = fixturePath("stereo_44100.mp3");
    auto bytes = loadClickFile(path);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
    EXPECT_EQ(bytes->size(), std::filesystem::file_size(path));
    EXPECT_EQ(be32(*bytes, 0) & 0xFFE00000u, 0xFFE00000u);
}

TEST(LoadClickFile, RefusesWhatIsNoReadableFile) {
    for (const std::string& path : {fixturePath("missing.mp3"), std::string(KW_FIXTURES_DIR)}) {
        auto bytes = loadClickFile(path);
        ASSERT_FALSE(bytes.has_value()) << path;
        EXPECT_THAT(bytes.error().message, HasSubstr(path));
    }
}

} // namespace
} // namespace kw::audio
