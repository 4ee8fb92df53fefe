// A band on one clock: two clients join one scripted server, each playing
// through its own way to the left or the right channel of one null sink (a
// remap sink each), and one recorder hears both. Prints, per beat, how far
// apart the two clicks are heard, their median, 99th percentile and largest,
// and how many clicks each side heard; writes each beat's offset to a file
// for the plot.
//
// Run through bench/band_timing.sh, which provides the private network
// namespace, the sound server and its sinks.
#include "figures.hpp"
#include "onsets.hpp"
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
#include <sstream>
#include <thread>

namespace {

using kw::bench::percentile;
using kw::bench::words;

using namespace std::chrono_literals;
using kw::test::ChildProcess;
namespace serverkit = kw::serverkit;

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "band_timing: %s\n", message.c_str());
    std::exit(1);
}

// One channel of the recording as stereo, for the onset finder.
std::vector<std::int64_t> onsets(const std::vector<std::int16_t>& stereo, std::size_t side) {
    std::vector<std::int16_t> alone(stereo.size());
    for (std::size_t i = side; i < stereo.size(); i += 2) {
        alone[i - side] = stereo[i];
        alone[i - side + 1] = stereo[i];
    }
    return kw::analysis::findOnsets(alone);
}

std::unique_ptr<ChildProcess> start(std::vector<std::string> argv, const std::string& work,
                                    std::vector<std::string> environment = {}) {
    ChildProcess::Options options;
    options.argv = std::move(argv);
    options.workingDirectory = work;
    options.environment = std::move(environment);
    options.pipeStdin = false;
    auto started = ChildProcess::start(options);
    if (!started) {
        die(started.error().message);
    }
    return std::move(*started);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 9) {
        die("usage: band_timing CLIENT KICK SECONDS LEFT-ARGS RIGHT-ARGS RIGHT-ENV "
            "EXPECTED-MS OFFSETS-FILE\n"
            "  the ARGS and ENV are words; KW_BENCH_MIDWAY: a command run half-way");
    }
    // The clients run in a directory of their own, with the click.
    const std::string client = std::filesystem::absolute(argv[1]).string();
    const std::string kick = std::filesystem::absolute(argv[2]).string();
    const auto seconds = std::chrono::seconds(std::atoi(argv[3]));
    const std::vector<std::string> leftArgs = words(argv[4]);
    const std::vector<std::string> rightArgs = words(argv[5]);
    const std::vector<std::string> rightEnv = words(argv[6]);
    const double expectedMs = std::atof(argv[7]);
    const std::string offsetsFile = argv[8];
    const char* midway = std::getenv("KW_BENCH_MIDWAY");

    char pattern[] = "/tmp/knockwright-band-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        die("no working directory");
    }
    const std::string work = pattern;
    std::filesystem::copy_file(kick, work + "/kick.mp3");

    auto listener = serverkit::Listener::listen("127.0.0.1", 4187);
    if (!listener) {
        die(listener.error().message);
    }
    auto recorder = start({"/usr/bin/parec", "--device=band.monitor", "--format=s16le",
                           "--rate=44100", "--channels=2", "--raw", "--latency-msec=50"},
                          "/");
    std::vector<std::unique_ptr<ChildProcess>> members;
    for (const auto* side : {&leftArgs, &rightArgs}) {
        std::vector<std::string> command = {client, "--server", "127.0.0.1:4187"};
        command.insert(command.end(), side->begin(), side->end());
        members.push_back(
            start(command, work, side == &rightArgs ? rightEnv : std::vector<std::string>{}));
    }
    std::vector<serverkit::Connection> connections;
    for (int i = 0; i < 2; ++i) {
        auto accepted = listener->accept(20s);
        if (!accepted) {
            die("a client did not join: " + accepted.error().message);
        }
        (void)accepted->send("Welcome to Quillmarch!\r\n");
        if (accepted->readLine(20s).value_or("") != "Knockwright") {
            die("a client did not identify itself");
        }
        connections.push_back(std::move(*accepted));
    }
    // Past the hold-back of a new stream, then the band's tempo to both.
    std::this_thread::sleep_for(3s);
    for (auto& connection : connections) {
        (void)connection.send("5\r\n120\r\n");
    }
    if (midway != nullptr) {
        std::this_thread::sleep_for(seconds / 2);
        if (std::system(midway) != 0) {
            die(std::string("the half-way command failed: ") + midway);
        }
        std::this_thread::sleep_for(seconds - seconds / 2);
    } else {
        std::this_thread::sleep_for(seconds);
    }
    for (auto& connection : connections) {
        (void)connection.send("5\r\noff\r\n");
    }
    std::this_thread::sleep_for(1s);
    for (auto& connection : connections) {
        connection.shutdownSend();
    }
    for (auto& member : members) {
        if (member->wait(20s) != 0 || !member->err().empty()) {
            std::printf("a client said: %s\n", member->err().c_str());
        }
    }
    // Let the end of the run come through the sink before the recorder stops.
    std::this_thread::sleep_for(2500ms);
    recorder->signal(SIGTERM);
    recorder->wait(10s);
    const std::string raw = recorder->out();
    std::vector<std::int16_t> stereo(raw.size() / 2);
    std::memcpy(stereo.data(), raw.data(), stereo.size() * 2);
    const auto left = onsets(stereo, 0);
    const auto right = onsets(stereo, 1);
    std::filesystem::remove_all(work);

    // Each left click with the right click nearest to it, its offset less
    // the one expected.
    std::vector<double> apart;
    std::ofstream out(offsetsFile);
    for (std::size_t i = 0; i < left.size(); ++i) {
        const auto nearest = std::min_element(right.begin(), right.end(), [&](auto a, auto b) {
            return std::llabs(a - left[i]) < std::llabs(b - left[i]);
        });
        if (nearest == right.end()) {
            break;
        }
        const double ms = static_cast<double>(*nearest - left[i]) / 44.1 - expectedMs;
        apart.push_back(ms);
        out << i << " " << ms << "\n";
    }
    std::vector<double> magnitude;
    for (double ms : apart) {
        magnitude.push_back(std::abs(ms));
    }
    std::printf("clicks heard: left %zu, right %zu\n", left.size(), right.size());
    std::printf("right after left, less the %.1f ms expected: median %+.3f ms, "
                "p99 of |offset| %.3f ms, largest |offset| %.3f ms\n",
                expectedMs, percentile(apart, 50), percentile(magnitude, 99),
                magnitude.empty() ? 0.0 : *std::max_element(magnitude.begin(), magnitude.end()));
    return 0;
}
