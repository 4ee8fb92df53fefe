// The sound device the audio output plays to, chosen by what the system runs.
#pragma once

#include "audio/devices/audio_device.hpp"

#include <memory>
#include <string>
#include <vector>

namespace kw::audio {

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

// Names of the audio output devices, in the system's order (UTF-8). Empty
// when there is none, also when no sound system runs at all.
Result<std::vector<std::string>> listOutputDevices();

// The choice itself, at every opening: the first of `servers` that opens;
// past one that refuses (nothing of its kind runs) to the next, and after the
// last to `fallback`. An error other than a refusal is the answer, as is any
// error when `onlyServers`. A server that comes up while the fallback opens
// (whose default device may be that very server, through ALSA's plugin) is
// taken over it.
std::unique_ptr<AudioDevice> makeChoosingDevice(std::vector<std::unique_ptr<AudioDevice>> servers,
                                                std::unique_ptr<AudioDevice> fallback,
                                                bool onlyServers);

} // namespace kw::audio
