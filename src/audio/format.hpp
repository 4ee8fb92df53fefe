// The format everything is mixed and played in, and the arithmetic between
// frames and time at its rate.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kw::audio {

// 44100 sample pairs per second, interleaved stereo, signed 16-bit
// little-endian.
inline constexpr int outputRate = 44100;
inline constexpr int outputChannels = 2;
inline constexpr std::size_t bytesPerSample = sizeof(std::int16_t);
inline constexpr std::size_t bytesPerFrame = bytesPerSample * outputChannels;

// How long one frame plays at the output rate, in nanoseconds.
inline constexpr double nanosPerFrame = 1e9 / outputRate;

// How long `frames` frames play at the output rate, exact to the nanosecond
// and without overflow for any count a run reaches: whole seconds apart from
// the rest, so that no rounding piles up from buffer to buffer.
constexpr std::chrono::nanoseconds framesToDuration(std::int64_t frames) {
    return std::chrono::seconds(frames / outputRate) +
           std::chrono::nanoseconds(frames % outputRate * 1'000'000'000LL / outputRate);
}

// The frames that play in `duration`, rounded down (towards zero).
constexpr std::int64_t durationToFrames(std::chrono::nanoseconds duration) {
    const std::int64_t nanos = duration.count();
    return nanos / 1'000'000'000LL * outputRate +
           nanos % 1'000'000'000LL * outputRate / 1'000'000'000LL;
}

} // namespace kw::audio
