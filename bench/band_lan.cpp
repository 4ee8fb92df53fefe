// A band across a LAN on one machine: the demo server on host 1 of
// tools/lan.sh and each client on a host of its own behind the hub's links.
// Three measurements:
//
//   band_lan scenarios CLIENT SERVER KICK SECONDS OUTDIR [NAME...]
//       Each client plays through its own remap sink (c1, c2, c3) to one
//       channel of the null sink "lan", recorded on one clock, and every
//       click is compared with client 1's nearest one. Prints a report per
//       scenario and writes each beat's offset to OUTDIR/band-lan-NAME-cK.offsets
//       ("beat offset-ms first-after-a-change seconds"). SECONDS is how long
//       the long runs play at tempo 120.
//   band_lan converge CLIENT SERVER KICK CLIENTS one-host|wired|wifi
//       CLIENTS clients (silent) started together, each timed until it says
//       that it clicks with all the others: all on one host, or each on a
//       host of its own, wired or behind 4 ms + 0-16 ms each way.
//   band_lan cpu CLIENT SERVER KICK SECONDS RUNS
//       At tempo 120: a client in a band of four, a client alone and one with
//       --solo, all silent and at once; their CPU over SECONDS, RUNS times.
//
// Run through bench/band_lan.sh, which makes the private namespace, the
// sound server and its sinks.
#include "figures.hpp"
#include "onsets.hpp"
#include "support/child_process.hpp"
#include "support/lan.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kw::bench::percentile;
using kw::test::ChildProcess;
using kw::test::Lan;
using Clock = std::chrono::steady_clock;

constexpr int port = 4187;
constexpr double rate = 44100;
constexpr double latencyMs = 200; // the clients' default

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "band_lan: %s\n", message.c_str());
    std::exit(1);
}

struct Paths {
    std::string client;
    std::string server;
    std::string work; // a directory with the click, the clients' working directory
};

double intervalMs(int bpm) {
    return 60000.0 / bpm;
}

std::string fixed(double value, int digits = 3) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

std::string signedFixed(double value, int digits = 3) {
    char text[64];
    std::snprintf(text, sizeof text, "%+.*f", digits, value);
    return text;
}

// The LAN, the demo server on host 1 and the clients on the others.
class Stage {
public:
    Stage(const Paths& paths, const Lan::Options& lan) : paths_(paths) {
        auto started = Lan::start(lan);
        if (!started) {
            die(started.error().message);
        }
        lan_ = std::move(*started);
    }

    ~Stage() {
        for (auto& [host, client] : clients_) {
            client.reset();
        }
        servers_.clear();
        (void)lan_->stop();
    }

    // A demo server on host 1, read from its standard input.
    ChildProcess& startServer(int serverPort, bool plain) {
        ChildProcess::Options options;
        options.argv = {paths_.server, "--interactive", "--port", std::to_string(serverPort)};
        if (plain) {
            options.argv.push_back("--plain");
        }
        options.workingDirectory = paths_.work;
        auto started = lan_->startIn(1, options);
        if (!started) {
            die(started.error().message);
        }
        ChildProcess& server = **started;
        if (!server.waitForOutput("listening on TCP port " + std::to_string(serverPort), 20s)) {
            die("the demo server did not start: " + server.err());
        }
        servers_.push_back(std::move(*started));
        return server;
    }

    // Client `id` on host `host` (by default its id).
    ChildProcess& startClient(int id, std::vector<std::string> args, int serverPort = port,
                              int host = 0) {
        ChildProcess::Options options;
        options.argv = {paths_.client, "--server",
                        Lan::address(1) + ":" + std::to_string(serverPort)};
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        options.workingDirectory = paths_.work;
        options.pipeStdin = false;
        auto started = lan_->startIn(host == 0 ? id : host, options);
        if (!started) {
            die(started.error().message);
        }
        auto& slot = clients_[id];
        slot = std::move(*started);
        return *slot;
    }

