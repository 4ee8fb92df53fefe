#include "audio/devices/sdl_device.hpp"

#include "audio/devices/device_feed.hpp"
#include "audio/devices/stream_device.hpp"
#include "audio/format.hpp"

#include <SDL.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kw::audio {

namespace {

void discardSdlLog(void*, int, SDL_LogPriority, const char*) {}

// SDL's subsystem count and device list are not guarded by SDL itself; an
// opening or a close on a stream's thread and a listing may meet here.
std::mutex sdlAudioMutex;

// Starts SDL's audio afresh. An error, with SDL's audio stopped again, when
// there is no real sound system, only SDL's stand-ins that play nowhere.
Status startSdlAudio() {
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        return fail(std::string("no sound: ") + SDL_GetError());
    }
    const char* driver = SDL_GetCurrentAudioDriver();
    if (driver == nullptr || std::string_view(driver) == "dummy" ||
        std::string_view(driver) == "disk") {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return fail("no sound device");
    }
    return {};
}

void stopSdlAudio() {
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    // SDL keeps its error text in thread-local storage that it frees only
    // for threads it started itself; the threads that open and close devices
    // are ours, so their storage would be lost when they end.
    SDL_TLSCleanup();
}

void prepareSdl() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Ctrl+C and termination keep their usual effect.
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        SDL_LogSetOutputFunction(&discardSdlLog, nullptr);
    });
}

// One opening of an SDL device, on a thread of its own (StreamDevice), which
// starts SDL's audio, opens the device and later closes both; in between
// SDL's own audio thread asks for the sound.
class SdlStream {
public:
    SdlStream(std::string name, int pieceFrames, AudioDevice::Fill fill, void* context)
        : name_(std::move(name)) {
        feed_.start(pieceFrames, fill, context);
    }
    SdlStream(const SdlStream&) = delete;
    SdlStream& operator=(const SdlStream&) = delete;

    Status prepare() {
        prepareSdl();
        return {};
    }

    Status openHere() {
        std::lock_guard lock(sdlAudioMutex);
        // Every opening starts SDL's audio afresh: a driver chosen while no
        // sound server ran (or a connection to one that went away) is not
        // picked again by merely reopening the device, and a named device
        // that came back is only in a fresh device list.
        if (Status started = startSdlAudio(); !started) {
            SDL_TLSCleanup();
            return started;
        }
        started_ = true;
        SDL_AudioSpec wanted{};
        wanted.freq = outputRate;
        wanted.format = AUDIO_S16LSB;
        wanted.channels = static_cast<Uint8>(outputChannels);
        wanted.samples = static_cast<Uint16>(feed_.pieceFrames());
        wanted.callback = &SdlStream::callback;
        wanted.userdata = this;
        SDL_AudioSpec obtained{};
        // No allowed changes: SDL converts if the device differs, so the
        // callback always gets our format.
        const SDL_AudioDeviceID device =
            SDL_OpenAudioDevice(name_.empty() ? nullptr : name_.c_str(), 0, &wanted, &obtained, 0);
        if (device == 0) {
            return fail(std::string("no sound device: ") + SDL_GetError());
        }
        device_.store(device);
        // Started once and kept running: an idle sound server may hold the
        // first buffers of a freshly started stream back for a long time.
        SDL_PauseAudioDevice(device, 0);
        return {};
    }

    // SDL's thread plays; this one only waits to close the device.
    void playHere() {
        std::unique_lock lock(mutex_);
        stopped_.wait(lock, [this] { return stopping_; });
    }

    void closeHere() {
        std::lock_guard lock(sdlAudioMutex);
        if (const SDL_AudioDeviceID device = device_.exchange(0); device != 0) {
            SDL_CloseAudioDevice(device);
        }
        if (started_) {
            stopSdlAudio();
            started_ = false;
        }
    }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        stopped_.notify_all();
    }

    // SDL stops a device that went away.
    bool lost() const {
        const SDL_AudioDeviceID device = device_.load();
        return device == 0 || SDL_GetAudioDeviceStatus(device) == SDL_AUDIO_STOPPED;
    }

private:
    static void SDLCALL callback(void* userdata, Uint8* stream, int length) {
        auto* self = static_cast<SdlStream*>(userdata);
        // SDL 2 tells nothing of where playback is.
        self->feed_.fillPiece(std::span(reinterpret_cast<std::int16_t*>(stream),
                                        static_cast<std::size_t>(length) / sizeof(std::int16_t)),
                              std::nullopt);
    }

    const std::string name_;
    DeviceFeed feed_;
    std::atomic<SDL_AudioDeviceID> device_{0};
    bool started_ = false; // the stream's thread's own
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stopping_ = false;
};

} // namespace

std::unique_ptr<AudioDevice> makeSdlDevice(std::string deviceName) {
    return std::make_unique<StreamDevice<SdlStream>>(std::move(deviceName), "the SDL audio thread",
                                                     "no sound: SDL's audio did not answer");
}

Result<std::vector<std::string>> listSdlDevices() {
    prepareSdl();
    std::lock_guard lock(sdlAudioMutex);
    if (!startSdlAudio()) {
        SDL_TLSCleanup();
        return std::vector<std::string>{}; // no sound system: no devices
    }
    Result<std::vector<std::string>> names;
    try {
        // Negative when the driver cannot tell; then there is no list to show.
        const int count = SDL_GetNumAudioDevices(0);
        for (int i = 0; i < count; ++i) {
            if (const char* name = SDL_GetAudioDeviceName(i, 0)) {
                names->emplace_back(name);
            }
        }
    } catch (const std::bad_alloc&) {
        names = fail("listing the audio devices: out of memory");
    }
    stopSdlAudio();
    return names;
}

} // namespace kw::audio
