#include "band/band_link.hpp"
#include "util/steady_time.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <random>

namespace kw::band {

namespace {

// A datagram of one byte from the link itself: nothing for the engine, only a
// reason for the thread to look again now.
constexpr std::uint8_t wakeByte = 0x57;

// The most datagrams taken from a socket at one wake-up, so that a flood
// still leaves the engine its polls.
constexpr int receivesPerWake = 64;

std::string milliseconds(Nanos value) {
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%.2f", static_cast<double>(value) / 1e6);
    return text.data();
}

} // namespace

std::optional<std::string> bandNotice(std::size_t before, const BandSummary& now) {
    if (now.peers == before) {
        return std::nullopt;
    }
    if (now.peers == 0) {
        return "knockwright: clicking alone; no other client of this server answers";
    }
    return "knockwright: clicking with " + std::to_string(now.peers) + " other client" +
           (now.peers == 1 ? "" : "s") + "; clocks agree within " + milliseconds(now.agreement) +
           " ms";
}

class BandLink::Sender final : public Outbox {
public:
    Sender(platform::MulticastSocket& own, const platform::Endpoint& group)
        : own_(own), group_(group) {}

    void send(const Destination& to, std::span<const std::uint8_t> bytes) override {
        // A datagram that cannot go (no route, a full buffer) is as lost as
        // one dropped on the way; the band does without it.
        (void)own_.sendTo(bytes, to.group ? group_ : to.peer);
    }

private:
    platform::MulticastSocket& own_;
    const platform::Endpoint& group_;
};

Result<std::unique_ptr<BandLink>> BandLink::start(BandLinkOptions options,
                                                  const platform::ThreadStarter& starter) {
    if (auto started = platform::initNetwork(); !started) {
        return std::unexpected(started.error());
    }
    auto group = platform::MulticastSocket::joinGroup(options.group);
    if (!group) {
        return std::unexpected(group.error());
    }
    auto own = platform::MulticastSocket::openUnicast();
    if (!own) {
        return std::unexpected(own.error());
    }
    auto port = own->localPort();
    if (!port) {
        return std::unexpected(port.error());
    }
    std::unique_ptr<BandLink> link(
        new BandLink(std::move(options), std::move(*group), std::move(*own), *port));
    auto thread = platform::startThread(
        "the band's thread", [raw = link.get()] { raw->run(); }, starter);
    if (!thread) {
        return std::unexpected(thread.error());
    }
    link->thread_ = std::move(*thread);
    return link;
}

BandLink::BandLink(BandLinkOptions options, platform::MulticastSocket group,
                   platform::MulticastSocket own, std::uint16_t ownPort)
    : options_(std::move(options)), group_(std::move(group)), own_(std::move(own)),
      wakeAddress_(platform::Endpoint::ipv4(0x7f000001, ownPort)) {
    std::random_device device;
    const auto draw = [&] { return (std::uint64_t{device()} << 32) | device(); };
    EngineOptions engine;
    engine.band = bandIdOf(options_.serverAddress);
    engine.self = draw() | 1;
    engine.seed = draw();
    engine.start = nanosNow();
    engine.wallSeconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    engine_ = std::make_unique<BandEngine>(engine);
}

BandLink::~BandLink() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void BandLink::wake() {
    const std::array<std::uint8_t, 1> byte{wakeByte};
    (void)own_.sendTo(byte, wakeAddress_);
}

InstructionId BandLink::receivedInstruction(Tempo tempo, Nanos receipt) {
    InstructionId id = 0;
    {
        std::lock_guard lock(mutex_);
        id = engine_->receivedInstruction(tempo, receipt);
    }
    // The band hears of it at once, not at the thread's next wake-up.
    wake();
    return id;
}

std::optional<GridAnswer> BandLink::gridOrigin(InstructionId id, Nanos now,
                                               std::optional<Nanos> beat) {
    std::lock_guard lock(mutex_);
    return engine_->gridOrigin(id, now, beat);
}

std::optional<BandGrid> BandLink::bandGrid(Nanos now) {
    std::lock_guard lock(mutex_);
    return engine_->bandGrid(now);
}

BandSummary BandLink::summary() {
    std::lock_guard lock(mutex_);
    return engine_->summary();
}

void BandLink::noticeIfChanged(Nanos now) {
    const BandSummary summary = engine_->summary();
    if (summary.peers != seen_) {
        seen_ = summary.peers;
        seenSince_ = now;
    }
    if (seen_ != announced_ && now - seenSince_ >= noticeHold) {
        const auto line = bandNotice(announced_, summary);
        announced_ = seen_;
        if (line && options_.notice) {
            options_.notice(*line);
        }
    }
}

void BandLink::run() {
    Sender sender(own_, options_.group);
    std::array<std::uint8_t, maxDatagramSize + 1> buffer{};
    const std::array<platform::MulticastSocket*, 2> sockets = {&group_, &own_};
    const std::array<const platform::MulticastSocket*, 2> waitedOn = {&group_, &own_};
    for (;;) {
        Nanos next = 0;
        Nanos now = nanosNow();
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                return;
            }
            next = engine_->poll(now, sender);
            noticeIfChanged(now);
        }
        // Until the engine's next wake-up, a datagram, or a second: the
        // notice's hold is looked at again then too.
        const auto limit = std::chrono::nanoseconds(std::clamp<Nanos>(
            next - now, 0, std::chrono::nanoseconds(std::chrono::seconds(1)).count()));
        auto ready = platform::waitForDatagrams(waitedOn, limit);
        if (!ready) {
            // A wait that fails is not retried at once: the thread sleeps out
            // the limit, so a broken socket costs no CPU.
            std::unique_lock lock(mutex_);
            std::condition_variable idle;
            idle.wait_for(lock, limit, [this] { return stopping_; });
            continue;
        }
        for (platform::MulticastSocket* socket : sockets) {
            for (int i = 0; i < receivesPerWake; ++i) {
                auto received = socket->receive(buffer);
                if (!received) {
                    continue; // an oversized datagram or an ICMP error: the next one
                }
                if (!*received) {
                    break;
                }
                const platform::StampedDatagram& datagram = **received;
                if (datagram.size == 1 && buffer[0] == wakeByte) {
                    continue;
                }
                std::lock_guard lock(mutex_);
                engine_->receive({buffer.data(), datagram.size}, datagram.sender,
                                 datagram.receivedAt, nanosNow(), sender);
            }
        }
    }
}

} // namespace kw::band
