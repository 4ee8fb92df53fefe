#include "platform/atomic_wait.hpp"

#include <windows.h>

namespace kw::platform {

void waitOnAddress(const volatile void* address, std::uint32_t old) noexcept {
    // The word is compared with `old` inside the call, under the system's
    // own lock, so a wake that comes after the caller's check is not lost.
    (void)::WaitOnAddress(const_cast<volatile void*>(address), &old, sizeof old, INFINITE);
}

void wakeAllOnAddress(const volatile void* address) noexcept {
    ::WakeByAddressAll(const_cast<void*>(address));
}

} // namespace kw::platform
