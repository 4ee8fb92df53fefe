// The sound device through ALSA's own library, for a machine without a sound
// server (a small board at the drum kit) or a device only ALSA names. ALSA
// tells how much is queued before the next frame written is heard, with the
// moment it measured it, so every buffer reports when it will be heard.
#pragma once

#include "audio/devices/audio_device.hpp"
#include "util/error.hpp"

#include <memory>
#include <string>
#include <vector>

namespace kw::audio {

// The PCM called `deviceName` (as listAlsaDevices() names it: "default",
// "hw:CARD=...", a plugin of the user's), or ALSA's "default" when the name
// is empty. open() fails with ErrorKind::refused when there is no such PCM or
// it cannot play, so the caller can try another way to the sound.
std::unique_ptr<AudioDevice> makeAlsaDevice(std::string deviceName = {});

// The PCMs ALSA's hints name for playback, "default" first when it is there.
// May wait on a sound server that hangs.
Result<std::vector<std::string>> listAlsaDevices();

} // namespace kw::audio
