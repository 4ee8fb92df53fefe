// The sound device the audio output plays to: the ways to the speakers this
// build has, and the choice among them.
#pragma once

#include "audio/devices/audio_device.hpp"
#include "util/error.hpp"

#include <functional>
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

// The output devices of `backend`, or of every backend that answers, each in
// its system's order; ready within answerLimit. Empty when there is none,
// also when no sound system runs or answers in time.
Result<std::vector<DeviceName>> listOutputDevices(Backend backend = Backend::automatic);

// A backend's way to list its devices, which may wait on a sound system that
// hangs.
struct DeviceLister {
    Backend backend;
    std::function<Result<std::vector<std::string>>()> list;
};

// The listing itself: every lister asked at once, each on a thread of its
// own, and the devices of those that answer by `deadline`, in the listers'
// order. One that does not answer in time has no devices, and its thread is
// left to end alone; one that fails has none either, unless it is the only
// one: then its failure is the answer.
Result<std::vector<DeviceName>> listDevicesOf(const std::vector<DeviceLister>& listers,
                                              Deadline deadline);

// The choice itself, at every opening: the first of `servers` that opens;
// past one that refuses (nothing of its kind runs, or no device of the name)
// or does not answer in time to the next, and after the last to `fallback`.
// An error other than these is the answer. The whole choice answers by the
// opening's deadline: each attempt has an equal share of the time left,
// counting those still to come, so a server that hangs cannot keep the
// others from their turn. A server that comes up while the fallback opens
// (whose default device may be that very server, through ALSA's plugin) is
// taken over it, in what is left of the time: of the servers, those that
// refused are asked once more, not those that did not answer.
std::unique_ptr<AudioDevice> makeChoosingDevice(std::vector<std::unique_ptr<AudioDevice>> servers,
                                                std::unique_ptr<AudioDevice> fallback);

} // namespace kw::audio
