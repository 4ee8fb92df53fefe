// knockwright-hub: an Ethernet hub with slow links, for a LAN of network
// namespaces on one machine (tools/lan.sh). Every frame that comes in by one
// port goes out by every other, after the delays of both links; TCP, ARP,
// broadcast and multicast alike; but a frame to a host whose address came in
// by a port goes out by that port alone, as from a switch. The kernel's own delaying queue (netem)
// is not everywhere, so the delays are kept here, in one thread that sleeps until the next frame is
// due or another comes in.
#include "links.hpp"
#include "util/error.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace kw;
using namespace kw::hub;

constexpr std::string_view programName = "knockwright-hub";

// Larger than any frame a link without segmentation offloads carries; a
// larger one is dropped, as a switch drops a giant.
constexpr std::size_t frameLimit = 65536;

struct Options {
    std::vector<PortSettings> ports;
    std::uint64_t seed = 1;
    bool help = false;
};

std::string usageText() {
    return "Usage: knockwright-hub --port IF[:BASE[:JITTER]]... [--towards-host-only IF]...\n"
           "                       [--loss IF:PERCENT]... [--block-multicast IF]... [--seed N]\n"
           "\n"
           "Joins the network interfaces IF (one veth end per host) as an Ethernet\n"
           "hub: every frame that comes in by one goes out by all the others, but\n"
           "one to an address that came in by a port goes out by that port alone. Each\n"
           "port's link delays a frame, each way, by BASE ms plus a jitter drawn\n"
           "uniformly from 0 to JITTER ms for every frame (both default to 0; both\n"
           "may have a fraction, 0.5). A frame never overtakes another on a link.\n"
           "\n"
           "  --towards-host-only IF  IF's link delays only the frames on their way to\n"
           "                          its host; those from it reach the hub at once\n"
           "  --loss IF:PERCENT       drop that share of the frames on IF's link, each way\n"
           "  --block-multicast IF    drop IPv4 multicast to and from IF\n"
           "  --seed N                the seed of the jitter and the losses (default 1)\n"
           "\n"
           "Prints \"ready\" once every port is open, nothing else but a fatal error.\n";
}

// Milliseconds with an optional fraction, "4" or "0.25", at most a minute.
Result<Nanoseconds> parseMilliseconds(std::string_view text, std::string_view what) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value) ||
        value < 0 || value > 60000) {
        return fail(std::string(what) + " needs milliseconds from 0 to 60000, not \"" +
                    std::string(text) + "\"");
    }
    return Nanoseconds(std::llround(value * 1e6));
}

std::vector<std::string_view> split(std::string_view text) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto colon = text.find(':');
        parts.push_back(text.substr(0, colon));
        if (colon == std::string_view::npos) {
            return parts;
        }
        text.remove_prefix(colon + 1);
    }
}

PortSettings* findPort(Options& options, std::string_view interface) {
    for (auto& port : options.ports) {
        if (port.interface == interface) {
            return &port;
        }
    }
    return nullptr;
}

