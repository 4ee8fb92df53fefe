// Measures where the clicks land: runs the client against a scripted server
// with a private PulseAudio null sink, records the sink's monitor, finds the
// click onsets and prints the interval error, CPU time and peak memory.
//
// Run through bench/click_timing.sh, which provides the private network
// namespace and the sound server.
#include "onsets.hpp"
#include "platform/process.hpp"
#include "serverkit/serverkit.hpp"
#include "support/child_process.hpp"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using kw::test::ChildProcess;
namespace serverkit = kw::serverkit;

struct CpuAndMemory {
    double cpuSeconds = 0;
    long peakKiB = 0;
};

CpuAndMemory sample(pid_t pid) {
    CpuAndMemory result;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(all.substr(all.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int index = 3; fields >> field && index <= 15; ++index) {
        if (index == 14 || index == 15) {
            ticks += std::stol(field);
        }
    }
    result.cpuSeconds = static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    result.peakKiB = static_cast<long>(kw::platform::peakMemoryKiB(pid).value_or(0));
    return result;
}

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "click_timing: %s\n", message.c_str());
    std::exit(1);
}

struct Phase {
    std::string name;
    std::string tempo; // payload of the tempo instruction
    std::chrono::seconds length;
    double expectedMs; // 0: no clicks expected
    std::int64_t startFrame = 0;
    std::int64_t endFrame = 0;
    double cpuSeconds = 0;
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * values.size())) - 1;
    return values[std::min(rank, values.size() - 1)];
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        die("usage: click_timing CLIENT KICK_MP3 SECONDS_AT_120 [RECORDER_LATENCY_MS]");
    }
    const std::string clientPath = std::filesystem::absolute(argv[1]).string();
    const std::string kickPath = argv[2];
    const auto mainLength = std::chrono::seconds(std::atoi(argv[3]));
    const std::string recorderLatency = argc == 5 ? argv[4] : "20";

    char pattern[] = "/tmp/knockwright-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        die("mkdtemp failed");
    }
    const std::filesystem::path work = pattern;
    std::filesystem::copy_file(kickPath, work / "kick.mp3");

    // The recorder starts first, so frame 0 of the recording is its start.
    ChildProcess::Options recordOptions;
    recordOptions.argv = {"/usr/bin/parec",
                          "--device=kwsink.monitor",
                          "--format=s16le",
                          "--rate=44100",
                          "--channels=2",
                          "--raw",
                          "--latency-msec=" + recorderLatency};
    recordOptions.pipeStdin = false;
    recordOptions.workingDirectory = "/";
    auto recorder = ChildProcess::start(recordOptions);
    if (!recorder) {
        die(recorder.error().message);
    }

    auto listener = serverkit::Listener::listen("127.0.0.1", 187);
    if (!listener) {
        die(listener.error().message);
    }
    ChildProcess::Options clientOptions;
    clientOptions.argv = {clientPath};
    clientOptions.workingDirectory = work.string();
    clientOptions.pipeStdin = false;
    auto client = ChildProcess::start(clientOptions);
    if (!client) {
        die(client.error().message);
    }
    while (!kw::test::udpPortBound(25565)) {
        std::this_thread::sleep_for(5ms);
    }
    if (auto sent = serverkit::sendDatagram("Quillmarch Listener v1.0", "127.0.0.1", 25565);
        !sent) {
        die(sent.error().message);
    }
    auto server = (*listener).accept(10s);
    if (!server || !server->send("Welcome to Quillmarch!\r\n") || !server->readLine(10s)) {
        die("the client did not join");
    }
    // Let the sound server take the new stream into its steady state.
    std::this_thread::sleep_for(4s);

    std::vector<Phase> phases = {
        {"tempo 120", "120", mainLength, 500.0},
        {"tempo 60000 (back to back)", "60000", 10s, 0.0},
        {"metronome off", "off", 10s, 0.0},
    };
    for (auto& phase : phases) {
        const CpuAndMemory before = sample((*client)->pid());
        if (!server->send("5\r\n" + phase.tempo + "\r\n")) {
            die("send failed");
        }
        std::this_thread::sleep_for(phase.length);
        phase.cpuSeconds = sample((*client)->pid()).cpuSeconds - before.cpuSeconds;
    }
    const CpuAndMemory final = sample((*client)->pid());
    server->shutdownSend();
    (*client)->wait(10s);
    std::this_thread::sleep_for(2500ms); // what the sink still holds
    (*recorder)->signal(SIGTERM);
    (*recorder)->wait(10s);

    const std::string raw = (*recorder)->out();
    std::vector<std::int16_t> samples(raw.size() / 2);
    std::memcpy(samples.data(), raw.data(), samples.size() * 2);
    const auto onsets = kw::analysis::findOnsets(samples);
    std::filesystem::remove_all(work);

    // The phases are found in the recording by their clicks: the 120 phase is
    // the run of onsets about 500 ms apart.
    std::vector<double> intervals;
    std::size_t first120 = 0;
    while (first120 + 1 < onsets.size() &&
           std::abs((onsets[first120 + 1] - onsets[first120]) / 44.1 - 500.0) > 50.0) {
        ++first120;
    }
    std::size_t last120 = first120;
    while (last120 + 1 < onsets.size() &&
           std::abs((onsets[last120 + 1] - onsets[last120]) / 44.1 - 500.0) <= 50.0) {
        intervals.push_back((onsets[last120 + 1] - onsets[last120]) / 44.1);
        ++last120;
    }
    std::vector<double> errors;
    for (double interval : intervals) {
        errors.push_back(std::abs(interval - 500.0));
    }
    const double clicks120 = intervals.empty() ? 0 : static_cast<double>(intervals.size() + 1);
    const double expected120 = static_cast<double>(mainLength.count()) * 2.0;
    const double mean = intervals.empty()
                            ? 0
                            : std::accumulate(intervals.begin(), intervals.end(), 0.0) /
                                  static_cast<double>(intervals.size());
    const double meanError = errors.empty() ? 0
                                            : std::accumulate(errors.begin(), errors.end(), 0.0) /
                                                  static_cast<double>(errors.size());
    double variance = 0;
    for (double interval : intervals) {
        variance += (interval - mean) * (interval - mean);
    }
    const double deviation =
        intervals.size() > 1 ? std::sqrt(variance / static_cast<double>(intervals.size() - 1)) : 0;

    // The grid that fits the 120 run best (least squares of onset time over
    // click number): its period against the asked 500 ms, and each click's
    // distance from it. A delay that drifts shows here as a sawtooth that
    // the intervals alone hide.
    std::vector<double> phase;
    double periodMs = 0;
    if (last120 > first120 + 1) {
        const double n = static_cast<double>(last120 - first120 + 1);
        double sumX = 0, sumY = 0, sumXX = 0, sumXY = 0;
        for (std::size_t i = first120; i <= last120; ++i) {
            const double x = static_cast<double>(i - first120);
            const double y = static_cast<double>(onsets[i]) / 44.1;
            sumX += x;
            sumY += y;
            sumXX += x * x;
            sumXY += x * y;
        }
        periodMs = (n * sumXY - sumX * sumY) / (n * sumXX - sumX * sumX);
        const double offset = (sumY - periodMs * sumX) / n;
        for (std::size_t i = first120; i <= last120; ++i) {
            phase.push_back(static_cast<double>(onsets[i]) / 44.1 -
                            (offset + periodMs * static_cast<double>(i - first120)));
        }
    }
    double phaseSquares = 0;
    std::vector<double> phaseMagnitudes;
    for (double p : phase) {
        phaseSquares += p * p;
        phaseMagnitudes.push_back(std::abs(p));
    }
    const double phaseDeviation =
        phase.empty() ? 0 : std::sqrt(phaseSquares / static_cast<double>(phase.size()));

    // Back to back: the onsets after the 120 run, before the recording ends.
    std::vector<double> fast;
    for (std::size_t i = last120 + 1; i + 1 < onsets.size(); ++i) {
        const double gap = (onsets[i + 1] - onsets[i]) / 44.1;
        if (gap < 200.0) {
            fast.push_back(gap);
        }
    }
    const double fastMean = fast.empty() ? 0
                                         : std::accumulate(fast.begin(), fast.end(), 0.0) /
                                               static_cast<double>(fast.size());

    std::printf("recording: %.1f s, %zu onsets\n", static_cast<double>(samples.size()) / 88200.0,
                onsets.size());
    std::printf("tempo 120 over %lld s: %.0f clicks (%.0f expected), mean interval %.3f ms\n",
                static_cast<long long>(mainLength.count()), clicks120, expected120, mean);
    std::printf("  |interval - 500 ms|: mean %.3f ms, std dev of interval %.3f ms, p99 %.3f ms, "
                "max %.3f ms\n",
                meanError, deviation, percentile(errors, 99), percentile(errors, 100));
    std::printf("  fitted grid: period %.4f ms (%+.0f ppm); phase around it: rms %.3f ms, "
                "p99 %.3f ms, max %.3f ms\n",
                periodMs, periodMs == 0 ? 0.0 : (periodMs / 500.0 - 1.0) * 1e6, phaseDeviation,
                percentile(phaseMagnitudes, 99), percentile(phaseMagnitudes, 100));
    std::printf("  phase per click (ms):");
    for (double p : phase) {
        std::printf(" %.2f", p);
    }
    std::printf("\n");
    std::printf("tempo 60000: %zu back-to-back intervals, mean %.2f ms\n", fast.size(), fastMean);
    for (const auto& phase : phases) {
        std::printf("CPU during %s: %.2f s in %lld s = %.2f %% of one core\n", phase.name.c_str(),
                    phase.cpuSeconds, static_cast<long long>(phase.length.count()),
                    100.0 * phase.cpuSeconds / static_cast<double>(phase.length.count()));
    }
    std::printf("client CPU over the whole run: %.2f s; peak memory (VmHWM): %ld KiB\n",
                final.cpuSeconds, final.peakKiB);
    return 0;
}
