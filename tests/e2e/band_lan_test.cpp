// A band across a LAN: the demo server on one host and each client on a host
// of its own, joined by the hub's links (tools/lan.sh), one of them as slow
// and uneven as Wi-Fi. The clients play into one sound server, each on its
// own channel of one null sink, so that one recording times both.
#include "sound_run.hpp"

#include "support/lan.hpp"

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <thread>

namespace kw::test {
namespace {

const NullSink bandSink{"band", "band"};

struct LanBand {
    const char* name;
    double wifiBaseMs;   // the right client's link, each way
    double wifiJitterMs; // drawn from 0 to this for every frame, each way
    bool plainServer;    // a late joiner gets the tempo at once, not on the beat
    bool rightJoinsLate; // the right client joins while the band plays
};

void PrintTo(const LanBand& band, std::ostream* out) {
    *out << band.name;
}

class BandAcrossTheLan : public ClientRun, public testing::WithParamInterface<LanBand> {
protected:
    void SetUp() override {
        ClientRun::SetUp();
        pulseAudio = std::make_unique<PulseDaemon>();
        pulseAudio->prepare(workDirectory);
        ASSERT_NO_FATAL_FAILURE(pulseAudio->startWithSink(bandSink));
        for (const char* side : {"left", "right"}) {
            ASSERT_NO_FATAL_FAILURE(pulseAudio->pactl(
                {"load-module", "module-remap-sink", std::string("sink_name=") + side,
                 "master=" + bandSink.name, "channels=1",
                 std::string("master_channel_map=front-") + side, "channel_map=mono",
                 std::string("sink_properties=device.description=") + side}));
        }
        // Host 1 the server's, 2 the left client's (wired), 3 the right's.
        Lan::Options lan;
        lan.hosts = 3;
        lan.links = {{3, GetParam().wifiBaseMs, GetParam().wifiJitterMs}};
        auto started = Lan::start(lan);
        ASSERT_TRUE(started.has_value()) << started.error().message;
        this->lan = std::move(*started);
    }

    void TearDown() override {
        members.clear();
        server.reset();
        recorder.reset();
        lan.reset();
        ClientRun::TearDown();
        pulseAudio.reset();
    }

    void startServer() {
        server = startDemoServer(workDirectory, 4187, lan->command(1, {}),
                                 GetParam().plainServer ? std::vector<std::string>{"--plain"}
                                                        : std::vector<std::string>{});
        ASSERT_TRUE(server);
    }

    void startMember(int host, const std::string& side) {
        ChildProcess::Options options;
        options.argv = {
            KW_CLIENT_PATH, "--server", Lan::address(1) + ":4187", "--audio-backend", "pulseaudio",
            "--device",     side};
        options.workingDirectory = workDirectory.string();
        options.environment = pulseAudio->clientEnvironment();
        options.pipeStdin = false;
        auto started = lan->startIn(host, options);
        ASSERT_TRUE(started.has_value()) << started.error().message;
        members.push_back(std::move(*started));
    }

    void command(const std::string& line) {
        ASSERT_TRUE(server->writeStdin(line + "\n").has_value());
    }

    std::unique_ptr<PulseDaemon> pulseAudio;
    std::unique_ptr<Lan> lan;
    std::unique_ptr<ChildProcess> server;
    std::vector<std::unique_ptr<ChildProcess>> members;
    std::unique_ptr<ChildProcess> recorder;
};

// Both clients hear every click of every tempo together, its first beat
// included, though the tempo reaches the right one 4 to 20 ms later than the
// left; a late joiner on a server that sends it the tempo the moment it
// joins lands on the band's beat. Without the band they were 12 to 24 ms
// apart behind such a link, a different offset after every change, and a
// late joiner tens of milliseconds off for the rest of the song.
TEST_P(BandAcrossTheLan, EveryClickIsHeardTogether) {
    const LanBand& band = GetParam();
    recorder = pulseAudio->record(bandSink.name);
    ASSERT_TRUE(recorder);
    ASSERT_NO_FATAL_FAILURE(startServer());
    ASSERT_NO_FATAL_FAILURE(startMember(2, "left"));
    if (!band.rightJoinsLate) {
        ASSERT_NO_FATAL_FAILURE(startMember(3, "right"));
    }
    // Past the second or two for which a sound server holds a new stream
    // back, and the band's first seconds of clock exchanges.
    std::this_thread::sleep_for(3s);
    if (band.rightJoinsLate) {
        ASSERT_NO_FATAL_FAILURE(command("tempo 120"));
        std::this_thread::sleep_for(1700ms);
        ASSERT_NO_FATAL_FAILURE(startMember(3, "right"));
        ASSERT_TRUE(members.back()->waitForError("clicking with 1 other client", 15s))
            << members.back()->err();
        std::this_thread::sleep_for(4s);
    } else {
        ASSERT_TRUE(members[0]->waitForError("clicking with 1 other client", 15s))
            << members[0]->err();
        for (const char* tempo : {"120", "137", "100"}) {
            ASSERT_NO_FATAL_FAILURE(command(std::string("tempo ") + tempo));
            std::this_thread::sleep_for(2500ms);
        }
    }
    ASSERT_NO_FATAL_FAILURE(command("off"));
    std::this_thread::sleep_for(1s);
    ASSERT_NO_FATAL_FAILURE(command("quit"));
    for (auto& member : members) {
        EXPECT_EQ(member->wait(20s), 0);
    }
    EXPECT_EQ(server->wait(20s), std::optional<int>(0)) << server->out();
    const auto stereo = PulseDaemon::stopRecorder(*recorder);
    const auto left = analysis::findChannelOnsets(stereo, 0);
    const auto right = analysis::findChannelOnsets(stereo, 1);
    ASSERT_GE(right.size(), 6u) << "right: " << describeOnsets(right);

    // Each of the right client's clicks beside the left one's nearest it.
    std::vector<double> apart;
    for (const std::int64_t onset : right) {
        const auto nearest = std::ranges::min_element(
            left, [&](auto a, auto b) { return std::llabs(a - onset) < std::llabs(b - onset); });
        apart.push_back(static_cast<double>(onset - *nearest) / 44.1);
    }
    std::string described;
    for (const double each : apart) {
        described += " " + std::to_string(each);
    }
    std::vector<double> sorted = apart;
    std::ranges::sort(sorted, [](double a, double b) { return std::abs(a) < std::abs(b); });
    // Together to a millisecond at the median (the benchmark measures how
    // closely; bench/README.md), and nearly every click within 3 ms: on a
    // loaded machine a sound server's stream may run dry for a moment.
    EXPECT_LT(std::abs(sorted[sorted.size() / 2]), 1.0) << "apart by" << described << " ms";
    const auto off = std::ranges::count_if(apart, [](double each) { return std::abs(each) > 3.0; });
    EXPECT_LE(static_cast<std::size_t>(off), apart.size() / 5)
        << "of " << apart.size() << " clicks, apart by" << described << " ms";
    if (!band.rightJoinsLate) {
        EXPECT_NEAR(static_cast<double>(right.size()), static_cast<double>(left.size()), 1.0)
            << "left: " << describeOnsets(left) << "\nright: " << describeOnsets(right);
    }
}

INSTANTIATE_TEST_SUITE_P(Links, BandAcrossTheLan,
                         testing::Values(LanBand{"WifiLikeLink", 4, 16, false, false},
                                         LanBand{"LateJoinerOnAPlainServer", 2, 2, true, true}),
                         [](const auto& info) { return info.param.name; });

} // namespace
} // namespace kw::test
