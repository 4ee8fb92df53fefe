// A LAN of network namespaces through the real hub (tools/lan.sh): it carries
// TCP, broadcast and multicast between hosts, delays every frame by both
// links' delays, keeps each link's order under a large jitter, keeps
// multicast from a blocked host, and leaves nothing behind. Sockets are made
// in the hosts' namespaces by this process (Lan::socketIn); only lower bounds
// of time are checked, which no load can break.
#include "support/bounded_wait.hpp"
#include "support/lan.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <thread>

namespace kw::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* group = "239.255.77.1";

// A socket descriptor, closed at the end of its scope.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }

private:
    int fd_;
};

sockaddr_in addressOf(const std::string& ip, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
    return address;
}

// Waits at most `limit` for a datagram.
std::optional<std::string> receive(const Fd& socket, std::chrono::milliseconds limit) {
    pollfd entry{socket.get(), POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(limit.count())) != 1) {
        return std::nullopt;
    }
    char buffer[2048];
    const ssize_t size = ::recv(socket.get(), buffer, sizeof buffer, 0);
    if (size < 0) {
        return std::nullopt;
    }
    return std::string(buffer, static_cast<std::size_t>(size));
}

bool sendTo(const Fd& socket, const std::string& text, const std::string& ip, std::uint16_t port) {
    const sockaddr_in to = addressOf(ip, port);
    return ::sendto(socket.get(), text.data(), text.size(), 0,
                    reinterpret_cast<const sockaddr*>(&to),
                    sizeof to) == static_cast<ssize_t>(text.size());
}

// Whether process `pid` ends within `limit`; a pidfd tells without polling.
bool endsWithin(pid_t pid, std::chrono::milliseconds limit) {
    const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (handle < 0) {
        return errno == ESRCH;
    }
    pollfd entry{handle, POLLIN, 0};
    const bool ended = ::poll(&entry, 1, static_cast<int>(limit.count())) == 1;
    ::close(handle);
    return ended;
}

class LanRun : public ::testing::Test {
protected:
    void TearDown() override {
        if (lan) {
            const auto stopped = lan->stop();
            EXPECT_TRUE(stopped.has_value()) << stopped.error().message;
        }
    }

    void startLan(const Lan::Options& options) {
        auto started = Lan::start(options);
        ASSERT_TRUE(started.has_value()) << started.error().message;
        lan = std::move(*started);
    }

    Fd socketIn(int host, int type) {
        auto made = lan->socketIn(host, AF_INET, type);
        EXPECT_TRUE(made.has_value()) << made.error().message;
        return Fd(made.value_or(-1));
    }

    // A UDP socket in `host` on `port` of every address, that may send to a
    // broadcast address and keeps a long series that has not been read.
    Fd udp(int host, std::uint16_t port = 0) {
        Fd socket = socketIn(host, SOCK_DGRAM);
        const int yes = 1;
        const int buffer = 1 << 20;
        EXPECT_EQ(::setsockopt(socket.get(), SOL_SOCKET, SO_BROADCAST, &yes, sizeof yes), 0);
        EXPECT_EQ(::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer), 0);
        const sockaddr_in any = addressOf("0.0.0.0", port);
        EXPECT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any), 0)
            << std::strerror(errno);
        return socket;
    }

    // A UDP socket in `host` on `port` that is a member of `group` on the
    // host's LAN interface.
    Fd member(int host, std::uint16_t port) {
        Fd socket = udp(host, port);
        ip_mreq membership{};
        ::inet_pton(AF_INET, group, &membership.imr_multiaddr);
        ::inet_pton(AF_INET, Lan::address(host).c_str(), &membership.imr_interface);
        EXPECT_EQ(::setsockopt(socket.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership,
                               sizeof membership),
                  0)
            << std::strerror(errno);
        return socket;
    }

    // A UDP socket in `host` that sends multicast out of the host's LAN
    // interface.
    Fd multicastSender(int host) {
        Fd socket = udp(host);
        in_addr interface {};
        ::inet_pton(AF_INET, Lan::address(host).c_str(), &interface);
        EXPECT_EQ(
            ::setsockopt(socket.get(), IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface),
            0);
        return socket;
    }

    std::unique_ptr<Lan> lan;
};

