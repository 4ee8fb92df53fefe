/*
 * Plays short sample lists through the mixer at a set volume and compares the mix with numbers
 * worked out by hand. All players start before the one buffer is mixed, so their sounds add up
 * from its first frame. A second, separate test checks that opening an output with a percentage
 * outside 0 to 100 yields an error instead of an output.
 */
#include "audio/output/audio_output.hpp"
#include "audio/output/mixer.hpp"
#include "audio/output/player.hpp"
#include "support/fake_pcm_source.hpp"
#include "support/manual_output.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace kw::audio {
namespace {

using testing::FakePcmSource;
using testing::ManualOutput;

struct VolumeCase {
    std::string name;
    int percent;
    std::vector<std::int16_t> sound;    // one source's interleaved samples
    int sources;                        // how many play it at once
    // As long as `sound`: the silence check takes the end of this list for the end of the sound.
    std::vector<std::int16_t> expected; // the first frames of the mix
};

void PrintTo(const VolumeCase& c, std::ostream* out) {
    *out << c.name;
}

class MixVolume : public ::testing::TestWithParam<VolumeCase> {};

TEST_P(MixVolume, ScalesTheSumThenSaturates) {
    const VolumeCase& c = GetParam();
    ManualOutput output(defaultBufferFrames, c.percent);
    // Declared before the players, so the sources are destroyed after them; the pointers keep each
    // source in place while the vector grows.
    std::vector<std::unique_ptr<FakePcmSource>> sounds;
    std::vector<std::unique_ptr<Player>> players;
    for (int i = 0; i < c.sources; ++i) {
        sounds.push_back(std::make_unique<FakePcmSource>(c.sound));
        players.push_back(std::make_unique<Player>(output.mixer(), *sounds.back()));
        players.back()->play();
    }
    const auto mixed = output.mixNext();
    // The 2 extra samples are the stereo frame after the sound, read below.
    ASSERT_GE(mixed.size(), c.expected.size() + 2);
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
        EXPECT_EQ(mixed[i], c.expected[i]) << "sample " << i;
    }
    // After the sound: silence at any volume.
    EXPECT_EQ(mixed[c.expected.size()], 0);
    EXPECT_EQ(mixed[c.expected.size() + 1], 0);
}

// Results round to the nearest sample: 1001 at half is 500.5 and gives 501, 49 at 1 percent is
// 0.49 and gives 0. Two sources of 30000 sum to 60000, which halves to 30000 but saturates to
// 32767 at full volume.
INSTANTIATE_TEST_SUITE_P(
    Percent, MixVolume,
    ::testing::Values(
        VolumeCase{"full", 100, {1000, -1000, 32767, -32768}, 1, {1000, -1000, 32767, -32768}},
        VolumeCase{"half", 50, {1000, -1000, 1001, 32767}, 1, {500, -500, 501, 16384}},
        VolumeCase{"quarterRoundsToNearest", 25, {1000, -30001, 3, -3}, 1, {250, -7500, 1, -1}},
        VolumeCase{"onePercent", 1, {10000, -10000, 49, -32768}, 1, {100, -100, 0, -328}},
        VolumeCase{"zeroIsSilence", 0, {32767, -32768, 1, -1}, 1, {0, 0, 0, 0}},
        // The sum of two loud clicks fits again once halved: no clipping
        // before the volume applies.
        VolumeCase{"halfOfAnOverloadedSum", 50, {30000, -30000}, 2, {30000, -30000}},
        VolumeCase{"fullOverloadSaturates", 100, {30000, -30000}, 2, {32767, -32768}}),
    [](const auto& info) { return info.param.name; });

class OutOfRangeVolume : public ::testing::TestWithParam<int> {};

TEST_P(OutOfRangeVolume, IsRefusedWhenTheOutputOpens) {
    OutputChoice choice;
    choice.backend = Backend::none;
    choice.volumePercent = GetParam();
    const auto output = AudioOutput::open(choice);
    ASSERT_FALSE(output.has_value());
    EXPECT_EQ(output.error().message,
              "the volume must be 0 to 100 percent, not " + std::to_string(GetParam()));
}

// -1 and 101 lie just outside the two ends of the range.
INSTANTIATE_TEST_SUITE_P(Percent, OutOfRangeVolume, ::testing::Values(-1, 101, 1000));

} // namespace
} // namespace kw::audio
