#include "click/output_device.hpp"

#include "click/sdl_device.hpp"

#include <utility>

#if defined(__linux__)
#include "click/pipewire_device.hpp"
#include "click/pulse_device.hpp"

#include <cstdlib>
#include <strings.h>
#elif defined(_WIN32)
#include "click/wasapi_device.hpp"

#include <cstdlib>
#include <string_view>
#endif

namespace kw::click {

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

class SystemDevice : public AudioDevice {
public:
    explicit SystemDevice(const std::string& name)
        : pulse_(makePulseDevice(name)), pipeWire_(makePipeWireDevice(name)),
          sdl_(makeSdlDevice(name, "alsa")) {}
    ~SystemDevice() override { close(); }

    // PipeWire first: where it plays the sound, its own time report is
    // exact, while its PulseAudio server's read position follows an adaptive
    // resampler. A server that answers but has no such device is the answer.
    Status open(int bufferFrames, Fill fill, void* context) override {
        close();
        for (AudioDevice* device : {pipeWireAllowed() ? pipeWire_.get() : nullptr,
                                    pulseAllowed() ? pulse_.get() : nullptr}) {
            if (device == nullptr) {
                continue;
            }
            Status opened = device->open(bufferFrames, fill, context);
            if (opened) {
                open_ = device;
                return opened;
            }
            if (!opened.error().is(ErrorKind::refused) || asked("pipewire")) {
                return opened;
            }
        }
        // Neither PipeWire nor a PulseAudio server answers (or the user
        // asked SDL for another driver). Unless told otherwise, SDL is kept to ALSA: left to
        // itself it would also take a sound server's native way, and keep
        // it after the PulseAudio server comes back (PipeWire's starts after
        // the daemon), which tells nothing of when a buffer is heard.
        Status opened = sdl_->open(bufferFrames, fill, context);
        if (opened) {
            open_ = sdl_.get();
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
    const std::unique_ptr<AudioDevice> pulse_;
    const std::unique_ptr<AudioDevice> pipeWire_;
    const std::unique_ptr<AudioDevice> sdl_;
    AudioDevice* open_ = nullptr;
};

} // namespace

std::unique_ptr<AudioDevice> makeOutputDevice(std::string deviceName) {
    return std::make_unique<SystemDevice>(deviceName);
}
#elif defined(_WIN32)
// WASAPI directly, whose audio clock tells when a buffer is heard, unless
// SDL_AUDIODRIVER names another of SDL's drivers. Under Wine, where there is
// no such clock, SDL's WASAPI backend unless "wasapi" is asked for.
std::unique_ptr<AudioDevice> makeOutputDevice(std::string deviceName) {
    const char* driver = std::getenv("SDL_AUDIODRIVER");
    const std::string_view asked = driver != nullptr ? driver : "";
    if ((asked.empty() && !underWine()) || asked == "wasapi") {
        return makeWasapiDevice(std::move(deviceName));
    }
    return makeSdlDevice(std::move(deviceName));
}
#else
std::unique_ptr<AudioDevice> makeOutputDevice(std::string deviceName) {
    return makeSdlDevice(std::move(deviceName));
}
#endif

} // namespace kw::click
