// How far a device's line (DeviceTimeline) lies from the truth when the
// device's reports scatter, its clock runs off the system's, or its own
// estimate wanders as ALSA's PulseAudio plugin's does in a stream's first
// seconds. Simulated reports, 90 s each, one every buffer; the error is
// counted from the third second. Usage: timeline_wander [FRAMES_PER_BUFFER]
#include "audio/format.hpp"
#include "audio/output/device_timeline.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kw::audio::DeviceTimeline;
using kw::audio::outputRate;
using Clock = DeviceTimeline::Clock;

// Milliseconds off the truth at `seconds`: the shape of a measured run of
// the plugin, down to -1.5 ms over 7 s and back over 22 s.
double pluginWander(double seconds) {
    if (seconds < 1) {
        return 0;
    }
    if (seconds < 8) {
        return -1.5 * (seconds - 1) / 7;
    }
    if (seconds < 30) {
        return -1.5 + 1.5 * (seconds - 8) / 22;
    }
    return 0;
}

double noWander(double) {
    return 0;
}

void run(const char* name, double ppm, double scatterMs, double (*wander)(double),
         std::int64_t frames) {
    std::mt19937 random(7);
    std::normal_distribution<double> scatter(0, scatterMs);
    DeviceTimeline timeline;
    timeline.open();
    const Clock::time_point start = Clock::time_point{} + 1000h;
    std::vector<double> errors;
    int restarts = 0;
    for (std::int64_t k = 0; k * frames < 90 * outputRate; ++k) {
        const double seconds = static_cast<double>(k * frames) / outputRate;
        const auto truth =
            start + std::chrono::nanoseconds(std::llround(seconds * (1 + ppm * 1e-6) * 1e9)) + 60ms;
        const auto reported = truth + std::chrono::nanoseconds(
                                          std::llround((scatter(random) + wander(seconds)) * 1e6));
        const auto timed = timeline.buffer(truth - 60ms, reported, frames);
        restarts += timed.restartFit ? 1 : 0;
        if (seconds >= 3) {
            errors.push_back(std::abs(static_cast<double>((timed.at - truth).count())) / 1e6);
        }
    }
    std::sort(errors.begin(), errors.end());
    std::printf("%-52s p99 %.3f ms, largest %.3f ms, restarts %d\n", name,
                errors[errors.size() * 99 / 100], errors.back(), restarts);
}

} // namespace

int main(int argc, char** argv) {
    const std::int64_t frames = argc > 1 ? std::atoll(argv[1]) : 1024;
    if (frames <= 0) {
        std::fprintf(stderr, "timeline_wander: FRAMES_PER_BUFFER must be positive\n");
        return 2;
    }
    std::printf("%lld frames a buffer; |line - truth| from the third second:\n",
                static_cast<long long>(frames));
    run("no drift, scatter 0.05 ms (sd)", 0, 0.05, noWander, frames);
    run("no drift, scatter 0.3 ms", 0, 0.3, noWander, frames);
    run("100 ppm, scatter 0.05 ms", 100, 0.05, noWander, frames);
    run("200 ppm, scatter 0.05 ms", 200, 0.05, noWander, frames);
    run("200 ppm, scatter 0.3 ms", 200, 0.3, noWander, frames);
    run("-200 ppm, scatter 0.3 ms", -200, 0.3, noWander, frames);
    run("300 ppm, scatter 0.05 ms", 300, 0.05, noWander, frames);
    run("500 ppm, scatter 0.05 ms", 500, 0.05, noWander, frames);
    run("the plugin's wander, scatter 0.05 ms", 0, 0.05, pluginWander, frames);
    run("the plugin's wander at 100 ppm, scatter 0.05 ms", 100, 0.05, pluginWander, frames);
    return 0;
}
