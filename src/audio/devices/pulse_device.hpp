// The sound device through libpulse, for a PulseAudio server (PulseAudio
// itself or PipeWire's): the server tells where playback is, so every buffer
// reports when it will be heard.
#pragma once

#include "audio/devices/audio_device.hpp"
#include "util/error.hpp"

#include <memory>
#include <string>
#include <vector>

namespace kw::audio {

// The output device whose description is `deviceName` (the name
// listOutputDevices() shows for a PulseAudio sink), or the server's default
// sink, followed wherever the server moves it, when the name is empty. A
// named sink that goes away loses the device. open() fails with
// ErrorKind::refused when no PulseAudio server answers (none is ever
// started), so the caller can try another way to the sound.
std::unique_ptr<AudioDevice> makePulseDevice(std::string deviceName = {});

// The descriptions of the server's sinks, in its order; empty when no server
// answers.
Result<std::vector<std::string>> listPulseDevices();

} // namespace kw::audio
