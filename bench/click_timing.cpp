// Measures where the clicks land: runs the client against a scripted server
// with a private sound server's null sink, records the sink's monitor, finds
// the click onsets and prints the interval error, the phase around the
// best-fitting grid, the first clicks after a join, the recovery after the
// sound server restarts, CPU time and peak memory.
//
// Run through bench/click_timing.sh, which provides the private network
// namespace and the sound server.
#include "figures.hpp"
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

using kw::bench::percentile;
using kw::bench::words;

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

// The recording's frames per millisecond: 44.1, or KW_BENCH_RATE / 1000.
double framesPerMs = 44.1;

// parec on the sink's monitor, or the command KW_BENCH_RECORDER names (raw
// s16le stereo at KW_BENCH_RATE on its standard output).
std::unique_ptr<ChildProcess>
startRecorder(const std::string& latencyMs,
              const char* command = std::getenv("KW_BENCH_RECORDER")) {
    ChildProcess::Options options;
    options.argv = {"/usr/bin/parec", "--device=kwsink.monitor",
                    "--format=s16le", "--rate=44100",
                    "--channels=2",   "--raw"};
    // "default": the recorder's own choice, a fragment of about 2 s, which
    // sets the sink's latency until a client asks for less.
    if (latencyMs != "default") {
        options.argv.push_back("--latency-msec=" + latencyMs);
    }
    if (command != nullptr) {
        options.argv = words(command);
    }
    options.pipeStdin = false;
    options.workingDirectory = "/";
    auto recorder = ChildProcess::start(options);
    if (!recorder) {
        die(recorder.error().message);
    }
    return std::move(*recorder);
}

std::vector<std::int64_t> stopAndFindOnsets(ChildProcess& recorder) {
    recorder.signal(SIGTERM);
    recorder.wait(10s);
    const std::string raw = recorder.out();
    std::vector<std::int16_t> samples(raw.size() / 2);
    std::memcpy(samples.data(), raw.data(), samples.size() * 2);
    const auto onsets = kw::analysis::findOnsets(samples);
    return {onsets.begin(), onsets.end()};
}

// The grid that fits the clicks best (least squares of onset time over beat
// number): its period, and the time of beat 0, in ms.
struct Grid {
    double periodMs = 0;
    double offsetMs = 0;
    double at(std::int64_t beat) const { return offsetMs + periodMs * static_cast<double>(beat); }
};

Grid fitGrid(const std::vector<std::int64_t>& beats, const std::vector<double>& timesMs) {
    Grid grid;
    if (beats.size() < 2) {
        return grid;
    }
    const double n = static_cast<double>(beats.size());
    double sumX = 0, sumY = 0, sumXX = 0, sumXY = 0;
    for (std::size_t i = 0; i < beats.size(); ++i) {
        const double x = static_cast<double>(beats[i]);
        sumX += x;
        sumY += timesMs[i];
        sumXX += x * x;
        sumXY += x * timesMs[i];
    }
    grid.periodMs = (n * sumXY - sumX * sumY) / (n * sumXX - sumX * sumX);
    grid.offsetMs = (sumY - grid.periodMs * sumX) / n;
    return grid;
}

