// The sound device the audio output plays to: the ways to the speakers this
// build has, and the choice among them.
#pragma once

#include "audio/devices/audio_device.hpp"
#include "util/error.hpp"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kw::audio {

// A way to the speakers. Every one of them tells when a buffer is heard,
// except SDL's WASAPI backend, which the Windows client takes under Wine.
enum class Backend {
    automatic, // the first that answers, in the order of availableBackends()
    pipeWire,
    jack,
    pulseAudio,
    alsa,
    wasapi,
    none, // no sound: the clicks keep their timing in silence
};

// "pipewire", "jack", "pulseaudio", "alsa", "wasapi", "none"; "automatic".
std::string_view backendName(Backend backend);
// The backend a user names (one of backendNames()).
std::optional<Backend> backendNamed(std::string_view name);
// The names a user may give: this build's backends in the order the
// automatic choice tries them, then "none".
std::span<const std::string_view> backendNames();
// What this build can play through, in the order the automatic choice tries
// them: PipeWire, JACK, PulseAudio, ALSA on Linux; WASAPI on Windows.
std::vector<Backend> availableBackends();

// The output device called `deviceName` (as listOutputDevices() names it), or
// the backend's default device when the name is empty; nothing for
// Backend::none. The automatic choice goes, at every opening, straight to
// PipeWire where a PipeWire daemon with an audio sink answers, else to a
// JACK server, else to a PulseAudio server, else to ALSA, so a sound server that starts later is
// found at the next opening; a named device goes to the first of them that
// has it. A backend asked for by name is the only one tried. On Windows it is
// WASAPI, driven directly; under Wine, whose WASAPI has no playback position,
// the automatic choice is SDL's WASAPI backend.
std::unique_ptr<AudioDevice> makeOutputDevice(Backend backend = Backend::automatic,
                                              std::string deviceName = {});

// An output device as a user names it: its backend and its name there.
struct DeviceName {
    Backend backend;
    std::string name; // UTF-8
};

// The output devices of `backend`, or of every backend that answers, in the
// system's order. Empty when there is none, also when no sound system runs.
Result<std::vector<DeviceName>> listOutputDevices(Backend backend = Backend::automatic);

// The choice itself, at every opening: the first of `servers` that opens;
// past one that refuses (nothing of its kind runs, or no device of the name)
// to the next, and after the last to `fallback`. An error other than a
// refusal is the answer. A server that comes up while the fallback opens
// (whose default device may be that very server, through ALSA's plugin) is
// taken over it.
std::unique_ptr<AudioDevice> makeChoosingDevice(std::vector<std::unique_ptr<AudioDevice>> servers,
                                                std::unique_ptr<AudioDevice> fallback);

} // namespace kw::audio
