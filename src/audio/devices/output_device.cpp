#include "audio/devices/output_device.hpp"

#include "audio/devices/sdl_device.hpp"

#include <optional>
#include <utility>
#include <vector>

#if defined(__linux__)
#include "audio/devices/pipewire_device.hpp"
#include "audio/devices/pulse_device.hpp"

#include <cstdlib>
#include <strings.h>
#elif defined(_WIN32)
#include "audio/devices/wasapi_device.hpp"
#include "platform/process.hpp"

#include <cstdlib>
#include <string_view>
#endif

namespace kw::audio {

namespace {

class ChoosingDevice : public AudioDevice {
public:
    ChoosingDevice(std::vector<std::unique_ptr<AudioDevice>> servers,
                   std::unique_ptr<AudioDevice> fallback, bool onlyServers)
        : servers_(std::move(servers)), fallback_(std::move(fallback)), onlyServers_(onlyServers) {}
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
            if (!opened.error().is(ErrorKind::refused) || onlyServers_) {
                return opened;
            }
        }
        return std::nullopt;
    }

    const std::vector<std::unique_ptr<AudioDevice>> servers_;
    const std::unique_ptr<AudioDevice> fallback_;
    const bool onlyServers_;
    AudioDevice* open_ = nullptr;
};

} // namespace

std::unique_ptr<AudioDevice> makeChoosingDevice(std::vector<std::unique_ptr<AudioDevice>> servers,
                                                std::unique_ptr<AudioDevice> fallback,
                                                bool onlyServers) {
    return std::make_unique<ChoosingDevice>(std::move(servers), std::move(fallback), onlyServers);
}

#if defined(__linux__)
namespace {

// SDL_AUDIODRIVER is the user's way to pick a sound system; its PulseAudio
// and PipeWire drivers are ours to replace, any other is SDL's.
bool asked(const char* driver) {
    const char* setting = std::getenv("SDL_AUDIODRIVER");
    return setting != nullptr && strcasecmp(setting, driver) == 0;
}

bool nothingAsked() {
    const char* setting = std::getenv("SDL_AUDIODRIVER");
    return setting == nullptr || *setting == '\0';
}

bool pulseAllowed() {
    return nothingAsked() || asked("pulseaudio") || asked("pulse");
}

bool pipeWireAllowed() {
    return nothingAsked() || asked("pipewire");
}

} // namespace

// PipeWire first: where it plays the sound, its own time report is exact,
// while its PulseAudio server's read position follows an adaptive resampler.
// Unless told otherwise, SDL is kept to ALSA: left to itself it would also
// take a sound server's native way, and keep it after the PulseAudio server
// comes back (PipeWire's starts after the daemon), which tells nothing of when
// a buffer is heard.
std::unique_ptr<AudioDevice> makeOutputDevice(std::string deviceName) {
    std::vector<std::unique_ptr<AudioDevice>> servers;
    if (pipeWireAllowed()) {
        servers.push_back(makePipeWireDevice(deviceName));
    }
    if (pulseAllowed()) {
        servers.push_back(makePulseDevice(deviceName));
    }
    return makeChoosingDevice(std::move(servers),
                              makeSdlDevice(deviceName, nothingAsked() ? "alsa" : ""),
                              asked("pipewire"));
}
#elif defined(_WIN32)
// WASAPI directly, whose audio clock tells when a buffer is heard, unless
// SDL_AUDIODRIVER names another of SDL's drivers. Under Wine, where there is
// no such clock, SDL's WASAPI backend unless "wasapi" is asked for.
std::unique_ptr<AudioDevice> makeOutputDevice(std::string deviceName) {
    const char* driver = std::getenv("SDL_AUDIODRIVER");
    const std::string_view asked = driver != nullptr ? driver : "";
    if ((asked.empty() && !platform::underWine()) || asked == "wasapi") {
        return makeWasapiDevice(std::move(deviceName));
    }
    return makeSdlDevice(std::move(deviceName));
}
#else
std::unique_ptr<AudioDevice> makeOutputDevice(std::string deviceName) {
    return makeSdlDevice(std::move(deviceName));
}
#endif

Result<std::vector<std::string>> listOutputDevices() {
    return listSdlDevices();
}

} // namespace kw::audio
