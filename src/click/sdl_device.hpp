// The sound device through SDL2, which reaches PulseAudio or PipeWire where
// one runs, else ALSA (WASAPI on Windows).
#pragma once

#include "click/audio_device.hpp"

#include <memory>
#include <string>

namespace kw::click {

// The output device called `deviceName` (as listOutputDevices() names it),
// or the system's default device when the name is empty. A named device is
// looked for again at every open, so one that went away is found when it is
// back. `driver` is the SDL audio driver to use unless the user asked for one
// in SDL_AUDIODRIVER; empty: SDL's own choice.
std::unique_ptr<AudioDevice> makeSdlDevice(std::string deviceName = {}, std::string driver = {});

} // namespace kw::click
