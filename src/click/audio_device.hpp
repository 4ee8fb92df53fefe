// A sound device as the audio output sees it: something that, once open,
// pulls buffers on a thread of its own until it is closed or goes away.
#pragma once

#include "util/error.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kw::click {

class AudioDevice {
public:
    using Fill = void (*)(void* context, std::span<std::int16_t> out);
    virtual ~AudioDevice() = default;
    // Opens the device and starts it; from then on `fill` is called for every
    // buffer (about `bufferFrames` frames) until close().
    virtual Status open(int bufferFrames, Fill fill, void* context) = 0;
    // True once an opened device has stopped for good (disconnected).
    virtual bool lost() = 0;
    // Stops the device; no `fill` call runs after it returns.
    virtual void close() = 0;
};

// Names of the audio output devices, in the system's order (UTF-8). Empty
// when there is none, also when no sound system runs at all.
Result<std::vector<std::string>> listOutputDevices();

} // namespace kw::click
