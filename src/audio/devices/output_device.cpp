#include "audio/devices/output_device.hpp"

#if defined(__linux__)
#include "audio/devices/alsa_device.hpp"
#include "audio/devices/pipewire_device.hpp"
#include "audio/devices/pulse_device.hpp"
#elif defined(_WIN32)
#include "audio/devices/sdl_device.hpp"
#include "audio/devices/wasapi_device.hpp"
#include "platform/process.hpp"
#endif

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

std::string_view backendName(Backend backend) {
    switch (backend) {
    case Backend::automatic:
        return "automatic";
    case Backend::pipeWire:
        return "pipewire";
    case Backend::pulseAudio:
        return "pulseaudio";
    case Backend::alsa:
        return "alsa";
    case Backend::wasapi:
        return "wasapi";
    case Backend::none:
        return "none";
    }
    return "automatic";
}

std::optional<Backend> backendNamed(std::string_view name) {
    for (Backend backend :
         {Backend::pipeWire, Backend::pulseAudio, Backend::alsa, Backend::wasapi, Backend::none}) {
        if (backendName(backend) == name) {
            return backend;
        }
    }
    return std::nullopt;
}

namespace {

// One backend's devices, named with it.
Result<std::vector<DeviceName>> listed(Backend backend,
                                       Result<std::vector<std::string>> (*list)()) {
    auto names = list();
    if (!names) {
        return std::unexpected(names.error());
    }
    std::vector<DeviceName> devices;
    try {
        for (std::string& name : *names) {
            devices.push_back(DeviceName{backend, std::move(name)});
        }
    } catch (const std::bad_alloc&) {
        return fail("listing the audio devices: out of memory");
    }
    return devices;
}

Result<std::vector<DeviceName>> listOne(Backend backend);

} // namespace

Result<std::vector<DeviceName>> listOutputDevices(Backend backend) {
    if (backend != Backend::automatic) {
        return listOne(backend);
    }
    // Every backend that answers; one that does not simply has no devices.
    std::vector<DeviceName> all;
    try {
        for (Backend each : availableBackends()) {
            if (auto devices = listOne(each)) {
                all.insert(all.end(), devices->begin(), devices->end());
            }
        }
    } catch (const std::bad_alloc&) {
        return fail("listing the audio devices: out of memory");
    }
    return all;
}

#if defined(__linux__)
std::span<const Backend> availableBackends() {
    static constexpr Backend backends[] = {Backend::pipeWire, Backend::pulseAudio, Backend::alsa};
    return backends;
}

namespace {

Result<std::vector<DeviceName>> listOne(Backend backend) {
    switch (backend) {
    case Backend::pipeWire:
        return listed(backend, &listPipeWireDevices);
    case Backend::pulseAudio:
        return listed(backend, &listPulseDevices);
    case Backend::alsa:
        return listed(backend, &listAlsaDevices);
    default:
        return std::vector<DeviceName>{};
    }
}

} // namespace

// PipeWire first: where it plays the sound, its own time report is exact,
// while its PulseAudio server's read position follows an adaptive resampler.
// ALSA last: on a desktop its default device is a sound server's plugin,
// which is better reached the server's own way.
std::unique_ptr<AudioDevice> makeOutputDevice(Backend backend, std::string deviceName) {
    switch (backend) {
    case Backend::automatic: {
        std::vector<std::unique_ptr<AudioDevice>> servers;
        servers.push_back(makePipeWireDevice(deviceName));
        servers.push_back(makePulseDevice(deviceName));
        return makeChoosingDevice(std::move(servers), makeAlsaDevice(deviceName));
    }
    case Backend::pipeWire:
        return makePipeWireDevice(std::move(deviceName));
    case Backend::pulseAudio:
        return makePulseDevice(std::move(deviceName));
    case Backend::alsa:
        return makeAlsaDevice(std::move(deviceName));
    case Backend::wasapi:
    case Backend::none:
        break;
    }
    return nullptr;
}
#elif defined(_WIN32)
std::span<const Backend> availableBackends() {
    static constexpr Backend backends[] = {Backend::wasapi};
    return backends;
}

namespace {

Result<std::vector<DeviceName>> listOne(Backend backend) {
    if (backend != Backend::wasapi) {
        return std::vector<DeviceName>{};
    }
    return listed(backend, platform::underWine() ? &listSdlDevices : &listWasapiDevices);
}

} // namespace

// WASAPI directly, whose audio clock tells when a buffer is heard. Under
// Wine, whose WASAPI has no such clock, SDL's own choice (its WASAPI backend,
// unless SDL_AUDIODRIVER names another) unless "wasapi" is asked for by name:
// SDL's backend has been found to ride out Wine's uneven periods better.
std::unique_ptr<AudioDevice> makeOutputDevice(Backend backend, std::string deviceName) {
    switch (backend) {
    case Backend::automatic:
        if (platform::underWine()) {
            return makeSdlDevice(std::move(deviceName));
        }
        return makeWasapiDevice(std::move(deviceName));
    case Backend::wasapi:
        return makeWasapiDevice(std::move(deviceName));
    default:
        return nullptr;
    }
}
#else
std::span<const Backend> availableBackends() {
    return {};
}

namespace {

Result<std::vector<DeviceName>> listOne(Backend) {
    return std::vector<DeviceName>{};
}

} // namespace

std::unique_ptr<AudioDevice> makeOutputDevice(Backend, std::string) {
    return nullptr;
}
#endif

} // namespace kw::audio
