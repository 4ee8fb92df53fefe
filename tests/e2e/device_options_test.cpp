// The output device and volume options through the real client: a private
// PulseAudio daemon with two null sinks, each recorded from its monitor.
#include "sound_run.hpp"

#include <cstdlib>
#include <thread>

namespace kw::test {
namespace {

const NullSink firstSink{"kwfirst", "Knockwright-first"};
const NullSink secondSink{"kwsecond", "Knockwright-second"};

int peakOf(const std::vector<std::int16_t>& samples) {
    int peak = 0;
    for (std::int16_t s : samples) {
        peak = std::max(peak, std::abs(static_cast<int>(s)));
    }
    return peak;
}

class DeviceOptionRun : public ClientRun {
protected:
    void SetUp() override {
        ClientRun::SetUp();
        if (const char* other = std::getenv("KW_E2E_CLIENT"); other != nullptr && *other != '\0') {
            GTEST_SKIP() << "device names are those of the Linux sound server";
        }
        daemon.prepare(workDirectory);
        ASSERT_NO_FATAL_FAILURE(daemon.start({firstSink, secondSink}));
        clientEnvironment = daemon.environment;
        clientArguments = {"--audio-backend", "pulseaudio"};
    }

    void TearDown() override {
        ClientRun::TearDown();
        daemon.process.reset();
    }

    struct Heard {
        std::vector<std::int16_t> chosen;
        std::vector<std::int16_t> other;
    };

    // One run of the client with `options`, clicking at 240 BPM for a few
    // seconds once its stream has had time to settle; both sinks recorded.
    Heard clickRun(std::vector<std::string> options) {
        auto onChosen = daemon.record(secondSink.name);
        auto onOther = daemon.record(firstSink.name);
        EXPECT_TRUE(onChosen && onOther);
        if (!onChosen || !onOther) {
            return {};
        }
        startClient(false, std::move(options));
        serverkit::Connection server = joinClient();
        EXPECT_TRUE(client->waitForOutput(connectedText, 10s));
        // The sound server may hold a new stream back for about two seconds.
        std::this_thread::sleep_for(2500ms);
        EXPECT_TRUE(server.send("5\r\n240\r\n").has_value());
        std::this_thread::sleep_for(2600ms);
        EXPECT_TRUE(server.send("5\r\noff\r\n").has_value());
        std::this_thread::sleep_for(400ms);
        server.shutdownSend();
        EXPECT_EQ(exitStatus(), 0);
        EXPECT_EQ(client->err(), "");
        client.reset();
        listener = serverkit::Listener{}; // the next run listens afresh
        return {PulseDaemon::stopRecorder(*onChosen), PulseDaemon::stopRecorder(*onOther)};
    }

    PulseDaemon daemon;
};

TEST_F(DeviceOptionRun, ListDevicesPrintsEachSinkOnALine) {
    startClient(false, {"--list-devices"});
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_EQ(client->out(), "pulseaudio\t" + firstSink.description + "\npulseaudio\t" +
                                 secondSink.description + "\n");
    EXPECT_EQ(client->err(), "");
}

// A sound server that hangs is given 2 s to answer; the list ends either way.
TEST_F(DeviceOptionRun, ListDevicesEndsWhenTheServerHangs) {
    daemon.hang(true);
    startClient(false, {"--list-devices"});
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_EQ(client->out(), "No audio output device found.\n");
    EXPECT_EQ(client->err(), "");
    daemon.hang(false);
}

TEST_F(DeviceOptionRun, ChosenDeviceHearsTheClicksAtTheChosenVolume) {
    const Heard full = clickRun({"--device", secondSink.description});
    const Heard half = clickRun({"--device", secondSink.description, "--volume", "50"});

    // 240 BPM for 2.6 s: ten or eleven clicks, depending on where the cut falls.
    for (const Heard* run : {&full, &half}) {
        const auto onsets = analysis::findOnsets(run->chosen);
        EXPECT_GE(onsets.size(), 9u) << describeOnsets(onsets);
        EXPECT_LE(onsets.size(), 12u) << describeOnsets(onsets);
        EXPECT_GT(run->other.size(), 44100u); // the other sink was recorded, for seconds
        EXPECT_EQ(peakOf(run->other), 0);
    }
    const int fullPeak = peakOf(full.chosen);
    const int halfPeak = peakOf(half.chosen);
    ASSERT_GT(fullPeak, 1000);
    EXPECT_NEAR(halfPeak, fullPeak / 2.0, fullPeak * 0.01) << fullPeak << " then " << halfPeak;
}

} // namespace
} // namespace kw::test