Result<Options> parseOptions(int argc, char** argv) {
    Options options;
    // The per-port options may come before their --port: they are applied
    // once every port is known.
    std::vector<std::pair<std::string, double>> losses;
    std::vector<std::string> blocked;
    std::vector<std::string> towards;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            return options;
        }
        if (i + 1 >= argc) {
            return fail("unknown argument or one without its value: \"" + std::string(arg) +
                        "\" (see --help)");
        }
        const std::string_view value = argv[++i];
        const auto parts = split(value);
        if (arg == "--port") {
            if (parts.size() > 3 || parts[0].empty() || parts[0].size() >= IFNAMSIZ) {
                return fail("--port needs IF[:BASE[:JITTER]], not \"" + std::string(value) + "\"");
            }
            PortSettings port;
            port.interface = std::string(parts[0]);
            if (parts.size() > 1) {
                auto base = parseMilliseconds(parts[1], "--port's BASE");
                if (!base) {
                    return std::unexpected(base.error());
                }
                port.base = *base;
            }
            if (parts.size() > 2) {
                auto jitter = parseMilliseconds(parts[2], "--port's JITTER");
                if (!jitter) {
                    return std::unexpected(jitter.error());
                }
                port.jitter = *jitter;
            }
            if (findPort(options, port.interface) != nullptr) {
                return fail("--port " + port.interface + " is given twice");
            }
            options.ports.push_back(std::move(port));
        } else if (arg == "--loss") {
            double percent = -1;
            if (parts.size() == 2) {
                const auto [end, error] =
                    std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), percent);
                if (error != std::errc{} || end != parts[1].data() + parts[1].size()) {
                    percent = -1;
                }
            }
            if (parts.size() != 2 || !(percent >= 0 && percent <= 100)) {
                return fail("--loss needs IF:PERCENT with a share from 0 to 100, not \"" +
                            std::string(value) + "\"");
            }
            losses.emplace_back(std::string(parts[0]), percent);
        } else if (arg == "--block-multicast") {
            blocked.emplace_back(value);
        } else if (arg == "--towards-host-only") {
            towards.emplace_back(value);
        } else if (arg == "--seed") {
            const auto [end, error] =
                std::from_chars(value.data(), value.data() + value.size(), options.seed);
            if (error != std::errc{} || end != value.data() + value.size()) {
                return fail("--seed needs a whole number from 0 to 2^64-1, not \"" +
                            std::string(value) + "\"");
            }
        } else {
            return fail("unknown argument \"" + std::string(arg) + "\" (see --help)");
        }
    }
    if (options.ports.size() < 2) {
        return fail("a hub needs at least two ports (--port IF)");
    }
    for (const auto& [interface, percent] : losses) {
        PortSettings* port = findPort(options, interface);
        if (port == nullptr) {
            return fail("--loss names " + interface + ", which no --port opens");
        }
        port->lossPercent = percent;
    }
    for (const auto& interface : blocked) {
        PortSettings* port = findPort(options, interface);
        if (port == nullptr) {
            return fail("--block-multicast names " + interface + ", which no --port opens");
        }
        port->blockMulticast = true;
    }
    for (const auto& interface : towards) {
        PortSettings* port = findPort(options, interface);
        if (port == nullptr) {
            return fail("--towards-host-only names " + interface + ", which no --port opens");
        }
        port->towardsHostOnly = true;
    }
    return options;
}

[[noreturn]] void stop(std::string_view message) {
    const std::string line = std::string(programName) + ": " + std::string(message) + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    ::_exit(1);
}

std::string systemText(std::string_view what, int code) {
    return std::string(what) + ": " + std::strerror(code);
}

// A packet socket that reads and writes whole Ethernet frames on one
// interface, but not the frames it writes itself.
Result<int> openPort(const std::string& interface) {
    const unsigned index = ::if_nametoindex(interface.c_str());
    if (index == 0) {
        return failSystem(errno, systemText("interface " + interface, errno));
    }
    // Protocol 0 receives nothing until the bind names the interface, so no
    // frame of another interface slips in before it.
    const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return failSystem(errno, systemText("packet socket", errno));
    }
    const auto failed = [&](std::string_view what) {
        const int code = errno;
        ::close(fd);
        return failSystem(code, systemText(what, code) + " (on " + interface + ")");
    };
    const int yes = 1;
    if (::setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &yes, sizeof yes) != 0) {
        return failed("PACKET_IGNORE_OUTGOING");
    }
    // The arrival time of each frame as the kernel took it, not as the hub
    // woke to read it: the delay counts from the frame's arrival.
    if (::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &yes, sizeof yes) != 0) {
        return failed("SO_TIMESTAMPNS");
    }
    // Bursts (a TCP window, a numbered series) must wait in the socket
    // rather than be dropped while the hub sends; the kernel caps the size.
    const int buffer = 4 << 20;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = static_cast<int>(index);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return failed("bind");
    }
    // Frames for other hosts' addresses too, on drivers that filter them.
    packet_mreq promiscuous{};
    promiscuous.mr_ifindex = static_cast<int>(index);
    promiscuous.mr_type = PACKET_MR_PROMISC;
    if (::setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &promiscuous, sizeof promiscuous) !=
        0) {
        return failed("promiscuous mode");
    }
    return fd;
}

