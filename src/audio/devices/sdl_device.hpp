// The sound device through SDL2, with whichever of SDL's drivers it is given:
// on Linux ALSA, where no sound server answers; under Wine, SDL's WASAPI
// backend.
#pragma once

#include "audio/devices/audio_device.hpp"

#include <memory>
#include <string>
#include <vector>

namespace kw::audio {

// The output device called `deviceName` (as listSdlDevices() names it), or
// the system's default device when the name is empty. A named device is
// looked for again at every open, so one that went away is found when it is
// back. `driver` is the SDL audio driver to open it with; empty: SDL's own
// choice, which follows SDL_AUDIODRIVER.
std::unique_ptr<AudioDevice> makeSdlDevice(std::string deviceName = {}, std::string driver = {});

// The output devices SDL names, in its order; empty when no sound system runs.
Result<std::vector<std::string>> listSdlDevices();

} // namespace kw::audio
