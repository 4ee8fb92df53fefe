// The sound device the audio output plays to, chosen by what the system runs.
#pragma once

#include "click/audio_device.hpp"

#include <memory>
#include <string>

namespace kw::click {

// The output device called `deviceName` (as listOutputDevices() names it), or
// the system's default device when the name is empty. On Linux each opening
// goes straight to a PulseAudio server (PulseAudio or PipeWire's) when one
// answers, since only that way tells when a buffer is heard; otherwise
// through SDL's ALSA driver, or through the driver SDL_AUDIODRIVER names (a
// PulseAudio driver named there is taken as the direct way). A server that
// starts later is found at the next opening.
std::unique_ptr<AudioDevice> makeOutputDevice(std::string deviceName = {});

} // namespace kw::click
