#include "audio/devices/wasapi_device.hpp"

#include "audio/devices/device_feed.hpp"
#include "audio/devices/stream_device.hpp"
#include "audio/devices/thread_priority.hpp"
#include "audio/devices/wasapi_notifications.hpp"
#include "audio/format.hpp"
#include "platform/process.hpp"
#include "platform/thread.hpp"
#include "platform/windows/system_text_windows.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <audioclient.h>
#include <mmdeviceapi.h>
// The property key's definition lives in this file: no import library has it.
#include <functiondiscoverykeys_devpkey.h>
#include <initguid.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace kw::audio {

namespace {

constexpr auto frameBytes = static_cast<std::uint32_t>(bytesPerFrame);

// PKEY_Device_FriendlyName, which no mingw-w64 import library defines.
const PROPERTYKEY friendlyNameKey = {
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};

// Holds a COM interface and releases it.
template <typename T> class Com {
public:
    Com() = default;
    ~Com() { reset(); }
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;
    T** out() {
        reset();
        return &p_;
    }
    T* operator->() const { return p_; }
    T* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    void reset() {
        if (p_ != nullptr) {
            p_->Release();
            p_ = nullptr;
        }
    }

private:
    T* p_ = nullptr;
};

std::string utf8(const wchar_t* text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) {
        return {};
    }
    std::string result(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), size, nullptr, nullptr);
    result.resize(static_cast<std::size_t>(size - 1));
    return result;
}

std::unexpected<Error> failed(const char* what, HRESULT result) {
    return failSystem(static_cast<int>(result),
                      std::string("no sound device: ") + what + ": " +
                          platform::windows::systemText(static_cast<unsigned long>(result)));
}

std::int64_t qpcNow100ns() {
    LARGE_INTEGER counter;
    LARGE_INTEGER frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    // In two parts, so a counter of a long-running machine does not overflow.
    const std::int64_t seconds = counter.QuadPart / frequency.QuadPart;
    const std::int64_t rest = counter.QuadPart % frequency.QuadPart;
    return seconds * 10'000'000 + rest * 10'000'000 / frequency.QuadPart;
}

// The name Windows shows for an endpoint (as SDL does too), UTF-8; empty when
// it has none.
std::string friendlyName(IMMDevice* device) {
    Com<IPropertyStore> properties;
    if (FAILED(device->OpenPropertyStore(STGM_READ, properties.out()))) {
        return {};
    }
    PROPVARIANT value;
    PropVariantInit(&value);
    std::string name;
    if (SUCCEEDED(properties->GetValue(friendlyNameKey, &value)) && value.vt == VT_LPWSTR) {
        name = utf8(value.pwszVal);
    }
    PropVariantClear(&value);
    return name;
}

// The render endpoint whose friendly name (the name SDL shows too) is
// `name`, or the default one; false when there is no such endpoint.
Result<bool> findEndpoint(IMMDeviceEnumerator* enumerator, const std::string& name,
                          Com<IMMDevice>& device) {
    if (name.empty()) {
        const HRESULT result = enumerator->GetDefaultAudioEndpoint(eRender, eConsole, device.out());
        if (FAILED(result)) {
            return failed("no default output", result);
        }
        return true;
    }
    bool found = false;
    Com<IMMDeviceCollection> all;
    HRESULT result = enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, all.out());
    if (FAILED(result)) {
        return failed("listing the outputs", result);
    }
    UINT count = 0;
    all->GetCount(&count);
    for (UINT i = 0; i < count && !found; ++i) {
        Com<IMMDevice> candidate;
        if (FAILED(all->Item(i, candidate.out()))) {
            continue;
        }
        if (friendlyName(candidate.get()) == name) {
            candidate->AddRef();
            *device.out() = candidate.get();
            found = true;
        }
    }
    return found;
}

// Shared-mode WASAPI, event-driven, one opening of an endpoint rendered on a
// thread of its own, which owns it from the opening to the close. Each time
// the endpoint wants sound, what it has room for is filled in pieces of at
// most one of our buffers, each told when it will be heard: the audio clock's
// position says which frame is heard at which moment, and the frames written
// since follow it without a gap. Opened on the default endpoint, it follows
// the default: when another endpoint becomes it, the stream counts as lost,
// and the output opens the new default.
class WasapiStream {
public:
    WasapiStream(std::string name, int pieceFrames, AudioDevice::Fill fill, void* context)
        : name_(std::move(name)) {
        feed_.start(pieceFrames, fill, context);
    }
    ~WasapiStream() {
        if (stop_ != nullptr) {
            CloseHandle(stop_);
        }
    }
    WasapiStream(const WasapiStream&) = delete;
    WasapiStream& operator=(const WasapiStream&) = delete;

