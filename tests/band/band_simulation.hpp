// A band of engines on simulated clocks and a simulated LAN, run in simulated
// time: each client's steady clock has its own offset and rate against true
// time, and each way between two clients its own delay, jitter, loss and
// reordering. Events run in the order of true time, so a minute of a band
// takes milliseconds and every run with one seed is the same.
#pragma once

#include "band/band_engine.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <vector>

namespace kw::band::testing {

inline constexpr Nanos ms(double value) {
    return static_cast<Nanos>(value * 1e6);
}
inline constexpr Nanos seconds(double value) {
    return static_cast<Nanos>(value * 1e9);
}

// One way between two clients: base + uniform(0, jitter), lost with `loss`,
// and with `reorder` held back a further `reorderBy` (so that later datagrams
// overtake it).
struct Way {
    Nanos base = ms(1);
    Nanos jitter = 0;
    double loss = 0;
    double reorder = 0;
    Nanos reorderBy = ms(30);
};

class BandSimulation {
public:
    explicit BandSimulation(std::uint64_t seed);

    // A client whose steady clock reads 5 h + offset at true time 0 and runs
    // `ratePpm` fast; it starts its engine at true time `joinAt`.
    std::size_t addClient(double offsetSeconds, double ratePpm, Nanos joinAt = 0);
    // The client stops at `at`: it sends and hears nothing more.
    void leave(std::size_t client, Nanos at);
    // Every way not set otherwise.
    void setDefaultWay(const Way& way) { defaultWay_ = way; }
    void setWay(std::size_t from, std::size_t to, const Way& way);
    // A Wi-Fi link whose jitter lies on one way: `noisy` on the way from `from` to
    // `to`, `quiet` back.
    void setPair(std::size_t from, std::size_t to, const Way& noisy, const Way& quiet) {
        setWay(from, to, noisy);
        setWay(to, from, quiet);
    }

    // Every datagram `client` sends is rewritten by `rewrite` before it goes
    // out: a client that lies, with a working engine behind the lies.
    void tamper(std::size_t client, std::function<void(PeerDatagram&)> rewrite) {
        clients_[client].tamper = std::move(rewrite);
    }

    // The server's instruction reaches `client` at true time `at`; the
    // returned handle names it for instructionId() once it has arrived.
    std::size_t instruct(std::size_t client, Tempo tempo, Nanos at);
    std::optional<InstructionId> instructionId(std::size_t handle) const;
    // Bytes that `client` receives at `at` as if sent from `from`.
    void inject(std::size_t client, std::vector<std::uint8_t> bytes, const platform::Endpoint& from,
                Nanos at);

    void runUntil(Nanos trueTime);
    Nanos now() const { return now_; }

    bool present(std::size_t client) const;
    BandEngine& engine(std::size_t client) { return *clients_[client].engine; }
    Nanos local(std::size_t client, Nanos trueTime) const;
    double trueTimeOf(std::size_t client, Nanos local) const;
    // The client's band time at true time `trueTime`, against true time.
    double bandTimeAt(std::size_t client, Nanos trueTime) const;
    // When beat `beat` of instruction `handle` falls in true time, as the
    // client places it if it asks now for that beat.
    std::optional<double> beatAt(std::size_t handle, Nanos beat);
    // The answer the client gives now for instruction `handle`.
    std::optional<GridAnswer> answerNow(std::size_t handle);
    const platform::Endpoint& address(std::size_t client) const { return clients_[client].address; }

    std::size_t datagramsSent() const { return datagramsSent_; }
    std::size_t datagramsReceived() const { return datagramsReceived_; }
    // Real time spent inside the engines' calls, for the benchmark.
    std::chrono::nanoseconds engineTime() const { return engineTime_; }

private:
    struct Client {
        std::unique_ptr<BandEngine> engine;
        Nanos base = 0;
        double rate = 0;
        Nanos joinAt = 0;
        Nanos leaveAt = -1;
        Nanos nextWake = 0;
        platform::Endpoint address;
        std::function<void(PeerDatagram&)> tamper;
    };

    struct Event {
        Nanos at = 0;
        std::uint64_t order = 0;
        std::size_t to = 0;
        std::vector<std::uint8_t> bytes;
        platform::Endpoint from;
        std::optional<std::size_t> instruction; // a handle, for an instruction

        bool operator>(const Event& other) const {
            return at != other.at ? at > other.at : order > other.order;
        }
    };

    struct Instructed {
        std::size_t client = 0;
        Tempo tempo = off;
        std::optional<InstructionId> id;
    };

    class Network;

    void deliver(std::size_t from, const Destination& to, std::span<const std::uint8_t> bytes);
    void schedule(Event event);
    const Way& way(std::size_t from, std::size_t to) const;

    std::mt19937_64 random_;
    std::vector<Client> clients_;
    std::vector<std::vector<std::optional<Way>>> ways_;
    Way defaultWay_;
    std::vector<Instructed> instructions_;
    std::priority_queue<Event, std::vector<Event>, std::greater<>> events_;
    std::uint64_t order_ = 0;
    Nanos now_ = 0;
    std::size_t datagramsSent_ = 0;
    std::size_t datagramsReceived_ = 0;
    std::chrono::nanoseconds engineTime_{0};
};

} // namespace kw::band::testing
