// showText against a real pseudo-terminal and a real pipe: the choice between
// inert and raw output rests on what standard output actually is.
#include "console/display.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace kw::console {
namespace {

const std::string hostilePayload = "\x1B]0;owned\x07\x1B[2Jred\r\xC2\x9B"
                                   "31m";

// Points fd 1 at `target` for the life of the object.
class StdoutRedirect {
public:
    explicit StdoutRedirect(int target) {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        ok_ = saved_ >= 0 && ::dup2(target, STDOUT_FILENO) >= 0;
    }
    ~StdoutRedirect() {
        std::fflush(stdout);
        if (saved_ >= 0) {
            ::dup2(saved_, STDOUT_FILENO);
            ::close(saved_);
        }
    }
    bool ok() const { return ok_; }

private:
    int saved_ = -1;
    bool ok_ = false;
};

// Reads from `fd` until `size` bytes have come or nothing more comes within a
// generous bound.
std::string readUpTo(int fd, std::size_t size) {
    std::string got;
    char buffer[256];
    while (got.size() < size) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 5000) <= 0) {
            break;
        }
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count <= 0) {
            break;
        }
        got.append(buffer, static_cast<std::size_t>(count));
    }
    return got;
}

TEST(ShowTextTest, TerminalReceivesNoRawControl) {
    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // Without output processing the bytes on the master are exactly the
    // bytes written (no LF to CR LF).
    termios mode{};
    ASSERT_EQ(::tcgetattr(slave, &mode), 0);
    mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    ASSERT_EQ(::tcsetattr(slave, TCSANOW, &mode), 0);
    {
        StdoutRedirect redirect(slave);
        ASSERT_TRUE(redirect.ok());
        showText(hostilePayload);
    }
    const std::string expected = displayLine(hostilePayload, true);
    const std::string got = readUpTo(master, expected.size());
    ::close(slave);
    ::close(master);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(got.find('\x1B'), std::string::npos);
    EXPECT_EQ(got.find('\x07'), std::string::npos);
    EXPECT_EQ(got.find("\xC2\x9B"), std::string::npos);
    EXPECT_EQ(got.back(), '\n');
}

TEST(ShowTextTest, PipeReceivesThePayloadUnchanged) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    {
        StdoutRedirect redirect(ends[1]);
        ASSERT_TRUE(redirect.ok());
        showText(hostilePayload);
    }
    ::close(ends[1]);
    const std::string got = readUpTo(ends[0], hostilePayload.size() + 2);
    ::close(ends[0]);
    EXPECT_EQ(got, hostilePayload + "\n");
}

} // namespace
} // namespace kw::console