    ChildProcess& client(int id) { return *clients_.at(id); }
    std::map<int, std::unique_ptr<ChildProcess>>& clients() { return clients_; }

    static void command(ChildProcess& server, const std::string& line) {
        if (!server.writeStdin(line + "\n")) {
            die("the demo server took no command");
        }
    }

    // Ends the session: the servers close, the clients end with them.
    void quit() {
        for (auto& server : servers_) {
            command(*server, "quit");
        }
        for (auto& [host, client] : clients_) {
            if (client) {
                (void)client->wait(20s);
            }
        }
        for (auto& server : servers_) {
            (void)server->wait(20s);
        }
    }

private:
    const Paths& paths_;
    std::unique_ptr<Lan> lan_;
    std::vector<std::unique_ptr<ChildProcess>> servers_;
    std::map<int, std::unique_ptr<ChildProcess>> clients_;
};

std::string peersText(int others) {
    return "clicking with " + std::to_string(others) + " other client" + (others == 1 ? "" : "s");
}

// ---- the scenarios ------------------------------------------------------------------

struct Step {
    enum Kind { tempo, off, join, leave } kind;
    int value = 0;                    // the tempo, or the host that joins or leaves
    std::chrono::milliseconds then{}; // the wait after it
};

struct Scenario {
    std::string name;
    std::string title;
    int clients = 2; // on hosts 2, 3 (and 4); client 1 is wired and the reference
    std::vector<Lan::Link> links;
    std::vector<int> blocked;
    bool plain = false;
    std::vector<int> lateHosts; // join by a step, not at the start
    int bandPeers = 1;          // the notice each client waits for before the first step
    std::vector<Step> steps;
};

std::vector<Scenario> scenarios(std::chrono::seconds seconds) {
    const auto long_ = std::chrono::duration_cast<std::chrono::milliseconds>(seconds);
    const Lan::Link wifi{3, 4, 16, false};
    const Lan::Link wifiTowards{3, 4, 16, true};
    // Tempo 120 for the long run, then two changes.
    const std::vector<Step> run = {{Step::tempo, 120, long_},
                                   {Step::tempo, 137, 6s},
                                   {Step::tempo, 100, 6s},
                                   {Step::off, 0, 1500ms}};
    std::vector<Scenario> all;
    all.push_back({"wired", "a wired pair", 2, {}, {}, false, {}, 1, run});
    all.push_back(
        {"wifi", "client 2 behind 4 + 0-16 ms each way", 2, {wifi}, {}, false, {}, 1, run});
    all.push_back({"wifi-towards",
                   "client 2 behind 4 + 0-16 ms towards it only",
                   2,
                   {wifiTowards},
                   {},
                   false,
                   {},
                   1,
                   run});
    all.push_back({"changes",
                   "five tempo changes 3 s apart, client 2 behind 4 + 0-16 ms each way",
                   2,
                   {wifi},
                   {},
                   false,
                   {},
                   1,
                   {{Step::tempo, 120, 5s},
                    {Step::tempo, 137, 3s},
                    {Step::tempo, 100, 3s},
                    {Step::tempo, 150, 3s},
                    {Step::tempo, 90, 3s},
                    {Step::tempo, 128, 5s},
                    {Step::off, 0, 1500ms}}});
    all.push_back({"late-joiner",
                   "client 2 joins a plain server's band at tempo 120, wired",
                   2,
                   {},
                   {},
                   true,
                   {3},
                   0,
                   {{Step::tempo, 120, 4s},
                    {Step::join, 3, std::max(long_ / 2, std::chrono::milliseconds(20s))},
                    {Step::off, 0, 1500ms}}});
    all.push_back({"late-joiner-wifi",
                   "client 2 joins a plain server's band at tempo 120, behind 4 + 0-16 ms",
                   2,
                   {wifi},
                   {},
                   true,
                   {3},
                   0,
                   {{Step::tempo, 120, 4s},
                    {Step::join, 3, std::max(long_ / 2, std::chrono::milliseconds(20s))},
                    {Step::off, 0, 1500ms}}});
    all.push_back({"leaver",
                   "three clients, client 3 (behind 4 + 0-16 ms) leaves half-way",
                   3,
                   {{4, 4, 16, false}},
                   {},
                   false,
                   {},
                   2,
                   {{Step::tempo, 120, long_ / 2},
                    {Step::leave, 4, long_ / 2},
                    {Step::tempo, 137, 6s},
                    {Step::off, 0, 1500ms}}});
    all.push_back({"blocked",
                   "client 2 behind 4 + 0-16 ms each way, its multicast blocked",
                   2,
                   {wifi},
                   {3},
                   false,
                   {},
                   0,
                   {{Step::tempo, 120, long_ / 2},
                    {Step::tempo, 137, 6s},
                    {Step::tempo, 100, 6s},
                    {Step::off, 0, 1500ms}}});
    return all;
}