// Each host has its address, and a program started in it sees its network.
TEST_F(LanRun, EachHostHasItsAddress) {
    Lan::Options options;
    options.hosts = 3;
    ASSERT_NO_FATAL_FAILURE(startLan(options));
    for (int host = 1; host <= 3; ++host) {
        ChildProcess::Options run;
        run.argv = {"/usr/sbin/ip", "-4", "-br", "addr", "show", "dev", "lan0"};
        run.pipeStdin = false;
        auto ip = lan->startIn(host, run);
        ASSERT_TRUE(ip.has_value()) << ip.error().message;
        EXPECT_EQ((*ip)->wait(10s), 0) << (*ip)->err();
        EXPECT_NE((*ip)->out().find(Lan::address(host) + "/24"), std::string::npos) << (*ip)->out();
    }
}

// A TCP connection across jittery links, with more bytes each way than fit
// in one frame or one window: every frame the hub copies must be whole and
// carry a right checksum, or the connection stalls.
TEST_F(LanRun, CarriesTcpBothWays) {
    Lan::Options options;
    options.links = {{1, 2, 3}, {2, 1, 3}};
    ASSERT_NO_FATAL_FAILURE(startLan(options));
    const auto pattern = [](std::size_t size, int step) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<char>((i * step) % 251);
        }
        return bytes;
    };
    const std::string upstream = pattern(300000, 7);
    const std::string downstream = pattern(200000, 13);

    Fd listener = socketIn(2, SOCK_STREAM);
    const sockaddr_in here = addressOf(Lan::address(2), 5000);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&here), sizeof here), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    const timeval limit{30, 0};
    std::string received;
    std::string serverFailure;
    kw::testing::BoundedThread server([&] {
        Fd peer(::accept(listener.get(), nullptr, nullptr));
        ::setsockopt(peer.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char buffer[65536];
        ssize_t size = 0;
        while ((size = ::recv(peer.get(), buffer, sizeof buffer, 0)) > 0) {
            received.append(buffer, static_cast<std::size_t>(size));
        }
        if (size < 0) {
            serverFailure = std::string("server's receive: ") + std::strerror(errno);
            return;
        }
        if (::send(peer.get(), downstream.data(), downstream.size(), 0) !=
            static_cast<ssize_t>(downstream.size())) {
            serverFailure = std::string("server's send: ") + std::strerror(errno);
        }
    });

    Fd client = socketIn(1, SOCK_STREAM);
    ASSERT_EQ(::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    ASSERT_EQ(::setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit), 0);
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&here), sizeof here), 0)
        << std::strerror(errno);
    ASSERT_EQ(::send(client.get(), upstream.data(), upstream.size(), 0),
              static_cast<ssize_t>(upstream.size()))
        << std::strerror(errno);
    ASSERT_EQ(::shutdown(client.get(), SHUT_WR), 0);
    std::string back;
    char buffer[65536];
    ssize_t size = 0;
    while ((size = ::recv(client.get(), buffer, sizeof buffer, 0)) > 0) {
        back.append(buffer, static_cast<std::size_t>(size));
    }
    EXPECT_EQ(size, 0) << "client's receive: " << std::strerror(errno);
    server.join();
    EXPECT_EQ(serverFailure, "");
    EXPECT_TRUE(received == upstream)
        << "host 2 got " << received.size() << " bytes of " << upstream.size();
    EXPECT_TRUE(back == downstream)
        << "host 1 got " << back.size() << " bytes of " << downstream.size();
}

// A datagram to the LAN's broadcast address reaches every other host; one
// to a group reaches every member, sent with the group's interface named.
TEST_F(LanRun, CarriesBroadcastAndMulticast) {
    Lan::Options options;
    options.hosts = 3;
    options.links = {{1, 1, 2}, {2, 1, 2}, {3, 1, 2}};
    ASSERT_NO_FATAL_FAILURE(startLan(options));
    Fd second = udp(2, 5001);
    Fd third = udp(3, 5001);
    Fd sender = udp(1);
    ASSERT_TRUE(sendTo(sender, "to all", "10.77.0.255", 5001));
    EXPECT_EQ(receive(second, 10s), "to all");
    EXPECT_EQ(receive(third, 10s), "to all");

    Fd secondMember = member(2, 5002);
    Fd thirdMember = member(3, 5002);
    Fd groupSender = multicastSender(1);
    ASSERT_TRUE(sendTo(groupSender, "to the group", group, 5002));
    EXPECT_EQ(receive(secondMember, 10s), "to the group");
    EXPECT_EQ(receive(thirdMember, 10s), "to the group");
}

