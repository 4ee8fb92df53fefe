// The resampling adapter over a made-up source: length, pitch, errors and
// rewinds, each worked out from the rates.
#include "audio/decode/resampling_source.hpp"
#include "support/fake_pcm_source.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace kw::audio {
namespace {

using testing::FakePcmSource;

struct Drained {
    std::vector<std::int16_t> samples; // interleaved
    std::optional<std::string> error;
};

// Reads to the end or the first error, in pieces of `chunk` bytes.
Drained readAll(PcmSource& source, std::size_t chunk = 4608) {
    Drained out;
    std::vector<std::byte> buffer(chunk);
    for (int guard = 0; guard < 100000; ++guard) {
        auto got = source.read(buffer);
        if (!got) {
            out.error = got.error().message;
            return out;
        }
        EXPECT_EQ(*got % bytesPerFrame, 0u);
        EXPECT_LE(*got, chunk);
        if (*got == 0) {
            return out;
        }
        const std::size_t first = out.samples.size();
        out.samples.resize(first + *got / 2);
        std::memcpy(out.samples.data() + first, buffer.data(), *got);
    }
    ADD_FAILURE() << "read() never reached the end";
    return out;
}

std::size_t frames(const Drained& drained) {
    return drained.samples.size() / outputChannels;
}

// A sine of `hz` for `count` frames at `rate`, alike on both channels.
std::vector<std::int16_t> sine(double hz, int rate, std::size_t count) {
    std::vector<std::int16_t> samples(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        const double phase = 2 * std::numbers::pi * hz * static_cast<double>(i) / rate;
        samples[2 * i] = samples[2 * i + 1] = static_cast<std::int16_t>(12000 * std::sin(phase));
    }
    return samples;
}

int signChanges(const std::vector<std::int16_t>& samples) {
    int count = 0;
    for (std::size_t i = 2; i < samples.size(); i += 2) {
        count += (samples[i - 2] < 0) != (samples[i] < 0) ? 1 : 0;
    }
    return count;
}

struct Resampler {
    FakePcmSource* source = nullptr; // owned by `resampled`
    std::unique_ptr<ResamplingSource> resampled;
};

Resampler resample(std::unique_ptr<FakePcmSource> source, int rate) {
    Resampler made;
    made.source = source.get();
    auto created = ResamplingSource::create(std::move(source), rate);
    EXPECT_TRUE(created.has_value()) << created.error().message;
    if (created) {
        made.resampled = std::move(*created);
    }
    return made;
}

struct LengthCase {
    int rate;
    std::size_t in;
    std::size_t out;
};

void PrintTo(const LengthCase& value, std::ostream* out) {
    *out << value.in << " frames at " << value.rate << " Hz";
}

class ResampledLength : public ::testing::TestWithParam<LengthCase> {};

// The sound lasts as long as before: its frames times 44100 over its rate,
// rounded, whatever the size of the reads.
TEST_P(ResampledLength, IsTheConvertedLengthOfTheSource) {
    for (std::size_t chunk : {std::size_t{4}, std::size_t{1002}, std::size_t{65536}}) {
        auto made = resample(std::make_unique<FakePcmSource>(GetParam().in), GetParam().rate);
        ASSERT_NE(made.resampled, nullptr);
        const Drained drained = readAll(*made.resampled, chunk);
        EXPECT_FALSE(drained.error);
        EXPECT_EQ(frames(drained), GetParam().out) << "reads of " << chunk << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, ResampledLength,
                         ::testing::Values(LengthCase{22050, 2205, 4410}, // 0.1 s
                                           LengthCase{48000, 4800, 4410}, // 0.1 s
                                           LengthCase{32000, 3200, 4410}, // 0.1 s
                                           LengthCase{22050, 1, 2},       // one frame becomes two
                                           LengthCase{48000, 7, 6},   // 6.43 frames, rounded down
                                           LengthCase{48000, 11, 10}, // 10.1
                                           LengthCase{22050, 30001, 60002}
                                           // longer than one read of the source
                                           ));

TEST(ResamplingSource, KeepsThePitch) {
    // 0.2 s of 1000 Hz at 22050 Hz: 400 sign changes, at any rate.
    auto made = resample(std::make_unique<FakePcmSource>(sine(1000, 22050, 4410)), 22050);
    ASSERT_NE(made.resampled, nullptr);
    const Drained drained = readAll(*made.resampled);
    ASSERT_EQ(frames(drained), 8820u);
    EXPECT_NEAR(signChanges(drained.samples), signChanges(sine(1000, 44100, 8820)), 1);
}

// A source that ends before its first sample.
class SilentSource : public PcmSource {
public:
    Result<std::size_t> read(std::span<std::byte>) override { return 0; }
    Result<std::int64_t> rewind() override { return 0; }
};

TEST(ResamplingSource, SourceWithNoSoundEndsAtOnce) {
    auto created = ResamplingSource::create(std::make_unique<SilentSource>(), 48000);
    ASSERT_TRUE(created.has_value()) << created.error().message;
    const Drained drained = readAll(**created);
    EXPECT_FALSE(drained.error);
    EXPECT_EQ(frames(drained), 0u);
}

TEST(ResamplingSource, SourceThatFailsAtOnceFailsCreation) {
    auto source = std::make_unique<FakePcmSource>(4800);
    source->failReadsFrom(0);
    auto created = ResamplingSource::create(std::move(source), 48000);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().message, "the click cannot be decoded");
}

// The source fails part-way: the sound converted before the failure comes
// out as it would from a sound without one, then the source's error, again
// on every read until a rewind, after which the same happens again.
TEST(ResamplingSource, ReadErrorComesAfterTheSoundBeforeItAndSticks) {
    auto whole = resample(std::make_unique<FakePcmSource>(4800), 48000);
    ASSERT_NE(whole.resampled, nullptr);
    const Drained unbroken = readAll(*whole.resampled);
    ASSERT_EQ(frames(unbroken), 4410u);

    auto source = std::make_unique<FakePcmSource>(4800);
    source->failReadsFrom(2400);
    auto made = resample(std::move(source), 48000);
    ASSERT_NE(made.resampled, nullptr);
    const Drained drained = readAll(*made.resampled);
    ASSERT_EQ(drained.error, "the click cannot be decoded");
    ASSERT_GT(frames(drained), 0u);
    ASSERT_LT(frames(drained), frames(unbroken));
    EXPECT_TRUE(
        std::equal(drained.samples.begin(), drained.samples.end(), unbroken.samples.begin()));

    std::vector<std::byte> buffer(4608);
    auto again = made.resampled->read(buffer);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message, "the click cannot be decoded");