// One channel of the 3-channel recording as stereo, for the onset finder.
std::vector<std::int64_t> onsets(const std::vector<std::int16_t>& samples, std::size_t channel,
                                 std::size_t channels) {
    std::vector<std::int16_t> stereo(samples.size() / channels * 2);
    for (std::size_t frame = 0; frame < samples.size() / channels; ++frame) {
        stereo[2 * frame] = samples[frame * channels + channel];
        stereo[2 * frame + 1] = samples[frame * channels + channel];
    }
    return kw::analysis::findOnsets(stereo);
}

struct TempoMark {
    double seconds = 0; // when the server was told, on the recording's clock (near enough)
    int bpm = 0;
};

struct Offset {
    std::size_t beat = 0; // the reference's click
    double seconds = 0;
    double ms = 0;
    bool first = false; // the first beat of a tempo
};

// Each click of `other` beside the reference's nearest click, when that lies
// within a fifth of the shortest interval: a click of the other with none
// of the reference's near it is counted apart.
std::vector<Offset> pairUp(const std::vector<std::int64_t>& reference,
                           const std::vector<std::int64_t>& other, std::size_t& unpaired) {
    std::vector<Offset> offsets;
    unpaired = 0;
    for (const std::int64_t onset : other) {
        const auto nearest =
            std::min_element(reference.begin(), reference.end(), [&](auto a, auto b) {
                return std::llabs(a - onset) < std::llabs(b - onset);
            });
        if (nearest == reference.end() ||
            std::llabs(*nearest - onset) > static_cast<std::int64_t>(0.08 * rate)) {
            ++unpaired;
            continue;
        }
        offsets.push_back(Offset{static_cast<std::size_t>(nearest - reference.begin()),
                                 static_cast<double>(*nearest) / rate,
                                 static_cast<double>(onset - *nearest) / rate * 1000, false});
    }
    return offsets;
}

// The reference's first click of each tempo: the first after the tempo went
// out plus the latency and half an interval (the last click of the tempo
// before is heard by the latency, the first of the new one an interval after
// it), whose next interval is the tempo's. Nothing for a tempo not found.
std::vector<std::optional<std::size_t>> firstBeats(const std::vector<std::int64_t>& reference,
                                                   const std::vector<TempoMark>& marks) {
    std::vector<std::optional<std::size_t>> firsts;
    for (const TempoMark& mark : marks) {
        const double from = mark.seconds + (latencyMs + intervalMs(mark.bpm) / 2) / 1000;
        std::optional<std::size_t> found;
        for (std::size_t i = 0; i + 1 < reference.size(); ++i) {
            if (static_cast<double>(reference[i]) / rate < from) {
                continue;
            }
            const double next = static_cast<double>(reference[i + 1] - reference[i]) / rate * 1000;
            if (std::abs(next - intervalMs(mark.bpm)) < 2) {
                found = i;
            }
            break;
        }
        firsts.push_back(found);
    }
    return firsts;
}

struct Figures {
    std::size_t beats = 0;
    double p50 = 0, p99 = 0, max = 0, median = 0;
};

