// The audio output on a chosen device and at a chosen volume, through a
// private PulseAudio daemon with two null sinks, each recorded from its
// monitor.
#include "support/sound_servers.hpp"

#include "audio/devices/output_device.hpp"
#include "onsets.hpp"

#include "audio/output/audio_output.hpp"
#include "audio/output/player.hpp"
#include "support/fake_pcm_source.hpp"

#include <cstdlib>
#include <optional>

namespace kw::test {
namespace {

using FakePcmSource = testing::FakePcmSource;

const NullSink firstSink{"kwfirst", "Knockwright-first"};
const NullSink secondSink{"kwsecond", "Knockwright-second"};

constexpr std::int16_t clickAmplitude = 16000;
constexpr std::int64_t clickSpacing = 22050; // frames: two clicks a second

// 100 ms of a square wave: loud from its first frame, so an onset is found on
// the same frame at any volume.
std::vector<std::int16_t> clickSound() {
    std::vector<std::int16_t> samples;
    for (int frame = 0; frame < 4410; ++frame) {
        const auto value =
            static_cast<std::int16_t>((frame / 50) % 2 == 0 ? clickAmplitude : -clickAmplitude);
        samples.push_back(value);
        samples.push_back(value);
    }
    return samples;
}

// The clicks' starts among the onsets heard. A sound server that underruns
// on a loaded machine cuts a gap into a click, which then shows a second
// onset; clicks are clickSpacing apart, so anything much closer belongs to
// the click before it.
std::vector<std::int64_t> clickStarts(const std::vector<std::int16_t>& samples) {
    std::vector<std::int64_t> starts;
    for (std::int64_t onset : analysis::findOnsets(samples)) {
        if (starts.empty() || onset - starts.back() > clickSpacing / 2) {
            starts.push_back(onset);
        }
    }
    return starts;
}

// How far the recorded gap between two clicks may stray from their spacing.
// The mix itself places them to the frame, but on a loaded machine the sound
// server underruns and inserts silence into the recording (over 100 ms seen
// while two compilers ran); a click out of its place by more than this is no
// longer an underrun.
constexpr std::int64_t recordingSlack = 4410; // 100 ms

int peakOf(const std::vector<std::int16_t>& samples) {
    int peak = 0;
    for (std::int16_t s : samples) {
        peak = std::max(peak, std::abs(static_cast<int>(s)));
    }
    return peak;
}

class OutputDevices : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/knockwright-devices-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        home = pattern;
        daemon.prepare(home);
        // This process reaches the private daemon, and only it.
        environment.set(daemon.environment);
        ASSERT_NO_FATAL_FAILURE(daemon.start({firstSink, secondSink}));
    }

    void TearDown() override {
        daemon.process.reset();
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    }

    // The output on the device of that name, through the PulseAudio daemon.
    std::unique_ptr<audio::AudioOutput> open(const std::string& deviceName, int volumePercent) {
        audio::OutputChoice choice;
        choice.backend = audio::Backend::pulseAudio;
        choice.deviceName = deviceName;
        choice.volumePercent = volumePercent;
        auto output = audio::AudioOutput::open(choice);
        EXPECT_TRUE(output.has_value()) << output.error().message;
        if (!output) {
            return nullptr;
        }
        (*output)->waitReady();
        return std::move(*output);
    }

    // Waits, in short sleeps, until the mix goes to the device or not.
    static bool waitForDevice(const audio::AudioOutput& output, bool onDevice) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (output.onDevice() != onDevice) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // Plays `count` clicks clickSpacing frames apart, each to its end.
    static void playClicks(audio::AudioOutput& output, audio::Player& player, int count) {
        const std::int64_t first = output.mixer().frameCount() + 4096;
        for (int i = 0; i < count; ++i) {
            player.playAt(first + i * clickSpacing);
            player.waitUntilDone();
            ASSERT_TRUE(player.rewind().has_value());
        }
    }

    std::filesystem::path home;
    PulseDaemon daemon;
    Environment environment;
};

TEST_F(OutputDevices, AreListedInTheSystemsOrderAndNoneWithoutASoundServer) {
    ::testing::internal::CaptureStderr();
    const auto listed = audio::listOutputDevices(audio::Backend::pulseAudio);
    daemon.kill();
    const auto none = audio::listOutputDevices(audio::Backend::pulseAudio);
    const std::string errors = ::testing::internal::GetCapturedStderr();

    ASSERT_TRUE(listed.has_value()) << listed.error().message;
    std::vector<std::string> names;
    for (const audio::DeviceName& device : *listed) {
        EXPECT_EQ(device.backend, audio::Backend::pulseAudio);
        names.push_back(device.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{firstSink.description, secondSink.description}));
    ASSERT_TRUE(none.has_value()) << none.error().message;
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(errors, "");
}

class ChosenDevice : public OutputDevices, public ::testing::WithParamInterface<bool> {};

