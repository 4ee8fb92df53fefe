#include "audio/devices/wasapi_notifications.hpp"

#include <utility>

namespace kw::audio {

DefaultEndpointWatch::DefaultEndpointWatch(std::function<void()> changed)
    : changed_(std::move(changed)) {}

ULONG DefaultEndpointWatch::AddRef() {
    return ++references_;
}

ULONG DefaultEndpointWatch::Release() {
    const ULONG left = --references_;
    if (left == 0) {
        delete this;
    }
    return left;
}

HRESULT DefaultEndpointWatch::QueryInterface(REFIID id, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    if (id == __uuidof(IUnknown) || id == __uuidof(IMMNotificationClient)) {
        *object = static_cast<IMMNotificationClient*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

// Windows calls this for each role whose default changed, and with no id when
// no output is left; the device opens the console's default, and a lost one
// is opened again whatever comes next.
HRESULT DefaultEndpointWatch::OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR) {
    if (flow == eRender && role == eConsole && changed_) {
        changed_();
    }
    return S_OK;
}

} // namespace kw::audio