Figures figuresOf(const std::vector<Offset>& offsets) {
    std::vector<double> size;
    std::vector<double> signedMs;
    for (const Offset& each : offsets) {
        size.push_back(std::abs(each.ms));
        signedMs.push_back(each.ms);
    }
    Figures figures;
    figures.beats = offsets.size();
    figures.p50 = percentile(size, 50);
    figures.p99 = percentile(size, 99);
    figures.max = size.empty() ? 0 : *std::max_element(size.begin(), size.end());
    figures.median = percentile(signedMs, 50);
    return figures;
}

// The largest step of a channel's clicks off its own grid: each interval less
// the median interval of its tempo, over the clicks from `fromS` to `toS`.
double largestStep(const std::vector<std::int64_t>& clicks, double fromS, double toS) {
    std::vector<double> intervals;
    for (std::size_t i = 1; i < clicks.size(); ++i) {
        const double at = static_cast<double>(clicks[i - 1]) / rate;
        if (at >= fromS && static_cast<double>(clicks[i]) / rate <= toS) {
            intervals.push_back(static_cast<double>(clicks[i] - clicks[i - 1]) / rate * 1000);
        }
    }
    const double median = percentile(intervals, 50);
    double largest = 0;
    for (const double each : intervals) {
        largest = std::max(largest, std::abs(each - median));
    }
    return largest;
}

