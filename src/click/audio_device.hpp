// A sound device as the audio output sees it: something that, once open,
// pulls buffers on a thread of its own until it is closed or goes away.
#pragma once

#include "util/error.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kw::click {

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

// From a device's own thread: asks for it to run ahead of ordinary work, as
// SDL does for its audio threads (the highest nice level, through
// RealtimeKit where the system has it), so that a busy machine does not let
// the sound server run dry. Without the right to, nothing changes. Asked
// once per thread; later calls only check that.
void raiseAudioThreadPriority() noexcept;

// Names of the audio output devices, in the system's order (UTF-8). Empty
// when there is none, also when no sound system runs at all.
Result<std::vector<std::string>> listOutputDevices();

} // namespace kw::click
