/*
 * Scans stereo samples frame by frame and reports the first loud frame and each later one that
 * follows at least minSilence quiet frames. findChannelOnsets does no detection of its own: it
 * copies the chosen side onto both sides of a scratch buffer and hands that to findOnsets.
 */
#include "onsets.hpp"

#include <cstdlib>

namespace kw::analysis {

std::vector<std::int64_t> findOnsets(std::span<const std::int16_t> interleaved,
                                     OnsetOptions options) {
    std::vector<std::int64_t> onsets;
    const std::size_t frames = interleaved.size() / 2;
    std::int64_t quietRun = options.minSilence; // the recording starts as if after silence
    for (std::size_t frame = 0; frame < frames; ++frame) {
        const int left = std::abs(static_cast<int>(interleaved[2 * frame]));
        const int right = std::abs(static_cast<int>(interleaved[2 * frame + 1]));
        const bool loud = left >= options.threshold || right >= options.threshold;
        if (!loud) {
            ++quietRun;
            continue;
        }
        if (quietRun >= options.minSilence) {
            onsets.push_back(static_cast<std::int64_t>(frame));
        }
        // Each loud frame restarts the count, so the few quiet frames around a zero crossing do
        // not split one click into several onsets.
        quietRun = 0;
    }
    return onsets;
}

std::vector<std::int64_t> findChannelOnsets(std::span<const std::int16_t> interleaved, int channel,
                                            OnsetOptions options) {
    std::vector<std::int16_t> alone(interleaved.size());
    for (std::size_t i = static_cast<std::size_t>(channel); i < interleaved.size(); i += 2) {
        alone[i - static_cast<std::size_t>(channel)] = interleaved[i];
        alone[i - static_cast<std::size_t>(channel) + 1] = interleaved[i];
    }
    return findOnsets(alone, options);
}

} // namespace kw::analysis