void runScenario(const Paths& paths, const Scenario& scenario, const std::string& outDir) {
    std::printf("\n== %s: %s\n", scenario.name.c_str(), scenario.title.c_str());
    std::fflush(stdout);
    Lan::Options lanOptions;
    lanOptions.hosts = 1 + scenario.clients;
    lanOptions.links = scenario.links;
    lanOptions.multicastBlocked = scenario.blocked;
    Stage stage(paths, lanOptions);

    ChildProcess::Options record;
    record.argv = {"/usr/bin/parec", "--device=lan.monitor",
                   "--format=s16le", "--rate=44100",
                   "--channels=3",   "--channel-map=front-left,front-right,front-center",
                   "--raw",          "--latency-msec=50"};
    record.pipeStdin = false;
    const auto recordFrom = Clock::now();
    auto recorder = ChildProcess::start(record);
    if (!recorder) {
        die(recorder.error().message);
    }
    const auto since = [&] {
        return std::chrono::duration<double>(Clock::now() - recordFrom).count();
    };

    ChildProcess& server = stage.startServer(port, scenario.plain);
    const auto startClient = [&](int host) {
        const std::string sink = "c" + std::to_string(host - 1);
        return &stage.startClient(host, {"--audio-backend", "pulseaudio", "--device", sink});
    };
    for (int host = 2; host <= 1 + scenario.clients; ++host) {
        if (std::find(scenario.lateHosts.begin(), scenario.lateHosts.end(), host) ==
            scenario.lateHosts.end()) {
            startClient(host);
        }
    }
    const auto started = Clock::now();
    if (scenario.bandPeers > 0) {
        for (auto& [host, client] : stage.clients()) {
            if (!client->waitForError(peersText(scenario.bandPeers), 30s)) {
                std::printf("client on host %d never said \"%s\": %s\n", host,
                            peersText(scenario.bandPeers).c_str(), client->err().c_str());
            }
        }
        std::printf("band formed after %.1f s\n",
                    std::chrono::duration<double>(Clock::now() - started).count());
    }
    // Past the second or two for which a sound server holds a new stream
    // back.
    std::this_thread::sleep_until(started + 3s);

    std::vector<TempoMark> marks;
    double leftAt = -1;
    double joinedAt = -1;
    for (const Step& step : scenario.steps) {
        switch (step.kind) {
        case Step::tempo:
            marks.push_back({since(), step.value});
            Stage::command(server, "tempo " + std::to_string(step.value));
            break;
        case Step::off:
            Stage::command(server, "off");
            break;
        case Step::join:
            joinedAt = since();
            startClient(step.value);
            break;
        case Step::leave:
            leftAt = since();
            stage.client(step.value).signal(SIGTERM);
            (void)stage.client(step.value).wait(10s);
            break;
        }
        std::this_thread::sleep_for(step.then);
    }
    // The clients' notices at the end of the session (the others leaving)
    // are no part of it.
    std::map<int, std::string> said;
    for (auto& [host, client] : stage.clients()) {
        said[host] = client->err();
    }
    stage.quit();
    // The end of the run through the sink before the recorder stops.
    std::this_thread::sleep_for(1500ms);
    (*recorder)->signal(SIGTERM);
    (void)(*recorder)->wait(10s);
    const std::string raw = (*recorder)->out();
    std::vector<std::int16_t> samples(raw.size() / 2);
    std::memcpy(samples.data(), raw.data(), samples.size() * 2);

    std::vector<std::vector<std::int64_t>> channels;
    for (int k = 0; k < scenario.clients; ++k) {
        channels.push_back(onsets(samples, static_cast<std::size_t>(k), 3));
    }
    const auto& reference = channels[0];
    // The recording starts a little after the recorder: by as much as the
    // reference's first click comes before it is due, an interval and the
    // latency after the first tempo went out.
    double late = 0;
    if (!reference.empty() && !marks.empty()) {
        late = marks.front().seconds + (intervalMs(marks.front().bpm) + latencyMs) / 1000 -
               static_cast<double>(reference.front()) / rate;
        for (TempoMark& mark : marks) {
            mark.seconds -= late;
        }
        leftAt = leftAt < 0 ? leftAt : leftAt - late;
        joinedAt = joinedAt < 0 ? joinedAt : joinedAt - late;
    }
    const auto firsts = firstBeats(reference, marks);
    std::ofstream heard(outDir + "/band-lan-" + scenario.name + ".onsets");
    for (int k = 0; k < scenario.clients; ++k) {
        heard << "client " << k + 1 << ":";
        for (const std::int64_t onset : channels[k]) {
            heard << " " << fixed(static_cast<double>(onset) / rate, 5);
        }
        heard << "\n";
    }

    std::printf("recorded %.1f s, from %.2f s after the recorder started; clicks heard:",
                static_cast<double>(samples.size()) / 3 / rate, late);
    for (int k = 0; k < scenario.clients; ++k) {
        std::printf(" client %d %zu", k + 1, channels[k].size());
    }
    std::printf("\n");
    for (const auto& [host, text] : said) {
        std::string shown = text;
        std::replace(shown.begin(), shown.end(), '\n', '|');
        std::printf("client %d said: %s\n", host - 1, shown.empty() ? "(nothing)" : shown.c_str());
    }
    for (std::size_t m = 0; m < marks.size(); ++m) {
        if (!firsts[m]) {
            std::printf("tempo %d: its first click not found in client 1's channel\n",
                        marks[m].bpm);
        }
    }

    for (int k = 1; k < scenario.clients; ++k) {
        std::size_t unpaired = 0;
        auto offsets = pairUp(reference, channels[k], unpaired);
        for (Offset& each : offsets) {
            each.first =
                std::find(firsts.begin(), firsts.end(), std::optional(each.beat)) != firsts.end();
        }
        const Figures all = figuresOf(offsets);
        std::printf("client %d after client 1: %zu beats (%zu clicks without one of client 1's "
                    "near), median %+.3f ms; |offset| p50 %.3f, p99 %.3f, max %.3f ms\n",
                    k + 1, all.beats, unpaired, all.median, all.p50, all.p99, all.max);
        std::string firstText;
        for (std::size_t m = 0; m < marks.size(); ++m) {
            std::string value = "-";
            for (const Offset& each : offsets) {
                if (firsts[m] && each.beat == *firsts[m]) {
                    value = signedFixed(each.ms);
                }
            }
            firstText += " " + std::to_string(marks[m].bpm) + ":" + value;
        }
        std::printf("  first click of each tempo (bpm:ms):%s\n", firstText.c_str());
        if (joinedAt >= 0 && !channels[k].empty()) {
            const double firstAt = static_cast<double>(channels[k].front()) / rate;
            std::vector<Offset> early;
            for (const Offset& each : offsets) {
                if (early.size() < 10) {
                    early.push_back(each);
                }
            }
            std::string earlyText;
            for (const Offset& each : early) {
                earlyText += " " + signedFixed(each.ms);
            }
            std::printf("  joined at %.1f s, first click at %.2f s; its first clicks (ms):%s\n",
                        joinedAt, firstAt, earlyText.c_str());
        }
        if (leftAt >= 0) {
            std::vector<Offset> before, after;
            for (const Offset& each : offsets) {
                (each.seconds < leftAt ? before : after).push_back(each);
            }
            const Figures b = figuresOf(before);
            const Figures a = figuresOf(after);
            std::printf("  while client 3 played: median %+.3f, max %.3f ms", b.median, b.max);
            if (k + 1 != scenario.clients) {
                std::printf("; after it left: median %+.3f, max %.3f ms", a.median, a.max);
            }
            std::printf("\n");
        }
        std::ofstream out(outDir + "/band-lan-" + scenario.name + "-c" + std::to_string(k + 1) +
                          ".offsets");
        for (const Offset& each : offsets) {
            out << each.beat << " " << fixed(each.ms, 4) << " " << (each.first ? 1 : 0) << " "
                << fixed(each.seconds, 3) << "\n";
        }
    }
    if (leftAt >= 0) {
        // The grid of each client that stays, around the leave and apart from it.
        for (int k = 0; k < 2; ++k) {
            const double tempoFrom = marks.front().seconds + 2;
            std::printf("client %d's largest interval off its median: %.3f ms in the 10 s "
                        "around the leave, %.3f ms at tempo 120 before it\n",
                        k + 1, largestStep(channels[k], leftAt - 2, leftAt + 8),
                        largestStep(channels[k], tempoFrom, leftAt - 2));
        }
    }
    std::fflush(stdout);
}

