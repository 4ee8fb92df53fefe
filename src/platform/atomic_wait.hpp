// Blocking until an atomic word changes, and waking those who wait on it.
//
// std::atomic's own wait() is used where it rests on a futex (Linux). Without
// one, libstdc++ 12 checks the value and then waits on a condition variable
// that notify_all() signals without taking its mutex, so a change that falls
// between the check and the wait is never noticed and the waiter sleeps for
// good. Windows therefore waits with WaitOnAddress, the system's own futex.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

namespace kw::platform {

#ifdef _WIN32
// Blocks while the 4-byte word at `address` holds `old` (spurious returns
// allowed); wakes every thread blocked on `address`.
void waitOnAddress(const volatile void* address, std::uint32_t old) noexcept;
void wakeAllOnAddress(const volatile void* address) noexcept;
#endif

template <class T>
concept WaitableWord = std::is_integral_v<T> && sizeof(T) == 4 &&
                       sizeof(std::atomic<T>) == 4 && std::atomic<T>::is_always_lock_free;

// Returns once `word` no longer holds `old`.
template <WaitableWord T> void waitWhileEqual(const std::atomic<T>& word, T old) noexcept {
#ifdef _WIN32
    while (word.load() == old) {
        waitOnAddress(&word, static_cast<std::uint32_t>(old));
    }
#else
    word.wait(old);
#endif
}

// Wakes every thread in waitWhileEqual on `word`; call after changing it.
template <WaitableWord T> void wakeAll(std::atomic<T>& word) noexcept {
#ifdef _WIN32
    wakeAllOnAddress(&word);
#else
    word.notify_all();
#endif
}

} // namespace kw::platform
