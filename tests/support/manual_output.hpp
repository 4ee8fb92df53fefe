// An output with no device, mixed by hand: players and frame scheduling are
// testable without time passing. Refills run right after each mix, on the
// caller's thread.
#pragma once

#include "audio/format.hpp"
#include "audio/output/mixer.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace kw::testing {

class ManualOutput {
public:
    explicit ManualOutput(int bufferFrames = audio::defaultBufferFrames,
                          int volumePercent = audio::Mixer::fullVolume)
        : mixer_(bufferFrames, volumePercent) {}

    audio::Mixer& mixer() noexcept { return mixer_; }
    std::int64_t frameCount() const noexcept { return mixer_.frameCount(); }

    // Mixes the next `out.size() / 2` frames, as if at moment `now`.
    void mixNext(std::span<std::int16_t> out,
                 audio::FrameClock::Clock::time_point now = audio::FrameClock::Clock::now()) {
        mixer_.mix(out, now, 0);
        mixer_.refillSources();
    }
    // Mixes one buffer of bufferFrames() frames.
    std::vector<std::int16_t> mixNext() {
        std::vector<std::int16_t> buffer(static_cast<std::size_t>(mixer_.bufferFrames()) *
                                         audio::outputChannels);
        mixNext(buffer);
        return buffer;
    }

private:
    audio::Mixer mixer_;
};

} // namespace kw::testing