// ---- sixteen clients ---------------------------------------------------------------

// Where the clients of `converge` are: all on host 2, or each on a host of
// its own, wired or behind a Wi-Fi-like link.
enum class Placement { oneHost, wired, wifi };

void converge(const Paths& paths, int count, Placement placement) {
    const bool wifi = placement == Placement::wifi;
    const bool oneHost = placement == Placement::oneHost;
    Lan::Options lanOptions;
    lanOptions.hosts = oneHost ? 2 : 1 + count;
    if (wifi) {
        for (int host = 2; host <= 1 + count; ++host) {
            lanOptions.links.push_back({host, 4, 16, false});
        }
    }
    Stage stage(paths, lanOptions);
    (void)stage.startServer(port, false);
    const std::string wanted = peersText(count - 1);
    std::vector<Clock::time_point> startedAt(static_cast<std::size_t>(count));
    std::vector<std::optional<double>> took(static_cast<std::size_t>(count));
    std::vector<std::thread> watchers;
    const auto first = Clock::now();
    for (int i = 0; i < count; ++i) {
        startedAt[i] = Clock::now();
        ChildProcess& client =
            stage.startClient(2 + i, {"--audio-backend", "none"}, port, oneHost ? 2 : 2 + i);
        watchers.emplace_back([&, i, &client = client] {
            if (client.waitForError(wanted, 60s)) {
                took[i] = std::chrono::duration<double>(Clock::now() - startedAt[i]).count();
            }
        });
    }
    const double spread = std::chrono::duration<double>(Clock::now() - first).count();
    for (auto& watcher : watchers) {
        watcher.join();
    }
    const double lastAt = std::chrono::duration<double>(Clock::now() - first).count();
    std::vector<double> times;
    int missing = 0;
    for (int i = 0; i < count; ++i) {
        if (took[i]) {
            times.push_back(*took[i]);
        } else {
            ++missing;
        }
    }
    const char* where = oneHost ? "on one host"
                                : (wifi ? "on hosts of their own behind 4 + 0-16 ms each way"
                                        : "on hosts of their own, wired");
    const std::string missed =
        missing == 0 ? "" : ", " + std::to_string(missing) + " never said it";
    std::printf("%d clients %s, started within %.2f s; \"%s\" from each one's start: "
                "median %.2f s, max %.2f s%s; the last %.2f s after the first start\n",
                count, where, spread, wanted.c_str(), percentile(times, 50),
                times.empty() ? 0.0 : *std::max_element(times.begin(), times.end()), missed.c_str(),
                lastAt);
    // What each said on the way: the counts it went through, and how closely
    // the clocks agreed when it had them all.
    int shown = 0;
    for (auto& [id, client] : stage.clients()) {
        if (shown++ < 3 || !took[id - 2]) {
            std::string text = client->err();
            std::replace(text.begin(), text.end(), '\n', '|');
            std::printf("  client %d said: %s\n", id - 1, text.c_str());
        }
    }
    stage.quit();
}

