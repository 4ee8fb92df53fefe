// The Windows client's sound under Wine: SDL's default Windows backend, through
// Wine's PulseAudio driver, to a private PulseAudio daemon with a null sink.
// The Windows stage (tools/test-windows.sh) runs it with KW_E2E_CLIENT set to
// the client under Wine and SDL_AUDIODRIVER unset; the client built here plays
// the same way through SoundServerPath, so without KW_E2E_CLIENT it is skipped.
#include "sound_run.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace kw::test {
namespace {

// Onsets (frames at 44.1 kHz) with each one that follows the one before
// within `gap` left out.
std::vector<std::int64_t> joinPiecesCloserThan(const std::vector<std::int64_t>& onsets,
                                               std::chrono::milliseconds gap) {
    const std::int64_t gapFrames = gap.count() * 441 / 10;
    std::vector<std::int64_t> joined;
    for (std::size_t i = 0; i < onsets.size(); ++i) {
        if (i == 0 || onsets[i] - onsets[i - 1] >= gapFrames) {
            joined.push_back(onsets[i]);
        }
    }
    return joined;
}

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
        // The client's own choice under Wine, which reaches the daemon
        // through Wine's PulseAudio driver.
        serverArguments = {};
        // On a busy machine Wine may take longer to bring up its first sound
        // than the client waits before it starts; the client then says so,
        // and again once the sound plays, before the first tick. Nothing
        // else may be said.
        acceptedErrors = {"", std::string(noneThenFound)};
    }
};

TEST_F(WineSoundRun, EveryClickOfTenSecondsAtTempo120IsHeard) {
    // Wine starts slowly on a busy machine, and the last click still has
    // Wine's buffers and the sink's to pass. The first sound in a new Wine
    // prefix can take Wine ten seconds and more to bring up, so the tempo
    // comes once the client's stream plays to the daemon, and the output has
    // had a second to take it over.
    auto& daemon = dynamic_cast<PulseDaemon&>(*soundServer);
    const auto playing = [&] {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        std::string streams;
        while (streams.empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(200ms);
            daemon.pactl({"list", "short", "sink-inputs"}, &streams);
        }
        EXPECT_FALSE(streams.empty()) << "the client's stream never reached the daemon";
        std::this_thread::sleep_for(1s);
    };
    const Heard heard = playAtTempo120(4s, 10250ms, 1500ms, 60s, playing);
    // Now and then Wine's stream to the sound server runs dry for some tens of
    // milliseconds: the click under way breaks off and goes on after the gap,
    // and every later click moves by the gap. The two pieces are one click.
    const std::vector<std::int64_t> clicks = joinPiecesCloserThan(heard.onsets, 100ms);
    if (clicks.size() != heard.onsets.size()) {
        std::cout << "Wine broke " << heard.onsets.size() - clicks.size()
                  << " click(s) in two; heard " << describeOnsets(heard.onsets) << "\n";
    }
    // A tick every 500 ms from the tempo until "off", each heard once: a click
    // lost shows in the count and as a double interval.
    EXPECT_EQ(static_cast<std::int64_t>(clicks.size()), heard.ticks)
        << "heard " << describeOnsets(heard.onsets) << "in " << recordedSeconds << " s";
    // About the tempo: under Wine a click moves by some tens of milliseconds
    // now and then; how closely belongs to the benchmark.
    for (std::size_t i = 1; i < clicks.size(); ++i) {
        const double interval = static_cast<double>(clicks[i] - clicks[i - 1]) / 44.1;
        EXPECT_NEAR(interval, 500.0, 200.0) << "between clicks " << i - 1 << " and " << i
                                            << "; heard " << describeOnsets(heard.onsets);
    }
}

} // namespace
} // namespace kw::test
