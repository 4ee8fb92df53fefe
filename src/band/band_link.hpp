// The band engine on the LAN: a thread of its own that owns the engine and
// the sockets, and a small API for the driver that never waits on the network.
//
// The thread blocks on its two sockets (the group's and its own) until the
// engine's next wake-up or a datagram, hands each datagram to the engine with
// its receive stamp, and sends what the engine sends: to the group
// (groupAddress, an IPv4 group of our own, TTL 1) or to one peer. The calls
// below take the engine's lock for a few microseconds; none of them waits for
// the network, so the driver's instruction loop and the metronome's thread may
// call them. The audio thread must not (it must not take a lock at all).
//
// Without peers (none there, or multicast blocked by a firewall) every answer
// is that of a client alone. A BandLink that cannot start (no multicast route,
// the group's port refused) is an error the driver takes as "play alone";
// --solo is simply not starting one.
#pragma once

#include "band/band_engine.hpp"
#include "platform/multicast.hpp"
#include "platform/thread.hpp"
#include "util/error.hpp"
#include "util/steady_time.hpp"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace kw::band {

// 239.255.0.0/16 is the IPv4 range for a site's own groups; 239.255.75.87
// ("K", "W") and port 17587 are the band's.
inline const platform::Endpoint groupAddress = platform::Endpoint::ipv4(0xEFFF4B57, 17587);

// The line for standard error when the band changes from `before` to `now`,
// if it changed in the number of other clients that click along.
std::optional<std::string> bandNotice(std::size_t before, const BandSummary& now);

struct BandLinkOptions {
    // The server's address and port as the client connected to it
    // ("192.0.2.7:187"): only the clients of one server make a band.
    std::string serverAddress;
    platform::Endpoint group = groupAddress;
    // Called on the band's thread with one line (without its line end) when
    // the number of other clients that agree with this one has changed and
    // held for `noticeHold`.
    std::function<void(std::string_view)> notice;
};

class BandLink {
public:
    static constexpr Nanos noticeHold = std::chrono::nanoseconds(std::chrono::seconds(2)).count();

    // Opens the sockets and starts the thread.
    static Result<std::unique_ptr<BandLink>>
    start(BandLinkOptions options,
          const platform::ThreadStarter& starter = platform::startStdThread);
    // Stops the thread and closes the sockets.
    ~BandLink();
    BandLink(const BandLink&) = delete;
    BandLink& operator=(const BandLink&) = delete;

    // The engine's calls (band_engine.hpp), on the steady clock's nanoseconds
    // (nanosNow in util/steady_time.hpp).
    InstructionId receivedInstruction(Tempo tempo, Nanos receipt);
    std::optional<GridAnswer> gridOrigin(InstructionId id, Nanos now,
                                         std::optional<Nanos> beat = std::nullopt);
    std::optional<BandGrid> bandGrid(Nanos now);
    BandSummary summary();

private:
    class Sender;

    BandLink(BandLinkOptions options, platform::MulticastSocket group,
             platform::MulticastSocket own, std::uint16_t ownPort);
    void run();
    void wake();
    void noticeIfChanged(Nanos now);

    BandLinkOptions options_;
    platform::MulticastSocket group_;
    platform::MulticastSocket own_;
    platform::Endpoint wakeAddress_;
    std::mutex mutex_;
    std::unique_ptr<BandEngine> engine_;
    bool stopping_ = false;
    std::thread thread_;
    // The notice's state, the band thread's only.
    std::size_t announced_ = 0;
    std::size_t seen_ = 0;
    Nanos seenSince_ = 0;
};

} // namespace kw::band
