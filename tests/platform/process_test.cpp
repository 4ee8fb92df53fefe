// The reader of a process's peak memory, which the drills and the benchmark
// trust for their figures.
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <memory>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace kw::platform {
namespace {

std::int64_t ownId() {
#ifdef _WIN32
    return static_cast<std::int64_t>(::GetCurrentProcessId());
#else
    return static_cast<std::int64_t>(::getpid());
#endif
}

TEST(PeakMemory, GrowsByWhatTheProcessTouches) {
    auto before = peakMemoryKiB(ownId());
    ASSERT_TRUE(before.has_value()) << before.error().message;
    EXPECT_GT(*before, 0);
    constexpr std::size_t size = 64 << 20;
    auto block = std::make_unique<char[]>(size);
    // Through a volatile pointer, so no page write can be left out.
    volatile char* bytes = block.get();
    for (std::size_t i = 0; i < size; i += 1024) {
        bytes[i] = 1;
    }
    auto after = peakMemoryKiB(ownId());
    ASSERT_TRUE(after.has_value()) << after.error().message;
    // Every page of the block was touched, so all of it was resident at once;
    // a little slack for pages the system may have taken back meanwhile.
    EXPECT_GE(*after - *before, static_cast<std::int64_t>(size / 1024) * 9 / 10)
        << "before " << *before << " KiB, after " << *after << " KiB";
}

TEST(PeakMemory, OfAProcessThatDoesNotExistIsAnError) {
    // Far above any process number a system hands out.
    EXPECT_FALSE(peakMemoryKiB(0x7FFFFFF0).has_value());
}

} // namespace
} // namespace kw::platform
