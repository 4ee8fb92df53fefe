// A band on one server: two clients, each playing through its own way to the
// left or the right channel of one null sink (a remap sink each), recorded by
// one recorder, so that both are heard on one clock.
#include "sound_run.hpp"

#include "onsets.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <thread>

namespace kw::test {
namespace {

struct Member {
    std::vector<std::string> arguments;
    std::vector<std::string> environment; // beside the sound server's
};

struct Band {
    const char* name;
    bool pipeWire; // the sound server: PipeWire with its PulseAudio server, or PulseAudio
    Member left;
    Member right;
    double rightLaterMs;   // how much later the right channel's clicks are to be heard
    int forcedQuantum = 0; // the graph's quantum forced this large half-way
};

void PrintTo(const Band& band, std::ostream* out) {
    *out << band.name;
}

const NullSink bandSink{"band", "band"};

class BandRun : public ClientRun, public testing::WithParamInterface<Band> {
protected:
    void SetUp() override {
        ClientRun::SetUp();
        if (GetParam().pipeWire && !PipeWireServer::installed()) {
            GTEST_SKIP() << "PipeWire is not installed (pipewire, pipewire-pulse, wireplumber, "
                            "libspa-0.2-modules, dbus-daemon)";
        }
        if (GetParam().pipeWire) {
            pipeWire = std::make_unique<PipeWireServer>(PipeWireServer::Client::native);
            server = pipeWire.get();
        } else {
            pulseAudio = std::make_unique<PulseDaemon>();
            server = pulseAudio.get();
        }
        server->prepare(workDirectory);
        ASSERT_NO_FATAL_FAILURE(server->startWithSink(bandSink));
        for (const char* side : {"left", "right"}) {
            const std::vector<std::string> remap = {
                "load-module",
                "module-remap-sink",
                std::string("sink_name=") + side,
                "master=" + bandSink.name,
                "channels=1",
                std::string("master_channel_map=front-") + side,
                "channel_map=mono",
                std::string("sink_properties=device.description=") + side};
            if (pipeWire) {
                ASSERT_NO_FATAL_FAILURE(pipeWire->run("pactl", remap));
            } else {
                ASSERT_NO_FATAL_FAILURE(pulseAudio->pactl(remap));
            }
        }
    }

    void TearDown() override {
        members.clear();
        recorder.reset();
        ClientRun::TearDown();
        pipeWire.reset();
        pulseAudio.reset();
    }

    void startMember(const Member& member) {
        ChildProcess::Options options;
        options.argv = {KW_CLIENT_PATH, "--server", "127.0.0.1:4187"};
        options.argv.insert(options.argv.end(), member.arguments.begin(), member.arguments.end());
        options.workingDirectory = workDirectory.string();
        options.environment = server->clientEnvironment();
        options.environment.insert(options.environment.end(), member.environment.begin(),
                                   member.environment.end());
        options.pipeStdin = false;
        auto started = ChildProcess::start(options);
        ASSERT_TRUE(started.has_value()) << started.error().message;
        members.push_back(std::move(*started));
    }

