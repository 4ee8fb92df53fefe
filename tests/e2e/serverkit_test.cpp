// The scripted server's reads keep their time limits against a peer that
// never pauses: a client relaying /dev/zero keeps the socket readable for as
// long as it runs, and a read that waited for a quiet moment would run until
// the test is killed, holding everything received in memory.
#include "serverkit/serverkit.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace kw::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ServerKitConnection, ReadsEndAtTheirTimeLimitWhileBytesKeepComing) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    serverkit::Connection reader(fds[0]);
    // Bytes without a line end, as fast as the socket takes them, for at
    // most a few seconds: a read that outlasts its limit shows as a slow one
    // rather than a hang.
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        const std::string zeros(1 << 16, '\0');
        const auto until = Clock::now() + 4s;
        while (!stop.load() && Clock::now() < until) {
            if (::send(fds[1], zeros.data(), zeros.size(), MSG_NOSIGNAL) < 0) {
                break;
            }
        }
        ::close(fds[1]);
    });

    auto start = Clock::now();
    const std::string piece = reader.readFor(20ms);
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_FALSE(piece.empty());

    start = Clock::now();
    const auto line = reader.readLine(20ms);
    EXPECT_LT(Clock::now() - start, 1s);
    ASSERT_FALSE(line.has_value());
    EXPECT_EQ(line.error().message, "timed out");

    start = Clock::now();
    const auto rest = reader.readToEnd(20ms);
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_FALSE(rest.has_value());

    stop.store(true);
    reader.shutdownBoth();
    flood.join();
}

} // namespace
} // namespace kw::test
