// A sound device as the audio output sees it: something that, once open,
// pulls buffers on a thread of its own until it is closed or goes away.
#pragma once

#include "util/error.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

namespace kw::audio {

// How long from the moment a buffer is asked for until its first frame is
// heard, as far as the device can tell from its own playback position; empty
// when it cannot (then the moment of the request is all there is to go by).
using UntilHeard = std::optional<std::chrono::nanoseconds>;

class AudioDevice {
public:
    using Fill = void (*)(void* context, std::span<std::int16_t> out, UntilHeard untilHeard);
    virtual ~AudioDevice() = default;
    // Opens the device and starts it; from then on `fill` is called for every
    // buffer (about `bufferFrames` frames) until close(). Between buffers
    // that report `untilHeard`, the sound runs without gaps at the output
    // rate, so the reported moments fall on one line.
    virtual Status open(int bufferFrames, Fill fill, void* context) = 0;
    // True once an opened device has stopped for good (disconnected).
    virtual bool lost() = 0;
    // Stops the device; no `fill` call runs after it returns.
    virtual void close() = 0;
};

} // namespace kw::audio
