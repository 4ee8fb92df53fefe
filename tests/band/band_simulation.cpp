/*
 * Runs several band engines in one process on simulated time, each with its own clock error and
 * network ways. `runUntil` takes the earliest queued event or client wake-up, moves `now_` to it
 * and calls that client's engine; what the engine sends comes back through `Network` to `deliver`,
 * which queues a copy for each receiver. The queue and `now_` are in true time while engines see
 * only local time, so `local` and `trueTimeOf` convert at the border. Losses, delays and ids draw
 * on one seeded generator, so a run depends on the seed and the order of calls. Add clients first,
 * as the other calls name them by index.
 */
#include "band/band_simulation.hpp"

#include <algorithm>
#include <cmath>

namespace kw::band::testing {

namespace {

// What a local clock with no offset shows at true time zero; it leaves room for negative offsets.
constexpr Nanos steadyBase = seconds(5 * 3600);

} // namespace

// Ties an engine's sends to the client they come from. `runUntil` makes one on the stack for each
// engine call, so it must not be used after that call.
class BandSimulation::Network final : public Outbox {
public:
    Network(BandSimulation& simulation, std::size_t from) : simulation_(simulation), from_(from) {}

    void send(const Destination& to, std::span<const std::uint8_t> bytes) override {
        simulation_.deliver(from_, to, bytes);
    }

private:
    BandSimulation& simulation_;
    std::size_t from_;
};

BandSimulation::BandSimulation(std::uint64_t seed) : random_(seed) {}

std::size_t BandSimulation::addClient(double offsetSeconds, double ratePpm, Nanos joinAt) {
    const std::size_t index = clients_.size();
    Client client;
    client.base = steadyBase + seconds(offsetSeconds);
    client.rate = ratePpm * 1e-6;
    client.joinAt = joinAt;
    client.nextWake = joinAt;
    // Made from the index and so different for each client; `deliver` finds the receiver of a
    // unicast by it.
    client.address =
        platform::Endpoint::ipv4(0x0a000001 + static_cast<std::uint32_t>(index), 40000);
    EngineOptions options;
    options.band = bandIdOf("192.0.2.7:187");
    // The set low bit keeps the id from ever being zero.
    options.self = random_() | 1;
    options.seed = random_();
    options.start = 0; // set when it joins
    // Wall clocks a few seconds apart, as NTP leaves them.
    options.wallSeconds =
        1'700'000'000 + joinAt / seconds(1) + static_cast<std::int64_t>(random_() % 3);
    // The client has to be in `clients_` before `local` can read its base and rate. With no offset
    // and 50 ppm, joining at 10 s gives a start of 18,010 s plus 0.5 ms.
    clients_.push_back(std::move(client));
    clients_.back().engine = nullptr;
    // The engine starts when the client joins, on its own clock.
    options.start = local(index, joinAt);
    clients_.back().engine = std::make_unique<BandEngine>(options);
    // Keeps the table square: a new column in each old row, then a new row. Ways already set
    // survive, and the empty cells mean the default way.
    for (auto& row : ways_) {
        row.resize(clients_.size());
    }
    ways_.emplace_back(clients_.size());
    return index;
}

void BandSimulation::leave(std::size_t client, Nanos at) {
    clients_[client].leaveAt = at;
}

// Sets one direction only, so a symmetric path takes two calls and an asymmetric one is easy to
// build.
void BandSimulation::setWay(std::size_t from, std::size_t to, const Way& way) {
    ways_[from][to] = way;
}

const Way& BandSimulation::way(std::size_t from, std::size_t to) const {
    return ways_[from][to] ? *ways_[from][to] : defaultWay_;
}

bool BandSimulation::present(std::size_t client) const {
    const Client& c = clients_[client];
    // A negative `leaveAt` means the client never leaves. It is present at `joinAt` but no longer
    // at `leaveAt`.
    return now_ >= c.joinAt && (c.leaveAt < 0 || now_ < c.leaveAt);
}

Nanos BandSimulation::local(std::size_t client, Nanos trueTime) const {
    const Client& c = clients_[client];
    // Only the small drift term passes through floating point; base and true time are added as
    // integers and lose nothing.
    return c.base + trueTime +
           static_cast<Nanos>(std::llround(static_cast<double>(trueTime) * c.rate));
}

double BandSimulation::trueTimeOf(std::size_t client, Nanos local) const {
    const Client& c = clients_[client];
    return static_cast<double>(local - c.base) / (1 + c.rate);
}

double BandSimulation::bandTimeAt(std::size_t client, Nanos trueTime) const {
    return static_cast<double>(clients_[client].engine->clock().toBand(local(client, trueTime)));
}

// Returns a handle at once, but the instruction has no id until `runUntil` reaches `at` and the
// engine hands one out.
std::size_t BandSimulation::instruct(std::size_t client, Tempo tempo, Nanos at) {
    instructions_.push_back({client, tempo, std::nullopt});
    Event event;
    event.at = at;
    event.to = client;
    event.instruction = instructions_.size() - 1;
    schedule(std::move(event));
    return instructions_.size() - 1;
}

std::optional<InstructionId> BandSimulation::instructionId(std::size_t handle) const {
    return instructions_[handle].id;
}

// Goes straight into the queue, past `deliver`: no loss, delay or tampering applies, and it is not
// counted as sent.
void BandSimulation::inject(std::size_t client, std::vector<std::uint8_t> bytes,
                            const platform::Endpoint& from, Nanos at) {
    Event event;
    event.at = at;
    event.to = client;
    event.bytes = std::move(bytes);
    event.from = from;
    schedule(std::move(event));
}

std::optional<GridAnswer> BandSimulation::answerNow(std::size_t handle) {
    const Instructed& instructed = instructions_[handle];
    if (!instructed.id) {
        return std::nullopt;
    }
    return clients_[instructed.client].engine->gridOrigin(*instructed.id,
                                                          local(instructed.client, now_));
}

std::optional<double> BandSimulation::beatAt(std::size_t handle, Nanos beat) {
    const auto answer = answerNow(handle);
    if (!answer) {
        return std::nullopt;
    }
    const Instructed& instructed = instructions_[handle];
    const Nanos interval = intervalOf(instructed.tempo);
    // Asks twice: the first origin places the beat roughly, the second is the origin that holds at
    // that time. With a 500 ms interval beat 4 lies 2 s after it. The result is in true time, so
    // beats of different clients compare directly.
    const auto exact = clients_[instructed.client].engine->gridOrigin(
        *instructed.id, local(instructed.client, now_), answer->origin + beat * interval);
    return trueTimeOf(instructed.client, exact->origin + beat * interval);
}

void BandSimulation::schedule(Event event) {
    event.order = order_++;
    events_.push(std::move(event));
}

void BandSimulation::deliver(std::size_t from, const Destination& to,
                             std::span<const std::uint8_t> bytes) {
    ++datagramsSent_;
    // Declared out here because `bytes` may point into it until `sendTo` has copied the datagram
    // for the last receiver.
    DatagramBytes rewritten;
    if (clients_[from].tamper) {
        auto datagram = decode(bytes);
        if (datagram) {
            // Runs once per send, so all receivers of a group datagram get the same altered
            // content.
            clients_[from].tamper(*datagram);
            bytes = encode(*datagram, rewritten);
        }
    }
    const auto sendTo = [&](std::size_t target) {
        // The sender's own looped copy takes this short way, whatever `setWay` holds for the pair.
        const Way& w = target == from ? Way{ms(0.05)} : way(from, target);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        // The draw is at least 0 and below 1, so a loss of 0 drops nothing and a loss of 1
        // everything.
        if (unit(random_) < w.loss) {
            return;
        }
        Nanos delay = w.base + static_cast<Nanos>(unit(random_) * static_cast<double>(w.jitter));
        // The extra delay lets datagrams sent later overtake this one.
        if (unit(random_) < w.reorder) {
            delay += w.reorderBy;
        }
        Event event;
        event.at = now_ + delay;
        event.to = target;
        event.bytes.assign(bytes.begin(), bytes.end());
        event.from = clients_[from].address;
        schedule(std::move(event));
    };
    if (to.group) {
        // The group reaches every client, the sender too (multicast loop).
        for (std::size_t target = 0; target < clients_.size(); ++target) {
            sendTo(target);
        }
        return;
    }
    for (std::size_t target = 0; target < clients_.size(); ++target) {
        if (clients_[target].address == to.peer) {
            sendTo(target);
        }
    }
}

void BandSimulation::runUntil(Nanos trueTime) {
    for (;;) {
        // The next thing to happen: a datagram or instruction, or a wake-up.
        Nanos next = trueTime;
        std::optional<std::size_t> waking;
        for (std::size_t i = 0; i < clients_.size(); ++i) {
            const Client& c = clients_[i];
            // Strictly before, so a wake-up due exactly at `trueTime` waits for the next run,
            // while an event due then still happens in this one. An event also goes before a
            // wake-up at the same instant.
            if (c.nextWake < next && (c.leaveAt < 0 || c.nextWake < c.leaveAt)) {
                next = c.nextWake;
                waking = i;
            }
        }
        if (!events_.empty() && events_.top().at <= next) {
            Event event = events_.top();
            events_.pop();
            // An event scheduled for a time already past happens now; simulated time never runs
            // backwards.
            now_ = std::max(now_, event.at);
            Client& c = clients_[event.to];
            // Presence is judged on arrival, not on sending. An instruction that reaches an absent
            // client is dropped too, and its handle never gets an id.
            if (now_ < c.joinAt || (c.leaveAt >= 0 && now_ >= c.leaveAt)) {
                continue;
            }
            Network out(*this, event.to);
            const Nanos here = local(event.to, now_);
            if (event.instruction) {
                Instructed& instructed = instructions_[*event.instruction];
                instructed.id = c.engine->receivedInstruction(instructed.tempo, here);
                // As BandLink does: the engine's thread is woken to tell the band.
                c.nextWake = now_;
                continue;
            }
            // Real time, measured around the engine call alone; it feeds only `engineTime_` and
            // does not touch the simulated clock.
            const auto started = std::chrono::steady_clock::now();
            c.engine->receive(event.bytes, event.from, here, here, out);
            engineTime_ += std::chrono::steady_clock::now() - started;
            ++datagramsReceived_;
            continue;
        }
        if (!waking) {
            now_ = std::max(now_, trueTime);
            return;
        }
        now_ = std::max(now_, next);
        Client& c = clients_[*waking];
        Network out(*this, *waking);
        const auto started = std::chrono::steady_clock::now();
        const Nanos wakeLocal = c.engine->poll(local(*waking, now_), out);
        engineTime_ += std::chrono::steady_clock::now() - started;
        // Back to true time, never before now, so a wake-up cannot spin.
        const auto wakeTrue = static_cast<Nanos>(std::ceil(trueTimeOf(*waking, wakeLocal)));
        c.nextWake = std::max(wakeTrue, now_ + 1);
    }
}

} // namespace kw::band::testing