    Status prepare() {
        stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (stop_ == nullptr) {
            return fail("no sound device: cannot make an event");
        }
        return {};
    }

    // From any thread: the stream's thread ends soon after.
    void stop() { SetEvent(stop_); }
    bool lost() const { return feed_.lost(); }

    // On the stream's thread, before it renders.
    Status openHere() {
        // Here, before any sound: it may wait on the system.
        raiseAudioThreadPriority();
        const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        comStarted_ = SUCCEEDED(com);
        if (!comStarted_) {
            return failed("starting COM", com);
        }
        HRESULT result = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                          __uuidof(IMMDeviceEnumerator),
                                          reinterpret_cast<void**>(enumerator_.out()));
        if (FAILED(result)) {
            return failed("no device enumerator", result);
        }
        if (name_.empty()) {
            // A chosen device stays chosen; the default is followed.
            watch_ = new (std::nothrow) DefaultEndpointWatch([this] { feed_.markLost(); });
            if (watch_ != nullptr &&
                FAILED(enumerator_->RegisterEndpointNotificationCallback(watch_))) {
                watch_->Release();
                watch_ = nullptr;
            }
        }
        const Result<bool> found = findEndpoint(enumerator_.get(), name_, endpoint_);
        if (!found) {
            return std::unexpected(found.error());
        }
        if (!*found) {
            return noDeviceCalled(name_);
        }
        result = endpoint_->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                     reinterpret_cast<void**>(client_.out()));
        if (FAILED(result)) {
            return failed("activating the output", result);
        }
        WAVEFORMATEX format{};
        format.wFormatTag = WAVE_FORMAT_PCM;
        format.nChannels = outputChannels;
        format.nSamplesPerSec = outputRate;
        format.wBitsPerSample = 16;
        format.nBlockAlign = static_cast<WORD>(frameBytes);
        format.nAvgBytesPerSec = outputRate * frameBytes;
        // Two of our buffers: room to fill one while the other plays.
        const REFERENCE_TIME duration =
            static_cast<REFERENCE_TIME>(2 * feed_.pieceFrames()) * 10'000'000 / outputRate;
        result = client_->Initialize(AUDCLNT_SHAREMODE_SHARED,
                                     AUDCLNT_STREAMFLAGS_EVENTCALLBACK |
                                         AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                                         AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY,
                                     duration, 0, &format, nullptr);
        if (FAILED(result)) {
            return failed("opening the output", result);
        }
        if (FAILED(result = client_->GetBufferSize(&endpointFrames_)) ||
            FAILED(result = client_->GetService(__uuidof(IAudioRenderClient),
                                                reinterpret_cast<void**>(render_.out()))) ||
            FAILED(result = client_->GetService(__uuidof(IAudioClock),
                                                reinterpret_cast<void**>(clock_.out()))) ||
            FAILED(result = clock_->GetFrequency(&clockFrequency_))) {
            return failed("preparing the output", result);
        }
        ready_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (ready_ == nullptr || FAILED(result = client_->SetEventHandle(ready_))) {
            return failed("preparing the output's event", result);
        }
        written_ = 0;
        // Silence first, so the stream starts with something to play.
        if (!writeAvailable(false)) {
            return fail("no sound device: the output went away");
        }
        if (FAILED(result = client_->Start())) {
            return failed("starting the output", result);
        }
        return {};
    }

    void closeHere() {
        if (watch_ != nullptr) {
            enumerator_->UnregisterEndpointNotificationCallback(watch_);
            watch_->Release();
            watch_ = nullptr;
        }
        enumerator_.reset();
        if (client_) {
            client_->Stop();
        }
        clock_.reset();
        render_.reset();
        client_.reset();
        endpoint_.reset();
        if (ready_ != nullptr) {
            CloseHandle(ready_);
            ready_ = nullptr;
        }
        if (comStarted_) {
            CoUninitialize();
            comStarted_ = false;
        }
    }

    void playHere() {
        const HANDLE waits[2] = {stop_, ready_};
        while (true) {
            // The endpoint signals once per period; the stop event ends it.
            const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, 2000);
            if (woke == WAIT_OBJECT_0) {
                return;
            }
            if (woke == WAIT_TIMEOUT) {
                continue; // a stalled endpoint: the output's supervisor decides
            }
            if (woke != WAIT_OBJECT_0 + 1 || !writeAvailable(true)) {
                feed_.markLost();
                return;
            }
            if (feed_.lost()) {
                return; // another endpoint became the default
            }
        }
    }

    // Fills what the endpoint has room for; false when it is gone.
    bool writeAvailable(bool withSound) {
        UINT32 padding = 0;
        HRESULT result = client_->GetCurrentPadding(&padding);
        if (FAILED(result)) {
            return false;
        }
        const UINT32 frames = endpointFrames_ - padding;
        if (frames == 0) {
            return true;
        }
        BYTE* data = nullptr;
        if (FAILED(result = render_->GetBuffer(frames, &data))) {
            return false;
        }
        auto* samples = reinterpret_cast<std::int16_t*>(data);
        if (!withSound) {
            std::memset(data, 0, std::size_t{frames} * frameBytes);
        } else {
            feed_.fillInPieces(std::span(samples, std::size_t{frames} * outputChannels), heardAt());
        }
        if (FAILED(result = render_->ReleaseBuffer(frames, 0))) {
            return false;
        }
        written_ += frames;
        return true;
    }

    // When the next frame written is heard: the clock names the frame heard
    // at a moment of the performance counter, and everything written after it
    // plays in order at the output rate. The counter's moment becomes the
    // steady clock's here, where the report is fresh.
    HeardAt heardAt() {
        UINT64 position = 0;
        UINT64 at = 0; // performance counter, 100 ns units
        // Wine's audio clock is not the playback position: against its own
        // performance-counter stamps it wanders in a sawtooth of tens of
        // milliseconds while what its sound server plays runs straight.
        // There the buffers are timed by the moments they are asked for.
        if (platform::underWine() || clockFrequency_ == 0 ||
            FAILED(clock_->GetPosition(&position, &at)) || at == 0) {
            return std::nullopt;
        }
        const auto heardFrames = static_cast<std::int64_t>(static_cast<long double>(position) *
                                                           outputRate / clockFrequency_);
        const std::int64_t ahead = static_cast<std::int64_t>(written_) - heardFrames;
        const std::int64_t nextHeardAt =
            static_cast<std::int64_t>(at) + ahead * 10'000'000 / outputRate;
        return std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                   std::chrono::nanoseconds((nextHeardAt - qpcNow100ns()) * 100));
    }

    const std::string name_;
    DeviceFeed feed_;
    HANDLE stop_ = nullptr;

    // The rendering thread's own.
    bool comStarted_ = false;
    Com<IMMDeviceEnumerator> enumerator_;
    DefaultEndpointWatch* watch_ = nullptr;
    Com<IMMDevice> endpoint_;
    Com<IAudioClient> client_;
    Com<IAudioRenderClient> render_;
    Com<IAudioClock> clock_;
    HANDLE ready_ = nullptr;
    UINT32 endpointFrames_ = 0;
    UINT64 clockFrequency_ = 0;
    std::uint64_t written_ = 0;
};

} // namespace

