// The click through a real sound server: a private PulseAudio daemon with a
// null sink, recorded from the sink's monitor.
#include "sound_run.hpp"

#include <filesystem>
#include <thread>

namespace kw::test {
namespace {

TEST_F(SoundServerRun, ClicksReachTheSoundServerAtTheTempo) {
    startRecording();
    useSoundServer();
    startClient();
    serverkit::Connection server = joinClient();
    ASSERT_TRUE(client->waitForOutput(connectedText, 10s));
    ASSERT_TRUE(server.send("5\r\n120\r\n").has_value());
    // A new stream may be held back by the sound server for its first two
    // seconds; the client clicks on its silent clock meanwhile.
    std::this_thread::sleep_for(5200ms);
    ASSERT_TRUE(server.send("5\r\noff\r\n").has_value());
    std::this_thread::sleep_for(500ms);
    server.shutdownSend();
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_EQ(client->err(), "");

    const auto onsets = stopRecording();
    // Six ticks in 3.2 s at 500 ms; the first may fall on either side of the
    // cut, depending on when the server woke.
    ASSERT_GE(onsets.size(), 5u) << "clicks heard: " << describeOnsets(onsets) << "in "
                                 << recordedSeconds << " s";
    EXPECT_LE(onsets.size(), 11u);
    for (std::size_t i = 1; i < onsets.size(); ++i) {
        const double interval = static_cast<double>(onsets[i] - onsets[i - 1]) / 44.1;
        EXPECT_GT(interval, 400.0) << "click " << i;
        EXPECT_LT(interval, 600.0) << "click " << i;
    }
}

// Left to find its way to the speakers and finding none, the client says so
// once, in its own words, and clicks in silence; no library adds a word.
TEST_F(ClientRun, RunsSilentlyWithoutASoundServerAndSaysSo) {
    const auto nowhere = workDirectory / "no-sound-here";
    std::filesystem::create_directories(nowhere);
    clientEnvironment = {"PULSE_SERVER=unix:/nonexistent/native",
                         "XDG_RUNTIME_DIR=" + nowhere.string(),
                         "PIPEWIRE_RUNTIME_DIR=" + nowhere.string(), "HOME=" + nowhere.string()};
    clientArguments = {};
    startClient();
    serverkit::Connection server = joinClient();
    ASSERT_TRUE(client->waitForOutput(connectedText, 10s));
    ASSERT_TRUE(server.send("5\r\n600\r\n6\r\nclicking\r\n").has_value());
    ASSERT_TRUE(client->waitForOutput("clicking\n", 10s));
    std::this_thread::sleep_for(500ms);
    server.shutdownSend();
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_EQ(client->err(),
              "knockwright: no audio output found; the clicks are silent until one appears\n");
}

} // namespace
} // namespace kw::test
