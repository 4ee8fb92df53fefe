// Finding clicks in a recording of the output: the frames at which sound
// starts after a stretch of silence.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kw::analysis {

struct OnsetOptions {
    int threshold = 1000; // absolute sample value that counts as sound
    int minSilence = 441; // frames below the threshold before a new onset (10 ms)
};

// `interleaved` holds stereo s16 frames; returns the frame index of each onset.
std::vector<std::int64_t> findOnsets(std::span<const std::int16_t> interleaved,
                                     OnsetOptions options = {});
// The onsets of one channel (0 left, 1 right) alone: two clients recorded on
// one clock, one on each side.
std::vector<std::int64_t> findChannelOnsets(std::span<const std::int16_t> interleaved, int channel,
                                            OnsetOptions options = {});

} // namespace kw::analysis
