// The sound device through ALSA's own library, for a machine without a sound
// server (a small board at the drum kit) or a device only ALSA names. ALSA
// tells how much is queued before the next frame written is heard, with the
// moment it measured it, so every buffer reports when it will be heard.
#pragma once

#include "audio/devices/audio_device.hpp"
#include "util/error.hpp"

#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kw::audio {

// The PCM called `deviceName` (as listAlsaDevices() names it: "default",
// "hw:CARD=...", a plugin of the user's), or ALSA's "default" when the name
// is empty. open() fails with ErrorKind::refused when there is no such PCM or
// it cannot play, so the caller can try another way to the sound.
std::unique_ptr<AudioDevice> makeAlsaDevice(std::string deviceName = {});

// The PCMs ALSA's hints name that a user would choose to play on, "default"
// first when it is there. May wait on a sound server that hangs.
Result<std::vector<std::string>> listAlsaDevices();

// A PCM as ALSA's hints name it: its NAME, and its IOID ("Output", "Input",
// or empty for both ways).
struct AlsaHint {
    std::string name;
    std::string direction;
};

// Of `hints`, in their order with "default" first, those a user would choose
// to play on: the default device, each card's own outputs, its mixing
// device, and the sound servers' entries; not the plugins that stand in
// front of them.
std::vector<std::string> choosableAlsaDevices(std::span<const AlsaHint> hints);

} // namespace kw::audio
