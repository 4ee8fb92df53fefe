// The listener the WASAPI device follows the default output with, driven as
// Windows' device enumerator would drive it.
#include "audio/devices/wasapi_notifications.hpp"

#include <gtest/gtest.h>

namespace kw::audio {
namespace {

TEST(DefaultEndpointWatch, TellsOnlyOfANewDefaultOutputForTheConsole) {
    int changes = 0;
    auto* watch = new DefaultEndpointWatch([&] { ++changes; });
    EXPECT_EQ(watch->OnDefaultDeviceChanged(eRender, eConsole, L"{new}"), S_OK);
    EXPECT_EQ(changes, 1);
    // Other roles and directions, and the rest of what Windows tells, are
    // not the device's default output.
    watch->OnDefaultDeviceChanged(eRender, eCommunications, L"{new}");
    watch->OnDefaultDeviceChanged(eCapture, eConsole, L"{microphone}");
    watch->OnDeviceAdded(L"{headphones}");
    watch->OnDeviceStateChanged(L"{headphones}", DEVICE_STATE_ACTIVE);
    EXPECT_EQ(changes, 1);
    // No output left at all: also a change.
    watch->OnDefaultDeviceChanged(eRender, eConsole, nullptr);
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(watch->Release(), 0u);
}

TEST(DefaultEndpointWatch, IsTheNotificationClientCOMAsksFor) {
    auto* watch = new DefaultEndpointWatch([] {});
    void* asked = nullptr;
    ASSERT_EQ(watch->QueryInterface(__uuidof(IMMNotificationClient), &asked), S_OK);
    EXPECT_EQ(asked, static_cast<IMMNotificationClient*>(watch));
    EXPECT_EQ(watch->QueryInterface(__uuidof(IMMDeviceEnumerator), &asked), E_NOINTERFACE);
    EXPECT_EQ(asked, nullptr);
    EXPECT_EQ(watch->Release(), 1u); // the reference QueryInterface added
    EXPECT_EQ(watch->Release(), 0u);
}

} // namespace
} // namespace kw::audio
