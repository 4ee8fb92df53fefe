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

#include <array>
#include <iterator>
#include <new>
#include <optional>
#include <utility>
#include <vector>

namespace kw::audio {

namespace {

class ChoosingDevice : public AudioDevice {
public:
    ChoosingDevice(std::vector<std::unique_ptr<AudioDevice>> servers,
                   std::unique_ptr<AudioDevice> fallback)
        : servers_(std::move(servers)), fallback_(std::move(fallback)) {}
    ~ChoosingDevice() override { close(); }
    ChoosingDevice(const ChoosingDevice&) = delete;
    ChoosingDevice& operator=(const ChoosingDevice&) = delete;

    Status open(int bufferFrames, Fill fill, void* context) override {
        close();
        std::optional<Status> answer = openServer(bufferFrames, fill, context);
        if (answer) {
            return *answer;
        }
        Status opened = fallback_->open(bufferFrames, fill, context);
        if (!opened || servers_.empty()) {
            if (opened) {
                open_ = fallback_.get();
            }
            return opened;
        }
        // The fallback's default device may be a sound server reached
        // another way, one that came up just after it refused us: then its
        // own way is taken, not kept from for as long as the fallback runs.
        // The fallback is closed first: two devices must not fill at once.
        fallback_->close();
        answer = openServer(bufferFrames, fill, context);
        if (answer) {
            return *answer;
        }
        opened = fallback_->open(bufferFrames, fill, context);
        if (opened) {
            open_ = fallback_.get();
        }
        return opened;
    }

    bool lost() override { return open_ == nullptr || open_->lost(); }

    void close() override {
        if (open_ != nullptr) {
            open_->close();
            open_ = nullptr;
        }
    }

private:
    // The first server that opens, or the first error that is the answer;
    // nothing when every server refused.
    std::optional<Status> openServer(int bufferFrames, Fill fill, void* context) {
        for (const auto& device : servers_) {
            Status opened = device->open(bufferFrames, fill, context);
            if (opened) {
                open_ = device.get();
                return opened;
            }
            if (!opened.error().is(ErrorKind::refused)) {
                return opened;
            }
        }
        return std::nullopt;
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

// One backend's devices, named with it.
Result<std::vector<DeviceName>> listOne(const BackendEntry& entry) {
#if defined(_WIN32)
    // Under Wine the automatic choice plays through SDL's WASAPI backend.
    auto names = platform::underWine() ? listSdlDevices() : entry.list();
#else
    auto names = entry.list();
#endif
    if (!names) {
        return std::unexpected(names.error());
    }
    std::vector<DeviceName> devices;
    try {
        for (std::string& name : *names) {
            devices.push_back(DeviceName{entry.backend, std::move(name)});
        }
    } catch (const std::bad_alloc&) {
        return fail("listing the audio devices: out of memory");
    }
    return devices;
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

Result<std::vector<DeviceName>> listOutputDevices(Backend backend) {
    if (backend != Backend::automatic) {
        const BackendEntry* entry = entryOf(backend);
        return entry != nullptr ? listOne(*entry) : std::vector<DeviceName>{};
    }
    // Every backend that answers; one that does not simply has no devices.
    std::vector<DeviceName> all;
    try {
        for (const BackendEntry& entry : backends) {
            if (auto devices = listOne(entry)) {
                all.insert(all.end(), devices->begin(), devices->end());
            }
        }
    } catch (const std::bad_alloc&) {
        return fail("listing the audio devices: out of memory");
    }
    return all;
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
