// One-way delay across a LAN of namespaces (bench/hub_delay.sh). The hosts
// share the machine's steady clock, so a datagram that carries the time it
// was sent tells at its arrival how long it took. Usage:
//   hub_delay send ADDRESS PORT COUNT INTERVAL_MS
//   hub_delay receive PORT COUNT
// The receiver prints "NUMBER MICROSECONDS" for each datagram and ends after
// COUNT of them, or 5 s after the last one that came.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Probe {
    std::uint32_t number;
    std::int64_t sentNs;
};

constexpr std::uint32_t warmUpNumber = 0xffffffff;

[[noreturn]] void stop(const std::string& message) {
    std::fprintf(stderr, "hub_delay: %s\n", message.c_str());
    std::exit(1);
}

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

int send(const char* address, int port, int count, int intervalMs) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd < 0 || ::inet_pton(AF_INET, address, &to.sin_addr) != 1) {
        stop(std::string("socket or address: ") + std::strerror(errno));
    }
    // The first datagram waits for the hosts to find each other's link
    // address, a round trip more: it goes a second ahead, and is not counted.
    const Probe warmUp{warmUpNumber, nowNs()};
    (void)::sendto(fd, &warmUp, sizeof warmUp, 0, reinterpret_cast<const sockaddr*>(&to),
                   sizeof to);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // On a fixed schedule, so that a late wake-up does not move the rest.
    const auto start = Clock::now();
    for (int n = 0; n < count; ++n) {
        std::this_thread::sleep_until(start + n * std::chrono::milliseconds(intervalMs));
        const Probe probe{static_cast<std::uint32_t>(n), nowNs()};
        if (::sendto(fd, &probe, sizeof probe, 0, reinterpret_cast<const sockaddr*>(&to),
                     sizeof to) != sizeof probe) {
            stop(std::string("send: ") + std::strerror(errno));
        }
    }
    return 0;
}

int receive(int port, int count) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in here{};
    here.sin_family = AF_INET;
    here.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&here), sizeof here) != 0) {
        stop(std::string("bind: ") + std::strerror(errno));
    }
    // The sender may start now: this line tells that the port is open.
    std::printf("listening\n");
    std::fflush(stdout);
    for (int received = 0; received < count; ++received) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 5000) != 1) {
            break;
        }
        Probe probe{};
        if (::recv(fd, &probe, sizeof probe, 0) != sizeof probe || probe.number == warmUpNumber) {
            --received;
            continue;
        }
        const std::int64_t took = nowNs() - probe.sentNs;
        std::printf("%u %.1f\n", probe.number, static_cast<double>(took) / 1000.0);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "send" && argc == 6) {
        return send(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
    }
    if (mode == "receive" && argc == 4) {
        return receive(std::atoi(argv[2]), std::atoi(argv[3]));
    }
    std::fprintf(stderr, "usage: hub_delay send ADDRESS PORT COUNT INTERVAL_MS\n"
                         "       hub_delay receive PORT COUNT\n");
    return 2;
}