    std::unique_ptr<PulseDaemon> pulseAudio;
    std::unique_ptr<PipeWireServer> pipeWire;
    SoundServer* server = nullptr;
    std::vector<std::unique_ptr<ChildProcess>> members;
    std::unique_ptr<ChildProcess> recorder;
};

TEST_P(BandRun, BothHearEveryClickTogether) {
    const Band& band = GetParam();
    auto listening = serverkit::Listener::listen("127.0.0.1", 4187);
    ASSERT_TRUE(listening.has_value()) << listening.error().message;
    recorder = server->record(bandSink.name);
    ASSERT_TRUE(recorder);
    ASSERT_NO_FATAL_FAILURE(startMember(band.left));
    ASSERT_NO_FATAL_FAILURE(startMember(band.right));
    std::vector<serverkit::Connection> connections;
    for (int i = 0; i < 2; ++i) {
        auto accepted = listening->accept(20s);
        ASSERT_TRUE(accepted.has_value()) << accepted.error().message;
        ASSERT_TRUE(accepted->send("Welcome to Quillmarch!\r\n").has_value());
        EXPECT_EQ(accepted->readLine(20s).value_or(""), "Knockwright");
        connections.push_back(std::move(*accepted));
    }
    // Past the second or two for which a sound server holds a new stream
    // back. Then the band's tempo, to both at once.
    std::this_thread::sleep_for(3s);
    for (auto& connection : connections) {
        ASSERT_TRUE(connection.send("5\r\n120\r\n").has_value());
    }
    const auto tempoAt = std::chrono::steady_clock::now();
    if (band.forcedQuantum > 0) {
        std::this_thread::sleep_for(3s);
        ASSERT_NO_FATAL_FAILURE(
            pipeWire->run("pw-metadata", {"-n", "settings", "0", "clock.force-quantum",
                                          std::to_string(band.forcedQuantum)}));
        std::this_thread::sleep_for(3250ms);
    } else {
        std::this_thread::sleep_for(6250ms);
    }
    for (auto& connection : connections) {
        ASSERT_TRUE(connection.send("5\r\noff\r\n").has_value());
    }
    const auto offAt = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);
    for (auto& connection : connections) {
        connection.shutdownSend();
    }
    for (auto& member : members) {
        EXPECT_EQ(member->wait(20s), 0);
        EXPECT_EQ(member->err(), "");
    }
    const auto stereo = PulseDaemon::stopRecorder(*recorder);
    const auto left = analysis::findChannelOnsets(stereo, 0);
    const auto right = analysis::findChannelOnsets(stereo, 1);
    const auto ticks = (offAt - tempoAt) / 500ms;
    // Every click heard, give or take one (at an end of the run, or one
    // dropped as below).
    EXPECT_NEAR(static_cast<double>(left.size()), static_cast<double>(ticks), 1.0)
        << "left: " << describeOnsets(left);
    ASSERT_FALSE(left.empty());
    // Each click paired with the other side's nearest, within 100 ms (the
    // latencies differ by 50 ms at most). A click with no partner counts
    // with those out of place below: a stream that runs dry on a loaded
    // machine drops a click that would then start more than 5 ms after its
    // moment rather than play it off the beat (docs/TIMING.md).
    const auto nearest = [](const std::vector<std::int64_t>& onsets, std::int64_t at) {
        std::int64_t best = std::numeric_limits<std::int64_t>::max();
        for (const std::int64_t each : onsets) {
            if (std::abs(each - at) < std::abs(best - at)) {
                best = each;
            }
        }
        return best;
    };
    constexpr std::int64_t pairedWithin = 4410; // 100 ms
    std::vector<double> apart;
    std::size_t unpaired = 0;
    for (const std::int64_t at : left) {
        const std::int64_t partner = nearest(right, at);
        if (std::abs(partner - at) > pairedWithin) {
            ++unpaired;
            continue;
        }
        apart.push_back(static_cast<double>(partner - at) / 44.1 - band.rightLaterMs);
    }
    for (const std::int64_t at : right) {
        unpaired += std::abs(nearest(left, at) - at) > pairedWithin ? 1 : 0;
    }
    ASSERT_FALSE(apart.empty()) << "left: " << describeOnsets(left)
                                << "\nright: " << describeOnsets(right);
    // Together, or the right `rightLaterMs` after: the same apart at every
    // click. The two clients start their beat when each reads the tempo, so
    // on a busy machine they may be apart by the difference of those
    // moments; within a run it stays.
    std::vector<double> sorted = apart;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[sorted.size() / 2];
    EXPECT_LT(std::abs(median), 10.0) << "apart by " << median << " ms";
    // A click is in place within 5 ms of the others: the paths agree to a
    // millisecond or two (ALSA's PulseAudio plugin wanders the most;
    // bench/README.md), and a path that is not timed by its device is off by
    // tens of milliseconds at every click, or by turns. Some clicks may be
    // out of place for a moment, up to a quarter of them: when the delay
    // grows, a click already mixed is heard that much later (nothing can
    // take it back) and a PulseAudio stream's position takes a second of
    // answers to follow a step; on a loaded machine, and more so under a
    // sanitizer, a stream can run dry and make a click late.
    std::string described;
    for (const double each : apart) {
        described += " " + std::to_string(each - median);
    }
    const std::size_t off = static_cast<std::size_t>(
        std::ranges::count_if(apart, [&](double each) { return std::abs(each - median) > 5.0; }));
    EXPECT_LE(off + unpaired, static_cast<std::size_t>(ticks) / 4)
        << "clicks out of place, of " << apart.size() << "; each off by" << described
        << " ms; without a partner: " << unpaired << "\nleft: " << describeOnsets(left)
        << "\nright: " << describeOnsets(right);
}

INSTANTIATE_TEST_SUITE_P(
    Bands, BandRun,
    testing::Values(
        Band{"PulseAudioAndAlsaThroughItsPlugin", false,
             Member{{"--audio-backend", "pulseaudio", "--device", "left"}, {}},
             Member{{"--audio-backend", "alsa", "--device", "pulse"}, {"PULSE_SINK=right"}}, 0.0},
        Band{"PipeWireAndItsPulseAudioServer", true,
             Member{{"--audio-backend", "pipewire", "--device", "left"}, {}},
             Member{{"--audio-backend", "pulseaudio", "--device", "right"}, {}}, 0.0},
        Band{"OneOf50MillisecondsMoreLatency", false,
             Member{{"--audio-backend", "pulseaudio", "--device", "left"}, {}},
             Member{{"--audio-backend", "pulseaudio", "--device", "right", "--latency", "250"}, {}},
             50.0},
        // The graph's quantum raised from a few milliseconds' worth to 8192
        // frames half-way: the delay to the ear grows by some 150 ms, within
        // the latency, and every click stays where it was.
        Band{"DelayGrowingMidRun", true,
             Member{{"--audio-backend", "pipewire", "--device", "left", "--latency", "400"}, {}},
             Member{{"--audio-backend", "pulseaudio", "--device", "right", "--latency", "400"}, {}},
             0.0, 8192}),
    [](const testing::TestParamInfo<Band>& info) { return std::string(info.param.name); });

} // namespace
} // namespace kw::test
