// The sound device as a client of a JACK server (jackd, or PipeWire's JACK
// server), as the programs of a recording musician's studio are: each period
// is timed by JACK's frame clock and the playback ports' latency, and the mix
// is converted to the server's rate where it runs at another.
#pragma once

#include "audio/devices/audio_device.hpp"
#include "util/error.hpp"

#include <memory>
#include <string>
#include <vector>

namespace kw::audio {

// A JACK client called "knockwright" (JACK adds its usual suffix when the
// name is taken) with two output ports, left and right. With an empty name
// they are connected to the server's first two physical playback ports; a
// name is one of those ports (as listJackDevices() names it), which gets the
// left channel, and the right goes to the physical playback port after it,
// none when it is the last. A JACK server is never started for us: opening
// is refused when none runs, or when it has no physical playback port or
// none of the name. A server that stops, or a named port that goes away,
// makes the device lost.
std::unique_ptr<AudioDevice> makeJackDevice(std::string deviceName = {});

// The server's physical playback ports, in its order ("system:playback_1",
// ...); empty when no JACK server runs.
Result<std::vector<std::string>> listJackDevices();

} // namespace kw::audio
