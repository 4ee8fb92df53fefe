// The click through a real sound server: a private PulseAudio daemon with a
// null sink, recorded from the sink's monitor.
#include "sound_run.hpp"

#include <thread>

namespace kw::test {
namespace {

TEST_F(SoundServerRun, ClicksReachTheSoundServerAtTheTempo) {
    startRecording();
    clientEnvironment = serverEnvironment;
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

TEST_F(ClientRun, RunsSilentlyWithoutASoundServer) {
    clientEnvironment = {"PULSE_SERVER=unix:/nonexistent/native"};
    startClient();
    serverkit::Connection server = joinClient();
    ASSERT_TRUE(client->waitForOutput(connectedText, 10s));
    ASSERT_TRUE(server.send("5\r\n600\r\n6\r\nclicking\r\n").has_value());
    ASSERT_TRUE(client->waitForOutput("clicking\n", 10s));
    std::this_thread::sleep_for(500ms);
    server.shutdownSend();
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_EQ(client->err(), ""); // no library chatter
}

} // namespace
} // namespace kw::test