std::unique_ptr<AudioDevice> makeWasapiDevice(std::string deviceName) {
    return std::make_unique<StreamDevice<WasapiStream>>(std::move(deviceName), "the WASAPI thread",
                                                        "no sound: the output did not answer");
}

// Windows' audio service answers at once, or hangs: the caller asks on a
// thread it need not wait for.
Result<std::vector<std::string>> listWasapiDevices() {
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const bool comStarted = SUCCEEDED(com);
    std::vector<std::string> names;
    Status listed;
    {
        Com<IMMDeviceEnumerator> enumerator;
        Com<IMMDeviceCollection> all;
        HRESULT result = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                          __uuidof(IMMDeviceEnumerator),
                                          reinterpret_cast<void**>(enumerator.out()));
        if (SUCCEEDED(result)) {
            result = enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, all.out());
        }
        if (SUCCEEDED(result)) {
            UINT count = 0;
            all->GetCount(&count);
            try {
                for (UINT i = 0; i < count; ++i) {
                    Com<IMMDevice> device;
                    if (SUCCEEDED(all->Item(i, device.out()))) {
                        if (std::string name = friendlyName(device.get()); !name.empty()) {
                            names.push_back(std::move(name));
                        }
                    }
                }
            } catch (const std::bad_alloc&) {
                listed = fail("listing the sound devices: out of memory");
            }
        }
    }
    if (comStarted) {
        CoUninitialize();
    }
    if (!listed) {
        return std::unexpected(listed.error());
    }
    return names;
}

} // namespace kw::audio