// ---- the band's cost ---------------------------------------------------------------

struct Cpu {
    double statSeconds = 0;   // utime + stime of every thread, ended ones included
    double systemSeconds = 0; // stime alone: in the kernel
    double schedSeconds = 0;  // the scheduler's run time of the living threads, to the ns
};

Cpu cpuOf(pid_t pid) {
    Cpu cpu;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields after the command's closing parenthesis: state is field 3,
    // utime 14 and stime 15.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::vector<std::string> words;
    for (std::string word; fields >> word;) {
        words.push_back(word);
    }
    if (words.size() < 13) {
        die("no /proc/" + std::to_string(pid) + "/stat");
    }
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    cpu.statSeconds = (std::stod(words[11]) + std::stod(words[12])) / tick;
    cpu.systemSeconds = std::stod(words[12]) / tick;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream sched(task.path() / "schedstat");
        double ns = 0;
        if (sched >> ns) {
            cpu.schedSeconds += ns / 1e9;
        }
    }
    return cpu;
}

void cost(const Paths& paths, std::chrono::seconds seconds, int runs) {
    // Host 1: a server for the band and one for the two that play alone.
    // Hosts 2-5 the band, 6 alone, 7 --solo.
    constexpr int alonePort = 4188;
    std::vector<std::map<std::string, double>> results;
    for (int run = 0; run < runs; ++run) {
        Lan::Options lanOptions;
        lanOptions.hosts = 7;
        Stage stage(paths, lanOptions);
        ChildProcess& bandServer = stage.startServer(port, false);
        ChildProcess& aloneServer = stage.startServer(alonePort, false);
        for (int host = 2; host <= 5; ++host) {
            (void)stage.startClient(host, {"--audio-backend", "none"});
        }
        (void)stage.startClient(6, {"--audio-backend", "none"}, alonePort);
        (void)stage.startClient(7, {"--audio-backend", "none", "--solo"}, alonePort);
        for (int host = 2; host <= 5; ++host) {
            if (!stage.client(host).waitForError(peersText(3), 30s)) {
                die("the band of four did not form: " + stage.client(host).err());
            }
        }
        // Past the fast exchanges of a new peer (fastPingUntil) and the
        // settling of the tempo: the band as it runs for a song.
        Stage::command(bandServer, "tempo 120");
        Stage::command(aloneServer, "tempo 120");
        std::this_thread::sleep_for(20s);
        std::map<int, Cpu> before;
        for (int host = 2; host <= 7; ++host) {
            before[host] = cpuOf(stage.client(host).pid());
        }
        const auto from = Clock::now();
        std::this_thread::sleep_for(seconds);
        const double span = std::chrono::duration<double>(Clock::now() - from).count();
        std::map<std::string, double> result;
        double bandStat = 0, bandSched = 0, bandSystem = 0;
        for (int host = 2; host <= 7; ++host) {
            const Cpu after = cpuOf(stage.client(host).pid());
            const double stat = (after.statSeconds - before[host].statSeconds) / span * 100;
            const double sched = (after.schedSeconds - before[host].schedSeconds) / span * 100;
            const double system = (after.systemSeconds - before[host].systemSeconds) / span * 100;
            if (host <= 5) {
                bandStat += stat / 4;
                bandSched += sched / 4;
                bandSystem += system / 4;
            } else {
                result[host == 6 ? "alone system" : "solo system"] = system;
                result[host == 6 ? "alone stat" : "solo stat"] = stat;
                result[host == 6 ? "alone sched" : "solo sched"] = sched;
            }
        }
        result["band stat"] = bandStat;
        result["band sched"] = bandSched;
        result["band system"] = bandSystem;
        std::printf("run %d, %.0f s at tempo 120, %% of a core (/proc stat's ticks; the "
                    "scheduler's ns): band member (mean of 4) %.3f; %.3f, alone %.3f; %.3f, "
                    "--solo %.3f; %.3f; band less alone %+.3f; %+.3f; in the kernel: band %.3f, "
                    "alone %.3f, --solo %.3f\n",
                    run + 1, span, bandStat, bandSched, result["alone stat"], result["alone sched"],
                    result["solo stat"], result["solo sched"], bandStat - result["alone stat"],
                    bandSched - result["alone sched"], bandSystem, result["alone system"],
                    result["solo system"]);
        std::fflush(stdout);
        results.push_back(result);
        Stage::command(bandServer, "off");
        Stage::command(aloneServer, "off");
        stage.quit();
    }
    std::vector<double> extraStat, extraSched;
    for (auto& result : results) {
        extraStat.push_back(result["band stat"] - result["alone stat"]);
        extraSched.push_back(result["band sched"] - result["alone sched"]);
    }
    std::printf("band less alone over %d runs, %% of a core: stat median %+.3f, sched median "
                "%+.3f (min %+.3f, max %+.3f)\n",
                runs, percentile(extraStat, 50), percentile(extraSched, 50),
                *std::min_element(extraSched.begin(), extraSched.end()),
                *std::max_element(extraSched.begin(), extraSched.end()));
}

} // namespace

