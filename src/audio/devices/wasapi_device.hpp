// The sound device through WASAPI, Windows' own audio interface, whose audio
// clock tells which frame is heard at which moment, so clicks follow the
// endpoint's clock rather than the moments it asks for sound.
#pragma once

#include "audio/devices/audio_device.hpp"
#include "util/error.hpp"

#include <memory>
#include <string>
#include <vector>

namespace kw::audio {

// The render endpoint whose friendly name is `deviceName` (as
// listOutputDevices() names it), or the default endpoint when the name is
// empty, followed when another endpoint becomes the default. An endpoint
// that goes away makes the device lost; it is looked for again at the next
// open.
std::unique_ptr<AudioDevice> makeWasapiDevice(std::string deviceName = {});

// The friendly names of the active render endpoints, in Windows' order.
Result<std::vector<std::string>> listWasapiDevices();

} // namespace kw::audio
