// An output with no device, mixed by hand: players and frame scheduling are
// testable without time passing. Refills run right after each mix, on the
// caller's thread.
#pragma once

#include "audio/format.hpp"
#include "audio/output/device_timeline.hpp"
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

    // Mixes the next `out.size() / 2` frames, as if heard at moment `now`,
    // for the driver `producer` (another one is another timeline).
    void mixNext(std::span<std::int16_t> out,
                 audio::FrameClock::Clock::time_point now = audio::FrameClock::Clock::now(),
                 int producer = 0) {
        mixer_.mix(out, now, producer);
        mixer_.refillSources();
    }
    // Mixes the next frames as the audio output mixes a device's buffer:
    // asked for at `now`, reported heard at `heardAt`, and timed by the
    // device's timeline, which follows its steps.
    void mixAsDevice(std::span<std::int16_t> out, audio::FrameClock::Clock::time_point now,
                     audio::HeardAt heardAt) {
        const auto timed = timeline_.buffer(
            now, heardAt, static_cast<std::int64_t>(out.size() / audio::outputChannels));
        if (timed.restartFit) {
            mixer_.clock().reset();
        }
        mixer_.mix(out, timed.at, deviceProducer, timed.doubtful);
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
    static constexpr int deviceProducer = 1;
    audio::Mixer mixer_;
    audio::DeviceTimeline timeline_;
};

} // namespace kw::testing
