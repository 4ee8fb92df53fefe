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

// SDL_AUDIODRIVER is the user's way to pick a sound system (ALSA, PipeWire's
// own protocol); only its PulseAudio driver is ours to replace.
bool pulseAllowed() {
    const char* driver = std::getenv("SDL_AUDIODRIVER");
    return driver == nullptr || *driver == '\0' || strcasecmp(driver, "pulseaudio") == 0 ||
           strcasecmp(driver, "pulse") == 0;
}

// PipeWire's own protocol is ours too: when asked for by name, or when no
// PulseAudio server answers but a PipeWire daemon does.
bool pipeWireAsked() {
    const char* driver = std::getenv("SDL_AUDIODRIVER");
    return driver != nullptr && strcasecmp(driver, "pipewire") == 0;
}

class SystemDevice : public AudioDevice {
public:
    explicit SystemDevice(const std::string& name)
        : pulse_(makePulseDevice(name)), pipeWire_(makePipeWireDevice(name)),
          sdl_(makeSdlDevice(name, "alsa")) {}
    ~SystemDevice() override { close(); }

    Status open(int bufferFrames, Fill fill, void* context) override {
        close();
        if (pulseAllowed()) {
            Status opened = pulse_->open(bufferFrames, fill, context);
            if (opened) {
                open_ = pulse_.get();
                return opened;
            }
            // A server that answers but has no such device is the answer.
            if (!opened.error().is(ErrorKind::refused)) {
                return opened;
            }
        }
        if (pulseAllowed() || pipeWireAsked()) {
            Status opened = pipeWire_->open(bufferFrames, fill, context);
            if (opened || pipeWireAsked()) {
                open_ = opened ? pipeWire_.get() : nullptr;
                return opened;
            }
        }
        // No PulseAudio server answers (or the user asked SDL for another
        // driver). Unless told otherwise, SDL is kept to ALSA: left to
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
// SDL_AUDIODRIVER names another of SDL's drivers.
std::unique_ptr<AudioDevice> makeOutputDevice(std::string deviceName) {
    const char* driver = std::getenv("SDL_AUDIODRIVER");
    const std::string_view asked = driver != nullptr ? driver : "";
    if (asked.empty() || asked == "wasapi") {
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
