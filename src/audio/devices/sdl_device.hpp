// The sound device through SDL2's audio, which the Windows client takes under
// Wine (SDL's WASAPI backend): SDL tells nothing of when a buffer is heard.
#pragma once

#include "audio/devices/audio_device.hpp"

#include <memory>
#include <string>
#include <vector>

namespace kw::audio {

// The output device called `deviceName` (as listSdlDevices() names it), or
// the system's default device when the name is empty, through SDL's own
// choice of driver (which follows SDL_AUDIODRIVER). A named device is looked
// for again at every open, so one that went away is found when it is back.
// SDL's audio is started, the device opened and closed on a thread of the
// device's own, so a driver that hangs holds up no caller past its deadline.
std::unique_ptr<AudioDevice> makeSdlDevice(std::string deviceName = {});

// The output devices SDL names, in its order; empty when no sound system
// runs. May wait on a driver that hangs.
Result<std::vector<std::string>> listSdlDevices();

} // namespace kw::audio
