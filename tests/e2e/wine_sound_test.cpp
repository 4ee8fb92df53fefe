// The Windows client's sound under Wine: SDL's default Windows backend, through
// Wine's PulseAudio driver, to a private PulseAudio daemon with a null sink.
// The Windows stage (tools/test-windows.sh) runs it with KW_E2E_CLIENT set to
// the client under Wine and SDL_AUDIODRIVER unset; the client built here plays
// the same way through SoundServerPath, so without KW_E2E_CLIENT it is skipped.
#include "pulse_fixture.hpp"

#include <cstdlib>
#include <thread>

namespace kw::test {
namespace {

class WineSoundRun : public SoundServerRun {
protected:
    void SetUp() override {
        const char* client = std::getenv("KW_E2E_CLIENT");
        if (client == nullptr || *client == '\0') {
            GTEST_SKIP() << "for a client run through KW_E2E_CLIENT (the Windows client under "
                            "Wine); the native client's default device is tested elsewhere";
        }
        // The client inherits this environment: a driver chosen here would
        // not be the default backend that this test is about.
        ASSERT_EQ(std::getenv("SDL_AUDIODRIVER"), nullptr)
            << "SDL_AUDIODRIVER is set; unset it for this test";
        SoundServerRun::SetUp();
    }
};

TEST_F(WineSoundRun, EveryClickOfTenSecondsAtTempo120IsHeard) {
    ASSERT_NO_FATAL_FAILURE(startRecording());
    clientEnvironment = serverEnvironment;
    startClient();
    serverkit::Connection server = joinClient();
    // Wine starts slowly on a busy machine.
    ASSERT_TRUE(client->waitForOutput(connectedText, 60s));
    // Past the hold-back that a sound server may put on a new stream, which
    // the client opened right after the handshake, so every tick is heard.
    std::this_thread::sleep_for(4s);
    ASSERT_TRUE(server.send("5\r\n120\r\n").has_value());
    const auto tempoAt = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(10250ms);
    ASSERT_TRUE(server.send("5\r\noff\r\n").has_value());
    const auto offAt = std::chrono::steady_clock::now();
    // The last click still has Wine's buffers and the sink's to pass.
    std::this_thread::sleep_for(1500ms);
    server.shutdownSend();
    EXPECT_EQ(exitStatus(60s), 0);
    EXPECT_EQ(client->err(), "");

    const auto onsets = stopRecording();
    // A tick every 500 ms from the tempo until "off", each heard once: a click
    // lost shows in the count and as a double interval.
    const auto ticks =
        std::chrono::duration_cast<std::chrono::milliseconds>(offAt - tempoAt) / 500ms;
    EXPECT_EQ(static_cast<std::int64_t>(onsets.size()), ticks)
        << "heard " << describeOnsets(onsets) << "in " << recordedSeconds << " s";
    // About the tempo: Wine's driver moves a click by some tens of
    // milliseconds now and then; how closely belongs to the benchmark.
    for (std::size_t i = 1; i < onsets.size(); ++i) {
        const double interval = static_cast<double>(onsets[i] - onsets[i - 1]) / 44.1;
        EXPECT_NEAR(interval, 500.0, 200.0)
            << "between clicks " << i - 1 << " and " << i << "; heard " << describeOnsets(onsets);
    }
}

} // namespace
} // namespace kw::test
