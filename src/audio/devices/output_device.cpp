#include "audio/devices/output_device.hpp"

#if defined(__linux__)
#include "audio/devices/alsa_device.hpp"
#include "audio/devices/jack_device.hpp"
#include "audio/devices/pipewire_device.hpp"
#include "audio/devices/pulse_device.hpp"
#elif defined(_WIN32)
#include "audio/devices/sdl_device.hpp"
#include "audio/devices/wasapi_device.hpp"
#include "platform/process.hpp"
#endif

#include "audio/devices/stream_device.hpp"

#include <array>
#include <chrono>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kw::audio {

namespace {

// The time for one attempt out of `attempts` still to come before
// `deadline`: an equal share of what is left, so that a sound system that
// hangs leaves the others their turn.
Deadline shareOf(Deadline deadline, std::size_t attempts) {
    const auto now = std::chrono::steady_clock::now();
    if (deadline <= now || attempts <= 1) {
        return deadline;
    }
    return now + (deadline - now) / static_cast<long>(attempts);
}

// Nothing of its kind runs or answers: the next way is tried.
bool notThere(const Error& error) {
    return error.is(ErrorKind::refused) || error.is(ErrorKind::timedOut);
}

class ChoosingDevice : public AudioDevice {
public:
    ChoosingDevice(std::vector<std::unique_ptr<AudioDevice>> servers,
                   std::unique_ptr<AudioDevice> fallback)
        : servers_(std::move(servers)), fallback_(std::move(fallback)) {}
    ~ChoosingDevice() override { close(); }
    ChoosingDevice(const ChoosingDevice&) = delete;
    ChoosingDevice& operator=(const ChoosingDevice&) = delete;

    // Every server, then the fallback, each in its share of the time left
    // before `deadline`.
    Status open(int bufferFrames, Fill fill, void* context, Deadline deadline) override {
        close();
        // Every server at first; after them, those that refused.
        std::vector<AudioDevice*> toAsk;
        for (const auto& server : servers_) {
            toAsk.push_back(server.get());
        }
        std::optional<Status> answer = openServer(toAsk, bufferFrames, fill, context, deadline);
        if (answer) {
            return *answer;
        }
        Status opened = openFallback(bufferFrames, fill, context, deadline);
        if (!opened || toAsk.empty() || std::chrono::steady_clock::now() >= deadline) {
            return opened;
        }
        // The fallback's default device may be a sound server reached
        // another way, one that came up just after it refused us: then its
        // own way is taken, not kept from for as long as the fallback runs.
        // Only the servers that refused are asked again, in what is left of
        // the time; one that did not answer hangs. The fallback is closed
        // first: two devices must not fill at once.
        close();
        answer = openServer(toAsk, bufferFrames, fill, context, deadline);
        if (answer) {
            return *answer;
        }
        return openFallback(bufferFrames, fill, context, deadline);
    }

    bool lost() override { return open_ == nullptr || open_->lost(); }

    void close() override {
        if (open_ != nullptr) {
            open_->close();
            open_ = nullptr;
        }
    }

private:
    // The first of `servers` that opens, or the first error that is the
    // answer; nothing when none is there. Those that refused stay in
    // `servers`, the rest leave it.
    std::optional<Status> openServer(std::vector<AudioDevice*>& servers, int bufferFrames,
                                     Fill fill, void* context, Deadline deadline) {
        const std::vector<AudioDevice*> asked = std::exchange(servers, {});
        for (std::size_t i = 0; i < asked.size() && std::chrono::steady_clock::now() < deadline;
             ++i) {
            // Each server in its share of the time, the fallback counted.
            const Status opened = asked[i]->open(bufferFrames, fill, context,
                                                 shareOf(deadline, asked.size() - i + 1));
            if (opened) {
                open_ = asked[i];
                return opened;
            }
            if (!notThere(opened.error())) {
                return opened;
            }
            if (opened.error().is(ErrorKind::refused)) {
                servers.push_back(asked[i]);
            }
        }
        return std::nullopt;
    }

    Status openFallback(int bufferFrames, Fill fill, void* context, Deadline deadline) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return fail(ErrorKind::timedOut, "no sound: no sound system answered in time");
        }
        Status opened = fallback_->open(bufferFrames, fill, context, deadline);
        if (opened) {
            open_ = fallback_.get();
        }
        return opened;
    }

    const std::vector<std::unique_ptr<AudioDevice>> servers_;
    const std::unique_ptr<AudioDevice> fallback_;
    AudioDevice* open_ = nullptr;
};

} // namespace

std::unique_ptr<AudioDevice> makeChoosingDevice(std::vector<std::unique_ptr<AudioDevice>> servers,
                                                std::unique_ptr<AudioDevice> fallback) {
    return std::make_unique<ChoosingDevice>(std::move(servers), std::move(fallback));
}