// Each round trip crosses both links twice; a hub that left out a link's
// delay, or a direction's, would bring it below that.
TEST_F(LanRun, RoundTripTakesBothLinksDelaysEachWay) {
    Lan::Options options;
    options.links = {{1, 3, 4}, {2, 5, 4}};
    ASSERT_NO_FATAL_FAILURE(startLan(options));
    Fd echo = udp(2, 5004);
    kw::testing::BoundedThread echoing([&] {
        for (int n = 0; n < 20; ++n) {
            sockaddr_in from{};
            socklen_t size = sizeof from;
            char buffer[64];
            pollfd entry{echo.get(), POLLIN, 0};
            if (::poll(&entry, 1, 30000) != 1) {
                return;
            }
            const ssize_t got = ::recvfrom(echo.get(), buffer, sizeof buffer, 0,
                                           reinterpret_cast<sockaddr*>(&from), &size);
            if (got > 0) {
                ::sendto(echo.get(), buffer, static_cast<std::size_t>(got), 0,
                         reinterpret_cast<const sockaddr*>(&from), size);
            }
        }
    });
    Fd caller = udp(1);
    const auto least = 2 * (3ms + 5ms);
    Clock::duration shortest = Clock::duration::max();
    for (int n = 0; n < 20; ++n) {
        const std::string text = "ping " + std::to_string(n);
        const auto sent = Clock::now();
        ASSERT_TRUE(sendTo(caller, text, Lan::address(2), 5004));
        ASSERT_EQ(receive(caller, 30s), text);
        const auto took = Clock::now() - sent;
        EXPECT_GE(took, least) << "round trip " << n;
        shortest = std::min(shortest, took);
    }
    echoing.join();
    std::cout << "[ figure ] shortest round trip "
              << std::chrono::duration<double, std::milli>(shortest).count() << " ms, at least "
              << std::chrono::duration<double, std::milli>(least).count() << " ms\n";
}

// A link delayed towards its host only: what goes to that host takes the
// whole delay, and what it sends crosses at once, so its datagram reaches
// a third host before one a wired host sent after it. A hub that delayed
// the wrong way, or both, would turn that order round.
TEST_F(LanRun, OneWayDelayHoldsOnlyWhatGoesToTheHost) {
    Lan::Options options;
    options.hosts = 3;
    options.links = {{2, 1000, 0, true}};
    ASSERT_NO_FATAL_FAILURE(startLan(options));
    Fd first = udp(1, 5007);
    Fd second = udp(2, 5007);
    Fd third = udp(3, 5007);
    // The hosts find each other's link addresses first, across the slow way.
    for (const auto& [from, to] : {std::pair{&first, 2}, std::pair{&second, 1},
                                   std::pair{&third, 1}, std::pair{&first, 3}}) {
        ASSERT_TRUE(sendTo(*from, "hello", Lan::address(to), 5007));
        ASSERT_EQ(receive(to == 1 ? first : to == 2 ? second : third, 30s), "hello");
    }

    // A tenth of a second apart, far more than the hub's reading of a
    // frame's arrival could err by, far less than the delay.
    ASSERT_TRUE(sendTo(second, "from 2", Lan::address(1), 5007));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(sendTo(third, "from 3", Lan::address(1), 5007));
    EXPECT_EQ(receive(first, 30s), "from 2");
    EXPECT_EQ(receive(first, 30s), "from 3");

    const auto sent = Clock::now();
    ASSERT_TRUE(sendTo(first, "to 2", Lan::address(2), 5007));
    ASSERT_EQ(receive(second, 30s), "to 2");
    EXPECT_GE(Clock::now() - sent, 1000ms);
}

