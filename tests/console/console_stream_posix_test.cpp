// The console streams over real descriptors: pipes left non-blocking by an
// earlier program and a pseudo-terminal's end-of-file key.
#include "platform/console.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace kw::platform {
namespace {

using namespace std::chrono_literals;

// Points standard descriptor `which` at `target` for the life of the object.
class Redirect {
public:
    Redirect(int which, int target) : which_(which) {
        std::fflush(stdout);
        saved_ = ::dup(which);
        ok_ = saved_ >= 0 && ::dup2(target, which) >= 0;
    }
    ~Redirect() {
        std::fflush(stdout);
        if (saved_ >= 0) {
            ::dup2(saved_, which_);
            ::close(saved_);
        }
    }
    bool ok() const { return ok_; }

private:
    int which_;
    int saved_ = -1;
    bool ok_ = false;
};

struct Pipe {
    Pipe() { ok = ::pipe2(ends, O_CLOEXEC) == 0; }
    ~Pipe() {
        closeEnd(0);
        closeEnd(1);
    }
    void closeEnd(int which) {
        if (ends[which] >= 0) {
            ::close(ends[which]);
            ends[which] = -1;
        }
    }
    int ends[2] = {-1, -1};
    bool ok = false;
};

void makeNonBlocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Whether thread `tid` of this process is asleep (blocked in a system call),
// by the state /proc gives it.
bool asleep(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto end = line.rfind(')'); // the name may hold anything, ')' included
    return end != std::string::npos && line.size() > end + 2 && line[end + 2] == 'S';
}

// Polls `condition` until it holds, for at most 10 s.
template <class Condition> bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::string pattern(std::size_t size) {
    std::string bytes;
    for (std::size_t i = 0; i < size; ++i) {
        bytes += static_cast<char>('A' + i % 23);
    }
    return bytes;
}

// Reading a non-blocking standard input waits for the writer instead of
// failing with EAGAIN; the end of the pipe is still the end of input.
TEST(ConsoleStreams, NonBlockingStandardInputWaitsForData) {
    Pipe pipe;
    ASSERT_TRUE(pipe.ok);
    makeNonBlocking(pipe.ends[0]);
    std::string got;
    Result<std::size_t> last = 0;
    {
        Redirect stdinOnPipe(STDIN_FILENO, pipe.ends[0]);
        ASSERT_TRUE(stdinOnPipe.ok());
        const pid_t reader = ::gettid();
        std::thread writer([&] {
            for (const char* piece : {"one\n", "two", "\nthree\n"}) {
                // Each piece only once the reader waits for it.
                EXPECT_TRUE(eventually([&] { return asleep(reader); }));
                (void)::write(pipe.ends[1], piece, std::strlen(piece));
            }
            pipe.closeEnd(1);
        });
        StdinSource input;
        char buffer[64];
        for (;;) {
            last = input.receive(buffer);
            if (!last) {
                break;
            }
            got.append(buffer, *last);
        }
        writer.join();
    }
    EXPECT_EQ(got, "one\ntwo\nthree\n");
    ASSERT_FALSE(last.has_value());
    EXPECT_TRUE(last.error().is(ErrorKind::endOfStream)) << last.error().message;
}

// Writing to a non-blocking standard output that a slow reader keeps full
// waits for room: every byte of every message arrives, in order.
TEST(ConsoleStreams, NonBlockingStandardOutputLosesNothing) {
    Pipe pipe;
    ASSERT_TRUE(pipe.ok);
    ::fcntl(pipe.ends[1], F_SETPIPE_SZ, 4096);
    makeNonBlocking(pipe.ends[1]);
    const std::string big = pattern(1 << 20);
    std::string expected;
    std::string got;
    bool allWritten = true;
    {
        Redirect stdoutOnPipe(STDOUT_FILENO, pipe.ends[1]);
        ASSERT_TRUE(stdoutOnPipe.ok());
        std::atomic<pid_t> writerTid{0};
        std::thread writer([&] {
            writerTid = ::gettid();
            for (int i = 0; i < 200; ++i) {
                allWritten =
                    writeStdout("line " + std::to_string(i) + "\n").has_value() && allWritten;
            }
            allWritten = writeStdout(big).has_value() && allWritten;
        });
        for (int i = 0; i < 200; ++i) {
            expected += "line " + std::to_string(i) + "\n";
        }
        expected += big;
        // Nothing is read until the pipe is full and the writer, having met
        // EAGAIN, waits for room.
        EXPECT_TRUE(eventually([&] {
            int queued = 0;
            return writerTid.load() != 0 && asleep(writerTid.load()) &&
                   ::ioctl(pipe.ends[0], FIONREAD, &queued) == 0 && queued > 0;
        }));
        char buffer[4096];
        while (got.size() < expected.size()) {
            pollfd ready{pipe.ends[0], POLLIN, 0};
            if (::poll(&ready, 1, 10000) <= 0) {
                break;
            }
            const ssize_t count = ::read(pipe.ends[0], buffer, sizeof buffer);
            if (count <= 0) {
                break;
            }
            got.append(buffer, static_cast<std::size_t>(count));
        }
        writer.join();
    }
    EXPECT_TRUE(allWritten);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the bytes differ";
}

// On a terminal the end-of-file key ends one read: the source reports the end
// of input and the next read gets what is typed after it. A terminal whose
// other side has gone is a read error, not another end of input.
TEST(ConsoleStreams, TerminalEndOfFileKeyEndsOneReadOnly) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    termios mode{};
    ASSERT_EQ(::tcgetattr(slave, &mode), 0);
    mode.c_lflag |= ICANON;
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ASSERT_EQ(::tcsetattr(slave, TCSANOW, &mode), 0);
    const char endOfFileKey = static_cast<char>(mode.c_cc[VEOF]);

