// The band engine in simulation: how soon the band clocks of a band agree, how
// closely they and each instruction's beats agree after that, and what a
// datagram costs. Simulated time, so a minute of a band takes a moment.
//
//   band_sim [SEEDS [SECONDS]]
//
// SEEDS runs of each band (default 10), each SECONDS of simulated time
// (default 60; longer shows the windows once their first samples have aged
// out).
#include "band/band_simulation.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace kw::band;
using namespace kw::band::testing;

namespace {

// One band under test. Which client of a pair sends over noisy and which over quiet is drawn per
// run; giving both the same Way makes the links symmetric.
struct Scenario {
    const char* name;
    std::size_t clients;
    Way noisy; // one way of every pair
    Way quiet; // the other
};

struct Figures {
    // The -1 is only a placeholder: run() overwrites it with the last sampled time at which the
    // spread was over the limit, or 0 if it never was.
    double settledAt = -1;           // seconds until the spread stays within 0.1 ms
    std::vector<double> spreads;     // ms, from 10 s on
    std::vector<double> beatSpreads; // ms
    double engineNsPerDatagram = 0;
    double datagramsPerClientSecond = 0;
};

// Takes its values by copy, so sorting leaves the caller's order alone. p runs from 0 to 1 and the
// index is rounded down without interpolation: the median of 10 values is at 0.5 * 9 = 4.5, so
// index 4, the fifth smallest, and p = 1.0 gives the maximum.
double percentile(std::vector<double> values, double p) {
    // Without this, size() - 1 would wrap around for an empty vector.
    if (values.empty()) {
        return NAN;
    }
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    return values[at];
}

// Plays one band from time 0 to end. The clocks, link directions and instruction delays are drawn
// from the seed and the client count alone, so scenarios of equal size meet the same conditions
// under the same seed.
Figures run(const Scenario& scenario, std::uint64_t seed, Nanos end) {
    BandSimulation sim(seed);
    std::mt19937_64 random(seed * 7 + 1);
    std::uniform_real_distribution<double> offset(-10, 10);
    std::uniform_real_distribution<double> rate(-100, 100);
    for (std::size_t i = 0; i < scenario.clients; ++i) {
        sim.addClient(offset(random), rate(random), 0);
    }
    for (std::size_t i = 0; i < scenario.clients; ++i) {
        for (std::size_t j = i + 1; j < scenario.clients; ++j) {
            // A coin flip per pair picks the noisy direction, so that it doesn't always run from
            // the lower index to the higher.
            if (random() % 2 == 0) {
                sim.setPair(i, j, scenario.noisy, scenario.quiet);
            } else {
                sim.setPair(j, i, scenario.noisy, scenario.quiet);
            }
        }
    }
    // The server's instructions: every client gets each within 1–40 ms.
    std::uniform_real_distribution<double> serverDelay(1, 40);
    // One row per instruction, one handle per client. The last row belongs to tempo 97, which the
    // beat measurement below relies on through handles.back().
    std::vector<std::vector<std::size_t>> handles;
    const std::vector<std::pair<double, Tempo>> instructions = {
        {20.0, 120}, {20.3, 140}, {20.6, off}, {30.0, 97}};
    // All instructions are queued before the simulation runs. The closest ones are 300 ms apart
    // and delays end at 40 ms, so every client gets them in the same order.
    for (const auto& [at, tempo] : instructions) {
        handles.emplace_back();
        for (std::size_t i = 0; i < scenario.clients; ++i) {
            handles.back().push_back(sim.instruct(i, tempo, seconds(at) + ms(serverDelay(random))));
        }
    }
    Figures figures;
    double lastOver = 0;
    // Sampling every 100 ms also sets the resolution of settledAt.
    for (Nanos t = ms(100); t <= end; t += ms(100)) {
        sim.runUntil(t);
        double low = INFINITY;
        double high = -INFINITY;
        for (std::size_t i = 0; i < scenario.clients; ++i) {
            const double band = sim.bandTimeAt(i, t);
            low = std::min(low, band);
            high = std::max(high, band);
        }
        const double spread = (high - low) / 1e6;
        // Each later excess overwrites the earlier one: a spread over the limit at 2.3 s and again
        // at 41.0 s yields 41.0. A band still over it at the last sample yields about the whole
        // run length.
        if (spread > 0.1) {
            lastOver = static_cast<double>(t) / 1e9;
        }
        if (t >= seconds(10)) {
            figures.spreads.push_back(spread);
        }
        // The beats of the last tempo, once its phase has settled.
        if (t >= seconds(35)) {
            double first = INFINITY;
            double last = -INFINITY;
            // The number of the next beat after t, counted from the nominal 30 s. With an interval
            // of 0.6 s, t = 35 s gives 5 / 0.6 = 8 whole intervals, plus 1 is beat 9. All clients
            // are asked for the same number, so only their timing can differ.
            const Nanos beat = (t - seconds(30)) / intervalOf(97) + 1;
            for (const std::size_t handle : handles.back()) {
                const auto at = sim.beatAt(handle, beat);
                first = std::min(first, *at);
                last = std::max(last, *at);
            }
            figures.beatSpreads.push_back((last - first) / 1e6);
        }
    }
    figures.settledAt = lastOver;
    // All engine time is spread over the received datagrams, including time not spent on
    // receiving.
    figures.engineNsPerDatagram = static_cast<double>(sim.engineTime().count()) /
                                  static_cast<double>(sim.datagramsReceived());
    figures.datagramsPerClientSecond = static_cast<double>(sim.datagramsSent()) /
                                       static_cast<double>(scenario.clients) /
                                       (static_cast<double>(end) / 1e9);
    return figures;
}

} // namespace