// 200 numbered datagrams a millisecond apart, through links whose jitter is
// twenty times that: each arrives, after every one sent before it.
TEST_F(LanRun, KeepsEachLinksOrderUnderLargeJitter) {
    Lan::Options options;
    options.links = {{1, 0, 20}, {2, 0, 20}};
    ASSERT_NO_FATAL_FAILURE(startLan(options));
    Fd receiver = udp(2, 5005);
    Fd sender = udp(1);
    // The first datagram waits for the hosts to find each other's link
    // addresses; the series starts after it.
    ASSERT_TRUE(sendTo(sender, "first", Lan::address(2), 5005));
    ASSERT_EQ(receive(receiver, 30s), "first");
    std::vector<int> numbers;
    kw::testing::BoundedThread receiving([&] {
        while (numbers.size() < 200) {
            const auto text = receive(receiver, 30s);
            if (!text) {
                return;
            }
            numbers.push_back(std::stoi(*text));
        }
    });
    for (int n = 0; n < 200; ++n) {
        ASSERT_TRUE(sendTo(sender, std::to_string(n), Lan::address(2), 5005));
        std::this_thread::sleep_for(1ms);
    }
    receiving.join();
    ASSERT_EQ(numbers.size(), 200u);
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
    EXPECT_EQ(numbers.front(), 0);
    EXPECT_EQ(numbers.back(), 199);
}

// A host whose multicast is blocked gets none and sends none, but unicast
// still passes both ways. A link keeps its order, so a unicast datagram
// sent right after the group's arrives first only where the group's was
// dropped: no waiting for something not to come.
TEST_F(LanRun, BlockedHostGetsNoMulticastButUnicast) {
    Lan::Options options;
    options.hosts = 3;
    options.links = {{1, 1, 2}, {2, 1, 2}, {3, 1, 2}};
    options.multicastBlocked = {3};
    ASSERT_NO_FATAL_FAILURE(startLan(options));
    Fd second = member(2, 5006);
    Fd third = member(3, 5006);
    Fd first = multicastSender(1);
    ASSERT_TRUE(sendTo(first, "group from 1", group, 5006));
    ASSERT_TRUE(sendTo(first, "direct from 1", Lan::address(3), 5006));
    ASSERT_TRUE(sendTo(first, "direct from 1", Lan::address(2), 5006));
    EXPECT_EQ(receive(second, 10s), "group from 1");
    EXPECT_EQ(receive(second, 10s), "direct from 1");
    EXPECT_EQ(receive(third, 10s), "direct from 1");

    Fd thirdSender = multicastSender(3);
    ASSERT_TRUE(sendTo(thirdSender, "group from 3", group, 5006));
    ASSERT_TRUE(sendTo(thirdSender, "direct from 3", Lan::address(2), 5006));
    EXPECT_EQ(receive(second, 10s), "direct from 3");
}

// However the LAN's script ends, killed included, its hosts' processes and
// its hub end with it: nothing is left to hold a namespace.
TEST(LanEnd, KilledScriptLeavesNothingBehind) {
    ChildProcess::Options run;
    run.argv = {"/bin/sh", KW_LAN_SCRIPT, "--hub", KW_HUB_PATH, "--hosts", "2"};
    auto started = ChildProcess::start(run);
    ASSERT_TRUE(started.has_value()) << started.error().message;
    ChildProcess& script = **started;
    ASSERT_TRUE(script.waitForOutput("ready\n", 60s)) << script.out() << script.err();
    // "hub PID nsenter -t PID -n", then "host K ADDRESS nsenter -t PID -n"
    std::vector<pid_t> processes;
    std::istringstream lines(script.out());
    for (std::string line; std::getline(lines, line) && line != "ready";) {
        if (line.rfind("hub ", 0) == 0) {
            processes.push_back(static_cast<pid_t>(std::stol(line.substr(4))));
        }
        processes.push_back(static_cast<pid_t>(std::stol(line.substr(line.find(" -t ") + 4))));
    }
    ASSERT_EQ(processes.size(), 4u) << script.out();
    script.signal(SIGKILL);
    for (const pid_t pid : processes) {
        if (!endsWithin(pid, 10s)) {
            ADD_FAILURE() << "process " << pid << " outlived the LAN's script";
            ::kill(pid, SIGKILL);
        }
    }
    EXPECT_EQ(script.wait(10s), 128 + SIGKILL);
}

} // namespace
} // namespace kw::test
