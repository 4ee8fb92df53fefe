// The sound device the audio output plays to, chosen by what the system runs.
#pragma once

#include "click/audio_device.hpp"

#include <memory>
#include <string>

namespace kw::click {

// The output device called `deviceName` (as listOutputDevices() names it), or
// the system's default device when the name is empty, by the way that tells
// when a buffer is heard. On Linux each opening goes straight to PipeWire when
// a PipeWire daemon with an audio sink answers, else to a PulseAudio server,
// else through SDL's ALSA driver. SDL_AUDIODRIVER set to "pipewire" takes
// PipeWire only, set to "pulseaudio" the PulseAudio server (then ALSA), set
// to another of SDL's drivers it goes through SDL with that driver. A server that starts later is
// found at the next opening. On Windows it is WASAPI, driven directly, unless SDL_AUDIODRIVER names
// another of SDL's drivers.
std::unique_ptr<AudioDevice> makeOutputDevice(std::string deviceName = {});

} // namespace kw::click