// Another JACK metronome beside the client (KW_BENCH_BESIDE), recorded on a
// port of its own: the same figures of its steady clicks at tempo 120, from
// its first click to the end of the client's run at 120.
void printSteady(const std::string& who, const std::vector<std::int64_t>& onsets) {
    std::vector<std::int64_t> beats;
    std::vector<double> times;
    for (std::int64_t onset : onsets) {
        const double t = static_cast<double>(onset - onsets.front()) / framesPerMs;
        beats.push_back(std::llround(t / 500.0));
        times.push_back(t);
    }
    std::vector<double> intervals;
    for (std::size_t i = 1; i < beats.size(); ++i) {
        if (beats[i] == beats[i - 1] + 1) {
            intervals.push_back(times[i] - times[i - 1]);
        }
    }
    const double mean = intervals.empty()
                            ? 0
                            : std::accumulate(intervals.begin(), intervals.end(), 0.0) /
                                  static_cast<double>(intervals.size());
    std::vector<double> deviations;
    for (double interval : intervals) {
        deviations.push_back(std::abs(interval - mean));
    }
    std::vector<std::int64_t> settledBeats;
    std::vector<double> settledTimes;
    for (std::size_t i = 0; i < beats.size(); ++i) {
        if (beats[i] >= 10) {
            settledBeats.push_back(beats[i]);
            settledTimes.push_back(times[i]);
        }
    }
    const Grid grid = fitGrid(settledBeats, settledTimes);
    std::vector<double> phases;
    double squares = 0;
    for (std::size_t i = 0; i < settledBeats.size() && grid.periodMs != 0; ++i) {
        const double phase = settledTimes[i] - grid.at(settledBeats[i]);
        squares += phase * phase;
        phases.push_back(std::abs(phase));
    }
    std::printf("%s: %zu clicks, mean interval %.4f ms\n", who.c_str(), onsets.size(), mean);
    std::printf("  |interval - mean interval|: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
                percentile(deviations, 50), percentile(deviations, 99),
                percentile(deviations, 100));
    std::printf("  fitted grid (from the 5th second): period %.4f ms (%+.1f ppm); phase around "
                "it: rms %.3f ms, p99 %.3f ms, max %.3f ms\n",
                grid.periodMs, grid.periodMs == 0 ? 0.0 : (grid.periodMs / 500.0 - 1.0) * 1e6,
                phases.empty() ? 0.0 : std::sqrt(squares / static_cast<double>(phases.size())),
                percentile(phases, 99), percentile(phases, 100));
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        die("usage: click_timing CLIENT KICK_MP3 SECONDS_AT_120 [RECORDER_LATENCY_MS]\n"
            "  CLIENT may be a command of several words (e.g. wine64 knockwright.exe);\n"
            "  KW_BENCH_CLIENT_ARGS: words the client is started with after its own;\n"
            "  KW_BENCH_RESTART: a command that restarts the sound server (recovery);\n"
            "  KW_BENCH_PHASES: a file for the phase of each click at tempo 120;\n"
            "  KW_BENCH_STALLS=SECONDS[:MS]: stop the client for MS (300) ms every SECONDS\n"
            "    at tempo 120 (a machine too busy to run it), so the sound server runs dry;\n"
            "  KW_BENCH_RECORDER: a recorder of raw s16le stereo instead of parec, at\n"
            "    KW_BENCH_RATE (44100) frames a second;\n"
            "  KW_BENCH_BESIDE, KW_BENCH_BESIDE_RECORDER: another metronome at tempo 120 run\n"
            "    beside the client, and the recorder of its port; KW_BENCH_SERVER_PID: the\n"
            "    sound server, whose CPU is reported");
    }
    std::vector<std::string> clientCommand = words(argv[1]);
    if (clientCommand.empty()) {
        die("no client command");
    }
    clientCommand.back() = std::filesystem::absolute(clientCommand.back()).string();
    const std::string kickPath = argv[2];
    const auto mainLength = std::chrono::seconds(std::atoi(argv[3]));
    const std::string recorderLatency = argc == 5 ? argv[4] : "20";
    const char* restartCommand = std::getenv("KW_BENCH_RESTART");
    const char* phasesFile = std::getenv("KW_BENCH_PHASES");
    const char* stallsEvery = std::getenv("KW_BENCH_STALLS");
    const double stallSeconds = stallsEvery != nullptr ? std::atof(stallsEvery) : 0.0;
    const char* stallLength = stallsEvery != nullptr ? std::strchr(stallsEvery, ':') : nullptr;
    const std::chrono::milliseconds stallFor(stallLength != nullptr ? std::atoi(stallLength + 1)
                                                                    : 300);

    if (const char* rate = std::getenv("KW_BENCH_RATE")) {
        framesPerMs = std::atof(rate) / 1000.0;
    }
    const char* besideCommand = std::getenv("KW_BENCH_BESIDE");
    const char* serverPid = std::getenv("KW_BENCH_SERVER_PID");

    char pattern[] = "/tmp/knockwright-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        die("mkdtemp failed");
    }
    const std::filesystem::path work = pattern;
    std::filesystem::copy_file(kickPath, work / "kick.mp3");

    // The recorder starts first.
    auto recorder = startRecorder(recorderLatency);
    std::unique_ptr<ChildProcess> besideRecorder;
    std::unique_ptr<ChildProcess> beside;
    if (besideCommand != nullptr) {
        besideRecorder = startRecorder(recorderLatency, std::getenv("KW_BENCH_BESIDE_RECORDER"));
        ChildProcess::Options options;
        options.argv = words(besideCommand);
        options.pipeStdin = false;
        options.workingDirectory = "/";
        auto started = ChildProcess::start(options);
        if (!started) {
            die(started.error().message);
        }
        beside = std::move(*started);
    }
    // As a user starts it: the sound server has had two seconds with the
    // recorder before the client comes.
    std::this_thread::sleep_for(2s);

    auto listener = serverkit::Listener::listen("127.0.0.1", 187);
    if (!listener) {
        die(listener.error().message);
    }
    ChildProcess::Options clientOptions;
    clientOptions.argv = clientCommand;
    if (const char* arguments = std::getenv("KW_BENCH_CLIENT_ARGS")) {
        for (std::string& word : words(arguments)) {
            clientOptions.argv.push_back(std::move(word));
        }
    }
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
    auto server = (*listener).accept(30s);
    if (!server || !server->send("Welcome to Quillmarch!\r\n") || !server->readLine(30s)) {
        die("the client did not join");
    }

    // The tempo comes right after the welcome exchange: the first click is
    // due while the output may still be settling.
    std::vector<Phase> phases = {
        {"tempo 120", "120", mainLength, 500.0},
        {"tempo 60000 (back to back)", "60000", 10s, 0.0},
        {"metronome off", "off", 10s, 0.0},
    };
    int stalls = 0;
    double besideCpu = 0;
    double serverCpu = 0;
    std::vector<std::int64_t> besideOnsets;
    for (auto& phase : phases) {
        const CpuAndMemory before = sample((*client)->pid());
        const double besideBefore = beside ? sample(beside->pid()).cpuSeconds : 0;
        const double serverBefore =
            serverPid != nullptr ? sample(static_cast<pid_t>(std::atol(serverPid))).cpuSeconds : 0;
        if (!server->send("5\r\n" + phase.tempo + "\r\n")) {
            die("send failed");
        }
        const auto end = std::chrono::steady_clock::now() + phase.length;
        if (stallSeconds > 0 && phase.tempo == "120") {
            const auto every = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(stallSeconds));
            for (auto next = std::chrono::steady_clock::now() + every; next + 1s < end;
                 next += every) {
                std::this_thread::sleep_until(next);
                ::kill((*client)->pid(), SIGSTOP);
                std::this_thread::sleep_for(stallFor);
                ::kill((*client)->pid(), SIGCONT);
                ++stalls;
            }
        }
        std::this_thread::sleep_until(end);
        phase.cpuSeconds = sample((*client)->pid()).cpuSeconds - before.cpuSeconds;
        if (phase.tempo == "120" && beside) {
            besideCpu = sample(beside->pid()).cpuSeconds - besideBefore;
            besideOnsets = stopAndFindOnsets(*besideRecorder);
        }
        if (phase.tempo == "120" && serverPid != nullptr) {
            serverCpu = sample(static_cast<pid_t>(std::atol(serverPid))).cpuSeconds - serverBefore;
        }
    }
    const auto onsets = stopAndFindOnsets(*recorder);
    const double recordedSeconds =
        static_cast<double>(recorder->out().size()) / (4.0 * 1000.0 * framesPerMs);

    // Recovery: the sound server is killed and started again while the
    // metronome plays; how long until clicks are heard again.
    double recoverySeconds = -1;
    std::size_t clicksAfterRestart = 0;
    if (restartCommand != nullptr) {
        if (!server->send("5\r\n120\r\n")) {
            die("send failed");
        }
        std::this_thread::sleep_for(3s);
        if (std::system(restartCommand) != 0) {
            die(std::string("the restart command failed: ") + restartCommand);
        }
        const auto up = std::chrono::steady_clock::now();
        auto second = startRecorder(recorderLatency);
        const auto recording = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(15s);
        const auto back = stopAndFindOnsets(*second);
        clicksAfterRestart = back.size();
        if (!back.empty()) {
            recoverySeconds = std::chrono::duration<double>(recording - up).count() +
                              static_cast<double>(back.front()) / (1000.0 * framesPerMs);
        }
    }

    const CpuAndMemory final = sample((*client)->pid());
    server->shutdownSend();
    (*client)->wait(10s);
    std::filesystem::remove_all(work);

    // The tempo-120 run in the recording: from the first onset followed by
    // one about 500 ms later to the start of the back-to-back run. Each click
    // gets the beat it is nearest to, so a lost click shows as a gap, not as
    // the end of the run.
    std::size_t first120 = 0;
    while (first120 + 1 < onsets.size() &&
           std::abs((onsets[first120 + 1] - onsets[first120]) / framesPerMs - 500.0) > 50.0) {
        ++first120;
    }
    // The first click of the back-to-back run may come about 500 ms after
    // the last one at 120; the three after it do not (a single short gap is
    // a click made late by a stall).
    const auto startsFastRun = [&](std::size_t i) {
        for (std::size_t k = i; k < i + 3; ++k) {
            if (k + 1 >= onsets.size() || (onsets[k + 1] - onsets[k]) / framesPerMs >= 200.0) {
                return false;
            }
        }
        return true;
    };
    std::size_t last120 = first120;
    while (last120 + 1 < onsets.size() && !startsFastRun(last120 + 1)) {
        ++last120;
    }
    std::vector<std::int64_t> beats;
    std::vector<double> times; // ms from the first click of the run
    for (std::size_t i = first120; i <= last120 && first120 + 1 < onsets.size(); ++i) {
        const double t = static_cast<double>(onsets[i] - onsets[first120]) / framesPerMs;
        beats.push_back(std::llround(t / 500.0));
        times.push_back(t);
    }
    std::vector<double> intervals; // between clicks of neighbouring beats
    for (std::size_t i = 1; i < beats.size(); ++i) {
        if (beats[i] == beats[i - 1] + 1) {
            intervals.push_back(times[i] - times[i - 1]);
        }
    }
    std::vector<double> errors;
    for (double interval : intervals) {
        errors.push_back(std::abs(interval - 500.0));
    }
    const double clicks120 = static_cast<double>(beats.size());
    // The first tick comes one interval after the tempo; the one due just
    // as the next tempo arrives may or may not come.
    const double expected120 = static_cast<double>(mainLength.count()) * 2.0 - 1.0;
    const std::int64_t beatsSpanned = beats.empty() ? 0 : beats.back() + 1;
    const double mean = intervals.empty()
                            ? 0
                            : std::accumulate(intervals.begin(), intervals.end(), 0.0) /
                                  static_cast<double>(intervals.size());
    std::vector<double> deviations; // |interval - mean interval|
    for (double interval : intervals) {
        deviations.push_back(std::abs(interval - mean));
    }

    // The grid is fitted to the clicks from the fifth second on, so the
    // first clicks after the join are measured against it, not part of it.
    // A delay that drifts shows here as a sawtooth that the intervals alone
    // hide.
    std::vector<std::int64_t> settledBeats;
    std::vector<double> settledTimes;
    for (std::size_t i = 0; i < beats.size(); ++i) {
        if (beats[i] >= 10) {
            settledBeats.push_back(beats[i]);
            settledTimes.push_back(times[i]);
        }
    }
    Grid grid = fitGrid(settledBeats, settledTimes);
    if (grid.periodMs != 0) {
        // The clicks made late (by a stop, or an underrun on a busy machine)
        // would pull the line; the grid is fitted again to the rest.
        std::vector<std::int64_t> onGridBeats;
        std::vector<double> onGridTimes;
        for (std::size_t i = 0; i < settledBeats.size(); ++i) {
            if (std::abs(settledTimes[i] - grid.at(settledBeats[i])) <= 5.0) {
                onGridBeats.push_back(settledBeats[i]);
                onGridTimes.push_back(settledTimes[i]);
            }
        }
        grid = fitGrid(onGridBeats, onGridTimes);
    }
    std::vector<double> phase;
    std::vector<double> phaseMagnitudes;
    double phaseSquares = 0;
    if (grid.periodMs != 0) {
        for (std::size_t i = 0; i < beats.size(); ++i) {
            phase.push_back(times[i] - grid.at(beats[i]));
            if (beats[i] >= 10) {
                phaseSquares += phase.back() * phase.back();
                phaseMagnitudes.push_back(std::abs(phase.back()));
            }
        }
    }
    const double phaseDeviation =
        phaseMagnitudes.empty()
            ? 0
            : std::sqrt(phaseSquares / static_cast<double>(phaseMagnitudes.size()));
    // Back to back: the onsets after the 120 run, before the recording ends.
    std::vector<double> fast;
    for (std::size_t i = last120 + 1; i + 1 < onsets.size(); ++i) {
        const double gap = (onsets[i + 1] - onsets[i]) / framesPerMs;
        if (gap < 200.0) {
            fast.push_back(gap);
        }
    }
    const double fastMean = fast.empty() ? 0
                                         : std::accumulate(fast.begin(), fast.end(), 0.0) /
                                               static_cast<double>(fast.size());

    std::printf("recording: %.1f s, %zu onsets\n", recordedSeconds, onsets.size());
    std::printf("tempo 120 over %lld s: %.0f clicks (%.0f expected) over %lld beats, mean "
                "interval %.4f ms\n",
                static_cast<long long>(mainLength.count()), clicks120, expected120,
                static_cast<long long>(beatsSpanned), mean);
    std::printf("  |interval - 500 ms|: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
                percentile(errors, 50), percentile(errors, 99), percentile(errors, 100));
    std::printf("  |interval - mean interval|: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
                percentile(deviations, 50), percentile(deviations, 99),
                percentile(deviations, 100));
    std::printf("  fitted grid (from the 5th second): period %.4f ms (%+.1f ppm); phase around "
                "it: rms %.3f ms, p99 %.3f ms, max %.3f ms\n",
                grid.periodMs, grid.periodMs == 0 ? 0.0 : (grid.periodMs / 500.0 - 1.0) * 1e6,
                phaseDeviation, percentile(phaseMagnitudes, 99), percentile(phaseMagnitudes, 100));
    // The tempo came right after the welcome; a click lost while the output
    // settled shows as one fewer heard, a late one as the phase of the first.
    std::printf("  after the join, tempo at once: %.0f of %.0f clicks heard; the first five off "
                "the grid by: ",
                clicks120, expected120);
    for (std::size_t i = 0; i < std::min<std::size_t>(5, phase.size()); ++i) {
        std::printf("%s%+.2f", i == 0 ? "" : " ", phase[i]);
    }
    std::printf(" ms\n");
    // A click due while the client was stopped comes when it runs again;
    // the ones after it belong on the grid.
    if (stalls > 0) {
        std::printf("  the client was stopped %d times for %lld ms\n", stalls,
                    static_cast<long long>(stallFor.count()));
    }
    std::printf("  clicks off the grid by more than 1 ms (beat: ms):");
    for (std::size_t i = 0; i < phase.size(); ++i) {
        if (std::abs(phase[i]) > 1.0) {
            std::printf(" %lld: %+.1f", static_cast<long long>(beats[i]), phase[i]);
        }
    }
    std::printf("\n");
    std::printf("  phase per click (ms):");
    for (double p : phase) {
        std::printf(" %.3f", p);
    }
    std::printf("\n");
    std::printf("tempo 60000: %zu back-to-back intervals, mean %.2f ms\n", fast.size(), fastMean);
    for (const auto& each : phases) {
        std::printf("CPU during %s: %.2f s in %lld s = %.2f %% of one core\n", each.name.c_str(),
                    each.cpuSeconds, static_cast<long long>(each.length.count()),
                    100.0 * each.cpuSeconds / static_cast<double>(each.length.count()));
    }
    if (restartCommand != nullptr) {
        if (recoverySeconds < 0) {
            std::printf("after the sound server restarted: no click in 15 s\n");
        } else {
            std::printf("after the sound server restarted: clicks back %.2f s after it was up "
                        "(%zu clicks in the next 15 s)\n",
                        recoverySeconds, clicksAfterRestart);
        }
    }
    std::printf("client CPU over the whole run: %.2f s; peak memory (VmHWM): %ld KiB\n",
                final.cpuSeconds, final.peakKiB);

    if (beside) {
        beside->signal(SIGTERM);
        (void)beside->wait(10s);
        printSteady(words(besideCommand).front() + " beside it", besideOnsets);
        std::printf("CPU during tempo 120: %s %.2f s = %.2f %% of one core\n",
                    words(besideCommand).front().c_str(), besideCpu,
                    100.0 * besideCpu / static_cast<double>(mainLength.count()));
    }
    if (serverPid != nullptr) {
        std::printf("CPU during tempo 120: the sound server %.2f s = %.2f %% of one core\n",
                    serverCpu, 100.0 * serverCpu / static_cast<double>(mainLength.count()));
    }

    if (phasesFile != nullptr) {
        std::ofstream out(phasesFile);
        for (std::size_t i = 0; i < phase.size(); ++i) {
            out << beats[i] << ' ' << phase[i] << '\n';
        }
        if (!out) {
            die(std::string("cannot write ") + phasesFile);
        }
    }
    return 0;
}