    ASSERT_TRUE(made.resampled->rewind().has_value());
    EXPECT_EQ(made.source->rewinds(), 1);
    const Drained replay = readAll(*made.resampled);
    EXPECT_EQ(replay.error, drained.error);
    EXPECT_EQ(replay.samples, drained.samples);
}

// Nothing of one play leaks into the next: not the resampler's state, not
// half a read.
TEST(ResamplingSource, RewindPlaysTheSameSoundAgain) {
    auto made = resample(std::make_unique<FakePcmSource>(sine(440, 48000, 9600)), 48000);
    ASSERT_NE(made.resampled, nullptr);
    const Drained first = readAll(*made.resampled);
    ASSERT_EQ(frames(first), 8820u);

    auto position = made.resampled->rewind();
    ASSERT_TRUE(position.has_value()) << position.error().message;
    EXPECT_EQ(*position, 0);
    EXPECT_EQ(readAll(*made.resampled, 1000).samples, first.samples);

    // Again from half-way through.
    std::vector<std::byte> some(6000);
    ASSERT_TRUE(made.resampled->rewind().has_value());
    ASSERT_TRUE(made.resampled->read(some).has_value());
    ASSERT_TRUE(made.resampled->rewind().has_value());
    EXPECT_EQ(readAll(*made.resampled).samples, first.samples);
    EXPECT_EQ(made.source->rewinds(), 3);
}

TEST(ResamplingSource, FailedRewindOfTheSourceIsReturnedAndSticks) {
    auto made = resample(std::make_unique<FakePcmSource>(4800), 48000);
    ASSERT_NE(made.resampled, nullptr);
    made.source->failRewinds();
    auto position = made.resampled->rewind();
    ASSERT_FALSE(position.has_value());
    EXPECT_EQ(position.error().message, "the click cannot be rewound");
    std::vector<std::byte> buffer(4608);
    auto read = made.resampled->read(buffer);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, "the click cannot be rewound");
}

} // namespace
} // namespace kw::audio