    struct Step {
        std::string typed;
        std::string received; // empty: the end of input
    };
    const Step steps[] = {{"first\n", "first\n"},
                          {std::string(1, endOfFileKey), ""},
                          {"par" + std::string(1, endOfFileKey), "par"},
                          {std::string(1, endOfFileKey), ""},
                          {"second\n", "second\n"}};
    Result<std::size_t> afterHangUp = 0;
    {
        Redirect stdinOnTerminal(STDIN_FILENO, slave);
        ASSERT_TRUE(stdinOnTerminal.ok());
        StdinSource input;
        EXPECT_TRUE(input.isTerminal());
        EXPECT_TRUE(input.readEndsLine()) << "a fresh terminal is in line mode";
        char buffer[64];
        for (const Step& step : steps) {
            ASSERT_EQ(::write(master, step.typed.data(), step.typed.size()),
                      static_cast<ssize_t>(step.typed.size()));
            auto count = input.receive(buffer);
            if (step.received.empty()) {
                ASSERT_FALSE(count.has_value()) << "got " << std::string(buffer, *count);
                EXPECT_TRUE(count.error().is(ErrorKind::endOfStream)) << count.error().message;
            } else {
                ASSERT_TRUE(count.has_value()) << count.error().message;
                EXPECT_EQ(std::string(buffer, *count), step.received);
            }
        }
        ::close(master);
        afterHangUp = input.receive(buffer);
    }
    ::close(slave);
    ASSERT_FALSE(afterHangUp.has_value());
    EXPECT_FALSE(afterHangUp.error().is(ErrorKind::endOfStream)) << afterHangUp.error().message;
}

TEST(ConsoleStreams, PipeIsNoTerminal) {
    Pipe pipe;
    ASSERT_TRUE(pipe.ok);
    Redirect stdinOnPipe(STDIN_FILENO, pipe.ends[0]);
    ASSERT_TRUE(stdinOnPipe.ok());
    EXPECT_FALSE(StdinSource().isTerminal());
    EXPECT_FALSE(StdinSource().readEndsLine());
}

} // namespace
} // namespace kw::platform