TEST_P(ChosenDevice, HearsTheClicksAndTheOtherStaysSilent) {
    const NullSink& chosen = GetParam() ? secondSink : firstSink;
    const NullSink& other = GetParam() ? firstSink : secondSink;
    auto chosenRecorder = daemon.record(chosen.name);
    auto otherRecorder = daemon.record(other.name);
    ASSERT_TRUE(chosenRecorder && otherRecorder);

    {
        auto output = open(chosen.description, 100);
        ASSERT_TRUE(output);
        ASSERT_TRUE(waitForDevice(*output, true));
        FakePcmSource source(clickSound());
        audio::Player player(output->mixer(), source);
        playClicks(*output, player, 4);
        EXPECT_TRUE(player.close().has_value());
    }

    const auto heard = PulseDaemon::stopRecorder(*chosenRecorder);
    const auto elsewhere = PulseDaemon::stopRecorder(*otherRecorder);
    const auto onsets = clickStarts(heard);
    EXPECT_EQ(onsets.size(), 4u) << "clicks heard: " << describeOnsets(onsets);
    EXPECT_EQ(peakOf(heard), clickAmplitude);
    EXPECT_GT(elsewhere.size(), 44100u); // the other sink was recorded, for seconds
    EXPECT_EQ(peakOf(elsewhere), 0);
}

INSTANTIATE_TEST_SUITE_P(EitherSink, ChosenDevice, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "second" : "first"; });

TEST_F(OutputDevices, HalfVolumeHalvesThePeakAndKeepsTheOnsets) {
    struct Heard {
        int peak;
        std::vector<std::int64_t> onsets;
    };
    const auto playAt = [&](int percent) -> std::optional<Heard> {
        auto recorder = daemon.record(secondSink.name);
        EXPECT_TRUE(recorder);
        auto output = open(secondSink.description, percent);
        if (!recorder || !output || !waitForDevice(*output, true)) {
            ADD_FAILURE() << "no output on the device at " << percent << " %";
            return std::nullopt;
        }
        FakePcmSource source(clickSound());
        audio::Player player(output->mixer(), source);
        playClicks(*output, player, 4);
        (void)player.close();
        output.reset();
        const auto samples = PulseDaemon::stopRecorder(*recorder);
        return Heard{peakOf(samples), clickStarts(samples)};
    };
    const auto full = playAt(100);
    const auto half = playAt(50);
    ASSERT_TRUE(full && half);

    EXPECT_EQ(full->peak, clickAmplitude);
    EXPECT_NEAR(static_cast<double>(half->peak) / full->peak, 0.5, 0.005)
        << "peaks " << half->peak << " and " << full->peak;
    ASSERT_EQ(full->onsets.size(), 4u) << describeOnsets(full->onsets);
    ASSERT_EQ(half->onsets.size(), 4u) << describeOnsets(half->onsets);
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_NEAR(static_cast<double>(full->onsets[i] - full->onsets[i - 1]), clickSpacing,
                    recordingSlack)
            << "click " << i << " at full volume";
        EXPECT_NEAR(static_cast<double>(half->onsets[i] - half->onsets[i - 1]), clickSpacing,
                    recordingSlack)
            << "click " << i << " at half volume";
    }
}

TEST_F(OutputDevices, AChosenDeviceThatGoesAwayIsSilentThenHeardAgainWhenItIsBack) {
    auto output = open(firstSink.description, 100);
    ASSERT_TRUE(output);
    ASSERT_TRUE(waitForDevice(*output, true));
    FakePcmSource source(clickSound());
    audio::Player player(output->mixer(), source);

    ASSERT_NO_FATAL_FAILURE(daemon.unloadSink(firstSink));
    ASSERT_TRUE(waitForDevice(*output, false));
    // Gone, and not replaced by the other device: the clicks keep their
    // time on the silent output.
    auto otherRecorder = daemon.record(secondSink.name);
    ASSERT_TRUE(otherRecorder);
    const auto started = std::chrono::steady_clock::now();
    playClicks(*output, player, 2);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_FALSE(output->onDevice());

    ASSERT_NO_FATAL_FAILURE(daemon.loadSink(firstSink));
    auto recorder = daemon.record(firstSink.name);
    ASSERT_TRUE(recorder);
    ASSERT_TRUE(waitForDevice(*output, true)) << "the device did not come back";
    playClicks(*output, player, 3);
    EXPECT_TRUE(player.close().has_value());
    output.reset();

    const auto onsets = clickStarts(PulseDaemon::stopRecorder(*recorder));
    EXPECT_EQ(onsets.size(), 3u) << "clicks heard: " << describeOnsets(onsets);
    EXPECT_EQ(peakOf(PulseDaemon::stopRecorder(*otherRecorder)), 0);
}

TEST_F(OutputDevices, AChosenDeviceMissingAtTheStartIsTakenWhenItComes) {
    const NullSink later{"kwlater", "Knockwright-later"};
    auto output = open(later.description, 100);
    ASSERT_TRUE(output);
    EXPECT_FALSE(output->onDevice());
    FakePcmSource source(clickSound());
    audio::Player player(output->mixer(), source);
    // Meanwhile the clicks keep their time on the silent output, and the
    // default device does not stand in.
    auto defaultRecorder = daemon.record(firstSink.name);
    ASSERT_TRUE(defaultRecorder);
    const auto started = std::chrono::steady_clock::now();
    playClicks(*output, player, 2);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_FALSE(output->onDevice());

    ASSERT_NO_FATAL_FAILURE(daemon.loadSink(later));
    auto recorder = daemon.record(later.name);
    ASSERT_TRUE(recorder);
    ASSERT_TRUE(waitForDevice(*output, true)) << "the device was not taken";
    playClicks(*output, player, 3);
    EXPECT_TRUE(player.close().has_value());
    output.reset();

    const auto onsets = clickStarts(PulseDaemon::stopRecorder(*recorder));
    EXPECT_EQ(onsets.size(), 3u) << "clicks heard: " << describeOnsets(onsets);
    EXPECT_EQ(peakOf(PulseDaemon::stopRecorder(*defaultRecorder)), 0);
}

} // namespace
} // namespace kw::test