int main(int argc, char** argv) {
    const std::uint64_t seeds = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10;
    const double length = argc > 2 ? std::strtod(argv[2], nullptr) : 60;
    // Text that isn't a number parses as 0 and ends up here. The negated comparison also catches
    // NaN, and 40 s leaves at least 5 s of beat samples, which start at 35 s.
    if (seeds < 1 || !(length >= 40)) {
        std::fprintf(stderr, "usage: band_sim [SEEDS [SECONDS]], SEEDS from 1, SECONDS from 40\n");
        return 2;
    }
    const Nanos end = seconds(length);
    const Way wifi{ms(4), ms(16), 0.03, 0.03, ms(30)};
    // Differs from wifi only in the jitter, 0.1 ms instead of 16 ms, so a pair using both has
    // lopsided jitter but equal loss and reordering.
    const Way wifiQuiet{ms(4), ms(0.1), 0.03, 0.03, ms(30)};
    const Way wired{ms(0.2), ms(0.05), 0.0, 0.0, 0};
    const std::vector<Scenario> scenarios = {
        {"3 clients, Wi-Fi jitter one way (4 ms + 0-16 ms / 4 ms + 0-0.1 ms), 3% loss, 3% "
         "reordered",
         3, wifi, wifiQuiet},
        {"3 clients, Wi-Fi jitter both ways (4 ms + 0-16 ms)", 3, wifi, wifi},
        {"8 clients, Wi-Fi jitter one way", 8, wifi, wifiQuiet},
        {"3 clients, wired (0.2 ms + 0-0.05 ms)", 3, wired, wired},
    };
    std::printf("%llu seeds each, %.0f s each; clock offsets of up to 10 s and rates up to 100 "
                "ppm either way\n",
                static_cast<unsigned long long>(seeds), length);
    for (const Scenario& scenario : scenarios) {
        std::vector<double> settled;
        std::vector<double> spreads;
        std::vector<double> beats;
        double cost = 0;
        double rate = 0;
        for (std::uint64_t seed = 1; seed <= seeds; ++seed) {
            Figures figures = run(scenario, seed, end);
            settled.push_back(figures.settledAt);
            // Samples of all seeds are pooled, so the percentiles cover every sample rather than
            // averaging per-run percentiles. A 60 s run adds 501 spreads, from 10.0 s to 60.0 s
            // inclusive.
            spreads.insert(spreads.end(), figures.spreads.begin(), figures.spreads.end());
            beats.insert(beats.end(), figures.beatSpreads.begin(), figures.beatSpreads.end());
            // Dividing here builds up a plain mean in which each run weighs the same, however many
            // datagrams it had.
            cost += figures.engineNsPerDatagram / static_cast<double>(seeds);
            rate += figures.datagramsPerClientSecond / static_cast<double>(seeds);
        }
        std::printf("\n%s\n", scenario.name);
        std::printf("  band clocks within 0.1 ms for good from: median %.1f s, worst %.1f s\n",
                    percentile(settled, 0.5), percentile(settled, 1.0));
        std::printf("  band clock spread from 10 s: median %.3f ms, p99 %.3f ms, max %.3f ms\n",
                    percentile(spreads, 0.5), percentile(spreads, 0.99), percentile(spreads, 1.0));
        std::printf("  beats of one instruction, from 5 s after it: median %.3f ms, p99 %.3f ms, "
                    "max %.3f ms apart\n",
                    percentile(beats, 0.5), percentile(beats, 0.99), percentile(beats, 1.0));
        std::printf("  engine time per datagram received (with the polls): %.1f us; %.1f "
                    "datagrams sent per client and second\n",
                    cost / 1e3, rate);
    }
    return 0;
}
