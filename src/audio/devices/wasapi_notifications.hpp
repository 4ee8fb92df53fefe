// Windows tells an application through its device enumerator when the
// default output changes; this is the listener the WASAPI device registers,
// a seam of its own so that a test can drive it as Windows would.
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <mmdeviceapi.h>

#include <atomic>
#include <functional>

namespace kw::audio {

// Calls `changed` when another render endpoint becomes the default for the
// console role (the one the WASAPI device opens), on a thread of Windows'.
// A COM object: made with new, released by Release().
class DefaultEndpointWatch final : public IMMNotificationClient {
public:
    explicit DefaultEndpointWatch(std::function<void()> changed);

    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** object) override;

    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role,
                                                     LPCWSTR deviceId) override;
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override {
        return S_OK;
    }

private:
    ~DefaultEndpointWatch() = default;

    std::atomic<ULONG> references_{1};
    const std::function<void()> changed_;
};

} // namespace kw::audio