// The steady clock's reading of a kernel time stamp (CLOCK_REALTIME), given
// the real time read before `now`: a pause between the two readings makes the
// frame later, never earlier, so no frame is ever delayed less than told.
Clock::time_point arrivalTime(const timespec& stamp, const timespec& realNow,
                              Clock::time_point now) {
    const auto ago = Nanoseconds((realNow.tv_sec - stamp.tv_sec) * 1'000'000'000LL +
                                 (realNow.tv_nsec - stamp.tv_nsec));
    // A clock set while the frame waited must not move it far.
    if (ago < Nanoseconds(0) || ago > std::chrono::seconds(1)) {
        return now;
    }
    return now - ago;
}

// Reads what is waiting on `port`, at most a bounded batch so that a
// flooding host cannot starve the departures.
void readPort(Links& links, std::size_t port, int fd, std::vector<std::byte>& buffer) {
    for (int batch = 0; batch < 256; ++batch) {
        iovec part{buffer.data(), buffer.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        sockaddr_ll from{};
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t size = ::recvmsg(fd, &message, MSG_TRUNC);
        timespec realNow{};
        ::clock_gettime(CLOCK_REALTIME, &realNow);
        const auto now = Clock::now();
        if (size < 0) {
            if (errno == EINTR) {
                continue;
            }
            // EAGAIN: all read. ENETDOWN and the like: the host's end went
            // down (a pulled cable); its frames stop, the others go on.
            return;
        }
        if ((message.msg_flags & MSG_TRUNC) != 0 || from.sll_pkttype == PACKET_OUTGOING) {
            continue;
        }
        auto arrived = now;
        for (cmsghdr* entry = CMSG_FIRSTHDR(&message); entry != nullptr;
             entry = CMSG_NXTHDR(&message, entry)) {
            if (entry->cmsg_level == SOL_SOCKET && entry->cmsg_type == SCM_TIMESTAMPNS) {
                timespec stamp{};
                std::memcpy(&stamp, CMSG_DATA(entry), sizeof stamp);
                arrived = arrivalTime(stamp, realNow, now);
            }
        }
        links.arrive(port, arrived,
                     std::span<const std::byte>(buffer.data(), static_cast<std::size_t>(size)));
    }
}

void sendFrame(int fd, std::span<const std::byte> frame) {
    // A full queue below (the host not reading) or a link that is down loses
    // the frame, as a real link would.
    while (::send(fd, frame.data(), frame.size(), MSG_DONTWAIT) < 0 && errno == EINTR) {
    }
}

timespec relative(Nanoseconds span) {
    const auto clamped = std::max(span, Nanoseconds(0));
    return timespec{static_cast<time_t>(clamped.count() / 1'000'000'000),
                    static_cast<long>(clamped.count() % 1'000'000'000)};
}

} // namespace

int main(int argc, char** argv) {
    auto options = parseOptions(argc, argv);
    if (!options) {
        stop(options.error().message);
    }
    if (options->help) {
        std::fputs(usageText().c_str(), stdout);
        return 0;
    }
    // The sleeps end when a frame is due, not up to 50 us later.
    (void)::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

    std::vector<pollfd> waits;
    for (const auto& port : options->ports) {
        auto fd = openPort(port.interface);
        if (!fd) {
            stop(fd.error().message);
        }
        waits.push_back(pollfd{*fd, POLLIN, 0});
    }
    Links links(std::move(options->ports), options->seed);
    std::fputs("ready\n", stdout);
    std::fflush(stdout);

    std::vector<std::byte> buffer(frameLimit);
    for (;;) {
        const auto now = Clock::now();
        links.advance(now, [&](std::size_t port, std::span<const std::byte> frame) {
            sendFrame(waits[port].fd, frame);
        });
        const auto next = links.nextEvent();
        timespec wait{};
        if (next) {
            wait = relative(*next - Clock::now());
        }
        const int ready = ::ppoll(waits.data(), waits.size(), next ? &wait : nullptr, nullptr);
        if (ready < 0 && errno != EINTR) {
            stop(systemText("poll", errno));
        }
        for (std::size_t port = 0; ready > 0 && port < waits.size(); ++port) {
            if ((waits[port].revents & (POLLIN | POLLERR)) != 0) {
                readPort(links, port, waits[port].fd, buffer);
            }
        }
    }
}
