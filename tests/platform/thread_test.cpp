// Starting threads: a start the system refuses is an error value, and a
// thread is known to be on its way until its body begins, which the Windows
// build waits for before the process ends.
#include "platform/thread.hpp"

#include <gtest/gtest.h>

#include <future>
#include <system_error>

namespace kw::platform {
namespace {

using namespace std::chrono_literals;

TEST(ThreadStart, AThreadIsOnItsWayUntilItsBodyBegins) {
    std::promise<void> go;
    std::shared_future<void> letGo = go.get_future().share();
    // The system's part of a start, held until the test lets it go.
    const ThreadStarter slowStart = [letGo](std::function<void()> body) {
        return std::thread([letGo, body = std::move(body)] {
            letGo.wait();
            body();
        });
    };
    std::promise<void> ran;
    auto thread = startThread(
        "a slow thread", [&ran] { ran.set_value(); }, slowStart);
    ASSERT_TRUE(thread.has_value()) << thread.error().message;
    EXPECT_FALSE(threadsBegunWithin(50ms));
    go.set_value();
    EXPECT_TRUE(threadsBegunWithin(10s));
    thread->join();
    EXPECT_EQ(ran.get_future().wait_for(0s), std::future_status::ready);
}

TEST(ThreadStart, AStartThatNeverRunsTheBodyIsNotWaitedFor) {
    const ThreadStarter refused = [](std::function<void()>) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    auto thread = startThread(
        "the refused thread", [] {}, refused);
    ASSERT_FALSE(thread.has_value());
    EXPECT_EQ(thread.error().message.rfind("cannot start the refused thread: ", 0), 0u)
        << thread.error().message;
    EXPECT_TRUE(threadsBegunWithin(0ms));

    const ThreadStarter dropped = [](std::function<void()>) { return std::thread(); };
    EXPECT_TRUE(startThread(
                    "the dropped thread", [] {}, dropped)
                    .has_value());
    EXPECT_TRUE(threadsBegunWithin(0ms));
}

} // namespace
} // namespace kw::platform