namespace {

// A way to the speakers: its name, how to open a device of it by name (the
// default device for an empty name), and how to list its devices.
struct BackendEntry {
    Backend backend;
    std::string_view name;
    std::unique_ptr<AudioDevice> (*make)(std::string deviceName);
    Result<std::vector<std::string>> (*list)();
};

// Every way this build has, in the order the automatic choice tries them.
// PipeWire first: where it plays the sound, its own time report is exact,
// while its PulseAudio server's read position follows an adaptive resampler.
// JACK next: where a JACK server runs it holds the sound card, and a
// PulseAudio there is a bridge into it with a delay of its own (PipeWire's
// own JACK server is PipeWire, better reached natively, first).
// ALSA last, and only where no sound server answers: on a desktop its
// default device is a sound server's plugin, better reached its own way.
constexpr BackendEntry backends[] = {
#if defined(__linux__)
    {Backend::pipeWire, "pipewire", &makePipeWireDevice, &listPipeWireDevices},
    {Backend::jack, "jack", &makeJackDevice, &listJackDevices},
    {Backend::pulseAudio, "pulseaudio", &makePulseDevice, &listPulseDevices},
    {Backend::alsa, "alsa", &makeAlsaDevice, &listAlsaDevices},
#elif defined(_WIN32)
    {Backend::wasapi, "wasapi", &makeWasapiDevice, &listWasapiDevices},
#endif
};

constexpr std::string_view noneName = "none";

const BackendEntry* entryOf(Backend backend) {
    for (const BackendEntry& entry : backends) {
        if (entry.backend == backend) {
            return &entry;
        }
    }
    return nullptr;
}

// How a backend's devices are listed.
DeviceLister listerOf(const BackendEntry& entry) {
#if defined(_WIN32)
    // Under Wine the automatic choice plays through SDL's WASAPI backend.
    if (platform::underWine()) {
        return DeviceLister{entry.backend, &listSdlDevices};
    }
#endif
    return DeviceLister{entry.backend, entry.list};
}

} // namespace

std::string_view backendName(Backend backend) {
    if (backend == Backend::none) {
        return noneName;
    }
    if (const BackendEntry* entry = entryOf(backend)) {
        return entry->name;
    }
    return "automatic";
}

std::optional<Backend> backendNamed(std::string_view name) {
    if (name == noneName) {
        return Backend::none;
    }
    for (const BackendEntry& entry : backends) {
        if (entry.name == name) {
            return entry.backend;
        }
    }
    return std::nullopt;
}

std::span<const std::string_view> backendNames() {
    static const auto names = [] {
        std::array<std::string_view, std::size(backends) + 1> all{};
        for (std::size_t i = 0; i < std::size(backends); ++i) {
            all[i] = backends[i].name;
        }
        all.back() = noneName;
        return all;
    }();
    return names;
}

std::vector<Backend> availableBackends() {
    std::vector<Backend> available;
    for (const BackendEntry& entry : backends) {
        available.push_back(entry.backend);
    }
    return available;
}

Result<std::vector<DeviceName>> listDevicesOf(const std::vector<DeviceLister>& listers,
                                              Deadline deadline) {
    using Names = Result<std::vector<std::string>>;
    std::vector<std::shared_ptr<Answer<Names>>> answers;
    std::vector<DeviceName> all;
    try {
        for (const DeviceLister& lister : listers) {
            auto answer = askOnThread<Names>("a device list", lister.list);
            if (!answer && listers.size() == 1) {
                return std::unexpected(answer.error());
            }
            answers.push_back(answer ? *answer : nullptr);
        }
        for (std::size_t i = 0; i < listers.size(); ++i) {
            std::optional<Names> names;
            if (answers[i] != nullptr) {
                names = answers[i]->await(deadline);
            }
            if (!names) {
                continue; // a sound system that hangs is one that is not there
            }
            if (!*names) {
                if (listers.size() == 1) {
                    return std::unexpected(names->error());
                }
                continue; // one way that fails leaves the others' devices
            }
            for (std::string& device : **names) {
                all.push_back(DeviceName{listers[i].backend, std::move(device)});
            }
        }
    } catch (const std::bad_alloc&) {
        return fail("listing the audio devices: out of memory");
    }
    return all;
}

Result<std::vector<DeviceName>> listOutputDevices(Backend backend) {
    std::vector<DeviceLister> listers;
    try {
        for (const BackendEntry& entry : backends) {
            if (backend == Backend::automatic || entry.backend == backend) {
                listers.push_back(listerOf(entry));
            }
        }
    } catch (const std::bad_alloc&) {
        return fail("listing the audio devices: out of memory");
    }
    if (listers.empty()) {
        return std::vector<DeviceName>{};
    }
    return listDevicesOf(listers, std::chrono::steady_clock::now() + answerLimit);
}

// The automatic choice tries the backends in the table's order at every
// opening, the last one as the fallback. On Windows it is WASAPI, driven
// directly; under Wine, whose WASAPI has no audio clock that is the playback
// position, SDL's WASAPI backend (SDL's own choice, unless SDL_AUDIODRIVER
// names another), which has been found to ride out Wine's uneven periods
// better; "wasapi" asked for by name is WASAPI driven directly all the same.
std::unique_ptr<AudioDevice> makeOutputDevice(Backend backend, std::string deviceName) {
    if (backend == Backend::automatic) {
#if defined(_WIN32)
        if (platform::underWine()) {
            return makeSdlDevice(std::move(deviceName));
        }
#endif
        if (std::size(backends) == 0) {
            return nullptr;
        }
        std::vector<std::unique_ptr<AudioDevice>> servers;
        for (std::size_t i = 0; i + 1 < std::size(backends); ++i) {
            servers.push_back(backends[i].make(deviceName));
        }
        if (servers.empty()) {
            return backends[0].make(std::move(deviceName));
        }
        return makeChoosingDevice(std::move(servers),
                                  backends[std::size(backends) - 1].make(std::move(deviceName)));
    }
    const BackendEntry* entry = entryOf(backend);
    return entry != nullptr ? entry->make(std::move(deviceName)) : nullptr;
}

} // namespace kw::audio
