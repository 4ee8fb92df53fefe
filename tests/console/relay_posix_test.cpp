// startConsoleRelay against a real standard input: a pipe put on fd 0.
#include "console/relay.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace kw::console {
namespace {

class WaitableSink final : public platform::ByteSink {
public:
    Status send(std::string_view bytes) override {
        const std::lock_guard lock(mutex_);
        sends_.emplace_back(bytes);
        changed_.notify_all();
        return {};
    }

    // The sends once `count` have come, or those that came within a generous
    // bound.
    std::vector<std::string> waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return sends_.size() >= count; });
        return sends_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> sends_;
};

TEST(StartConsoleRelayTest, RelaysStandardInputFromADetachedThread) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const int savedStdin = ::dup(STDIN_FILENO);
    ASSERT_GE(savedStdin, 0);
    ASSERT_GE(::dup2(ends[0], STDIN_FILENO), 0);
    ::close(ends[0]);

    // Never destroyed: the detached thread may use it until it ends. Listed
    // in a static, so it stays reachable for the leak check at exit.
    static auto& keptSinks = *new std::vector<WaitableSink*>;
    auto* sink = keptSinks.emplace_back(new WaitableSink);
    ASSERT_TRUE(startConsoleRelay(*sink).has_value());

    const std::string_view typed = "one\r\ntwo\nlast";
    ASSERT_EQ(::write(ends[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    ::close(ends[1]);

    // "last" goes out only once the relay has seen the end of input, after
    // which it reads no more, so fd 0 can be given back.
    const std::vector<std::string> sends = sink->waitFor(3);
    ::dup2(savedStdin, STDIN_FILENO);
    ::close(savedStdin);
    EXPECT_EQ(sends, (std::vector<std::string>{"6\r\none\r\n", "6\r\ntwo\r\n", "6\r\nlast\r\n"}));
}

} // namespace
} // namespace kw::console