int main(int argc, char** argv) {
    const std::string usage =
        "usage: band_lan scenarios CLIENT SERVER KICK SECONDS OUTDIR [NAME...]\n"
        "       band_lan converge CLIENT SERVER KICK CLIENTS one-host|wired|wifi\n"
        "       band_lan cpu CLIENT SERVER KICK SECONDS RUNS";
    if (argc < 6) {
        die(usage);
    }
    const std::string mode = argv[1];
    Paths paths;
    paths.client = std::filesystem::absolute(argv[2]).string();
    paths.server = std::filesystem::absolute(argv[3]).string();
    const std::string kick = std::filesystem::absolute(argv[4]).string();
    char pattern[] = "/tmp/knockwright-band-lan-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        die("no working directory");
    }
    paths.work = pattern;
    std::filesystem::copy_file(kick, paths.work + "/kick.mp3");

    if (mode == "scenarios" && argc >= 7) {
        const auto seconds = std::chrono::seconds(std::atoi(argv[5]));
        const std::string outDir = argv[6];
        std::vector<std::string> names(argv + 7, argv + argc);
        for (const Scenario& scenario : scenarios(seconds)) {
            if (names.empty() ||
                std::find(names.begin(), names.end(), scenario.name) != names.end()) {
                runScenario(paths, scenario, outDir);
            }
        }
    } else if (mode == "converge" && argc == 7) {
        const std::string where = argv[6];
        if (where != "one-host" && where != "wired" && where != "wifi") {
            die(usage);
        }
        converge(paths, std::atoi(argv[5]),
                 where == "one-host" ? Placement::oneHost
                                     : (where == "wifi" ? Placement::wifi : Placement::wired));
    } else if (mode == "cpu" && argc == 7) {
        cost(paths, std::chrono::seconds(std::atoi(argv[5])), std::atoi(argv[6]));
    } else {
        die(usage);
    }
    std::filesystem::remove_all(paths.work);
    return 0;
}
