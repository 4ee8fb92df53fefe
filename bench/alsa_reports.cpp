// What an ALSA PCM reports, write by write, against the truth of a
// recording. Two streams play one grid of clicks, 500 ms apart on the steady
// clock, into the two channels of one null sink: on the left through the
// client's own PulseAudio device (the reference: its clicks land on its grid
// to a sample or two), on the right through an ALSA PCM (ALSA's PulseAudio
// plugin in bench/alsa_reports.sh), each click placed by a DeviceTimeline
// fed with the PCM's reports as the client's ALSA device feeds it. One
// recorder hears both, so each right click tells when its frame was really
// heard, on the left's clock; between two clicks the truth runs straight.
// Every report of the PCM (its status delay and stamp, snd_pcm_delay as of
// the call, its pointers) is then set against that truth.
//
// Run through bench/alsa_reports.sh, which provides the sound server and its
// sinks. Prints the clicks' offsets and, second by second, how far off each
// kind of report and each line is; writes every report to a file.
#include "audio/devices/pulse_device.hpp"
#include "audio/format.hpp"
#include "audio/output/device_timeline.hpp"
#include "audio/output/frame_clock.hpp"
#include "figures.hpp"
#include "onsets.hpp"
#include "support/child_process.hpp"
#include "util/steady_time.hpp"

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <poll.h>
#include <pulse/stream.h>
#include <pulse/timeval.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kw::bench::percentile;
using kw::test::ChildProcess;
using Clock = std::chrono::steady_clock;
namespace audio = kw::audio;

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "alsa_reports: %s\n", message.c_str());
    std::exit(1);
}

std::int64_t nowNanos() {
    return kw::toNanos(Clock::now());
}

constexpr double nanosPerFrame = 1e9 / audio::outputRate;
constexpr std::int64_t interval = 500'000'000;
// A cosine burst: its first frame is its loudest, so the onset is that frame.
constexpr int clickFrames = 220;

std::int16_t clickSample(int frame) {
    return static_cast<std::int16_t>(
        12000 * std::cos(2 * 3.14159265358979 * 1000 * frame / audio::outputRate));
}

// What the plugin asks libpulse for, caught on its way: ALSA's PulseAudio
// plugin gives as its delay the stream's latency from
// pa_stream_get_latency(), which libpulse interpolates from the server's
// timing answers. This program defines that function (exported, so the
// plugin's call comes here), passes the call on, and keeps the latency it
// returned beside the latest answer itself, uninterpolated: when the stream's
// first frame is heard by that answer, as the client's own PulseAudio device
// works it out.
struct PluginView {
    std::int64_t latencyNanos = 0; // what libpulse returned
    std::int64_t answerHeard = 0;  // the first frame heard, by the latest answer
    std::int64_t answerAt = 0;     // when that answer was measured
    std::int64_t answers = 0;      // answers seen, counted by their stamps
    std::int64_t lastStamp = 0;
    bool negative = false;
};
thread_local PluginView pluginView;

} // namespace

extern "C" int pa_stream_get_latency(pa_stream* stream, pa_usec_t* latency, int* negative) {
    using Real = int (*)(pa_stream*, pa_usec_t*, int*);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pa_stream_get_latency"));
    int isNegative = 0;
    const int result = real(stream, latency, negative != nullptr ? negative : &isNegative);
    if (result == 0) {
        pluginView.latencyNanos = static_cast<std::int64_t>(*latency) * 1000;
        pluginView.negative = (negative != nullptr ? *negative : isNegative) != 0;
    }
    const pa_timing_info* timing = pa_stream_get_timing_info(stream);
    if (timing != nullptr && timing->read_index_corrupt == 0 && timing->playing != 0) {
        const std::int64_t stamp = static_cast<std::int64_t>(pa_timeval_load(&timing->timestamp));
        if (stamp != pluginView.lastStamp) {
            pluginView.lastStamp = stamp;
            ++pluginView.answers;
        }
        const auto steadyNow = std::chrono::steady_clock::now();
        const auto systemNow = std::chrono::system_clock::now();
        const std::int64_t ago =
            std::chrono::duration_cast<std::chrono::microseconds>(systemNow.time_since_epoch())
                .count() -
            stamp;
        pluginView.answerAt = kw::toNanos(steadyNow) - ago * 1000;
        pluginView.answerHeard =
            pluginView.answerAt + static_cast<std::int64_t>(timing->sink_usec) * 1000 -
            static_cast<std::int64_t>(static_cast<double>(timing->read_index / 4) * 1e9 /
                                      kw::audio::outputRate);
    }
    return result;
}

namespace {

// One way to the sink: the clicks of the grid, placed by the line of a
// timeline, and the frame each click began at.
struct Side {
    std::int64_t origin = 0; // the grid's first moment; 0 until it is set
    int clicks = 0;
    audio::DeviceTimeline timeline;
    std::int64_t position = 0;
    std::map<int, std::int64_t> placedAt; // click -> its first frame

    // Places into `out` (stereo) whatever of the clicks falls in a buffer of
    // `frames` whose first frame is heard at `at`.
    void place(std::span<std::int16_t> out, std::int64_t frames, std::int64_t at) {
        std::fill(out.begin(), out.end(), std::int16_t{0});
        if (origin == 0) {
            return;
        }
        const std::int64_t end = at + static_cast<std::int64_t>(frames * nanosPerFrame);
        const auto first =
            std::max<std::int64_t>(0, (at - origin - clickFrames * 25'000) / interval);
        for (std::int64_t k = first; k < clicks; ++k) {
            const std::int64_t moment = origin + k * interval;
            if (moment >= end) {
                break;
            }
            const auto start = static_cast<std::int64_t>(
                std::llround(static_cast<double>(moment - at) / nanosPerFrame));
            for (std::int64_t i = std::max<std::int64_t>(0, start);
                 i < std::min(frames, start + clickFrames); ++i) {
                const std::int16_t sample = clickSample(static_cast<int>(i - start));
                out[static_cast<std::size_t>(2 * i)] = sample;
                out[static_cast<std::size_t>(2 * i + 1)] = sample;
            }
            if (start >= 0 && start < frames) {
                placedAt.emplace(static_cast<int>(k), position + start);
            }
        }
    }
};

// The reference: the client's own PulseAudio device.
struct PulseSide {
    Side side;
    std::mutex mutex;

    static void fill(void* context, std::span<std::int16_t> out, audio::HeardAt heardAt) {
        auto* self = static_cast<PulseSide*>(context);
        const std::scoped_lock lock(self->mutex);
        const auto frames = static_cast<std::int64_t>(out.size() / audio::outputChannels);
        const auto timed = self->side.timeline.buffer(Clock::now(), heardAt, frames);
        self->side.place(out, frames, kw::toNanos(timed.at));
        self->side.position += frames;
    }
};

// One report of the PCM, for every piece of every write.
struct Report {
    std::int64_t position;    // the piece's first frame
    std::int64_t before;      // steady clock before the status
    std::int64_t after;       // and after snd_pcm_delay
    std::int64_t stamp;       // the status's stamp
    std::int64_t statusDelay; // its delay, frames (before the write's first frame)
    std::int64_t callDelay;   // snd_pcm_delay, frames
    std::int64_t avail;       // room in the buffer: its hardware pointer
    PluginView plugin;        // what libpulse told the plugin in the status
    std::int64_t answerHeard; // the piece heard by libpulse's latest answer
    std::int64_t statusHeard; // stamp + status delay, for this piece
    std::int64_t callHeard;   // after + snd_pcm_delay, for this piece
    std::int64_t statusLine;  // each one's line (0: none)
    std::int64_t callLine;
};

struct AlsaSide {
    Side side;
    std::string name;
    bool byCall = false; // place the clicks by snd_pcm_delay's line
    audio::DeviceTimeline callTimeline;
    std::vector<Report> reports;
    std::atomic<bool> stopping{false};
    snd_pcm_t* pcm = nullptr;
    snd_pcm_status_t* status = nullptr;
    std::mutex mutex; // the side's grid and reports, against the main thread

    void open() {
        if (snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) {
            die("no PCM " + name);
        }
        // As the client's device asks: two of its 2048-frame buffers of latency.
        const auto latency = static_cast<unsigned>(
            std::chrono::duration_cast<std::chrono::microseconds>(audio::framesToDuration(4096))
                .count());
        if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED,
                               audio::outputChannels, audio::outputRate, 1, latency) < 0) {
            die("the PCM cannot play");
        }
        snd_pcm_uframes_t buffer = 0;
        snd_pcm_uframes_t period = 0;
        (void)snd_pcm_get_params(pcm, &buffer, &period);
        std::printf("PCM %s: buffer %lu frames, period %lu\n", name.c_str(), buffer, period);
        snd_pcm_sw_params_t* params = nullptr;
        snd_pcm_sw_params_alloca(&params);
        (void)snd_pcm_sw_params_current(pcm, params);
        (void)snd_pcm_sw_params_set_tstamp_mode(pcm, params, SND_PCM_TSTAMP_ENABLE);
        (void)snd_pcm_sw_params_set_tstamp_type(pcm, params, SND_PCM_TSTAMP_TYPE_MONOTONIC);
        (void)snd_pcm_sw_params(pcm, params);
        (void)snd_pcm_status_malloc(&status);
        reports.reserve(200'000);
    }

    void play() {
        std::vector<std::int16_t> buffer(16384 * audio::outputChannels);
        std::vector<pollfd> polls(static_cast<std::size_t>(snd_pcm_poll_descriptors_count(pcm)));
        (void)snd_pcm_poll_descriptors(pcm, polls.data(), static_cast<unsigned>(polls.size()));
        while (!stopping.load()) {
            snd_pcm_sframes_t room = snd_pcm_avail_update(pcm);
            if (room < 0) {
                if (snd_pcm_recover(pcm, static_cast<int>(room), 1) < 0) {
                    die("the PCM failed");
                }
                std::printf("PCM recovered from %s\n", snd_strerror(static_cast<int>(room)));
                continue;
            }
            if (room > 0) {
                write(std::min<std::size_t>(static_cast<std::size_t>(room), 16384), buffer);
            }
            for (;;) {
                if (::poll(polls.data(), polls.size(), 1000) > 0) {
                    unsigned short events = 0;
                    (void)snd_pcm_poll_descriptors_revents(
                        pcm, polls.data(), static_cast<unsigned>(polls.size()), &events);
                    if (events != 0) {
                        break;
                    }
                }
                if (stopping.load()) {
                    return;
                }
            }
        }
    }

    void write(std::size_t frames, std::vector<std::int16_t>& buffer) {
        Report report{};
        report.before = nowNanos();
        const bool running = snd_pcm_status(pcm, status) >= 0 &&
                             snd_pcm_status_get_state(status) == SND_PCM_STATE_RUNNING;
        report.plugin = pluginView;
        snd_pcm_sframes_t callDelay = 0;
        const bool called = running && snd_pcm_delay(pcm, &callDelay) >= 0;
        report.after = nowNanos();
        snd_htimestamp_t stamp{};
        snd_pcm_status_get_htstamp(status, &stamp);
        report.stamp = stamp.tv_sec * 1'000'000'000LL + stamp.tv_nsec;
        report.statusDelay = snd_pcm_status_get_delay(status);
        report.callDelay = callDelay;
        report.avail = static_cast<std::int64_t>(snd_pcm_status_get_avail(status));
        {
            const std::scoped_lock lock(mutex);
            for (std::size_t done = 0; done < frames;) {
                const std::size_t count = std::min<std::size_t>(2048, frames - done);
                const auto ahead = static_cast<std::int64_t>(done * nanosPerFrame);
                Report piece = report;
                piece.position = side.position;
                if (report.plugin.answerHeard != 0) {
                    piece.answerHeard = report.plugin.answerHeard +
                                        static_cast<std::int64_t>(
                                            static_cast<double>(side.position) * nanosPerFrame);
                }
                audio::HeardAt byStatus;
                audio::HeardAt byCall;
                if (running) {
                    piece.statusHeard =
                        report.stamp +
                        static_cast<std::int64_t>(report.statusDelay * nanosPerFrame) + ahead;
                    byStatus = kw::fromNanos(piece.statusHeard);
                }
                if (called) {
                    piece.callHeard =
                        report.after + static_cast<std::int64_t>(callDelay * nanosPerFrame) + ahead;
                    byCall = kw::fromNanos(piece.callHeard);
                }
                const auto now = Clock::now();
                const auto statusTimed =
                    side.timeline.buffer(now, byStatus, static_cast<std::int64_t>(count));
                const auto callTimed =
                    callTimeline.buffer(now, byCall, static_cast<std::int64_t>(count));
                piece.statusLine = kw::toNanos(statusTimed.at);
                piece.callLine = kw::toNanos(callTimed.at);
                side.place(std::span(buffer).subspan(done * 2, count * 2),
                           static_cast<std::int64_t>(count),
                           byCall ? piece.callLine : piece.statusLine);
                side.position += static_cast<std::int64_t>(count);
                reports.push_back(piece);
                done += count;
            }
        }
        std::size_t written = 0;
        while (written < frames) {
            const snd_pcm_sframes_t result =
                snd_pcm_writei(pcm, buffer.data() + written * 2, frames - written);
            if (result == -EAGAIN) {
                pollfd none{};
                (void)::poll(&none, 0, 1);
                continue;
            }
            if (result < 0) {
                std::printf("PCM write failed: %s\n", snd_strerror(static_cast<int>(result)));
                (void)snd_pcm_recover(pcm, static_cast<int>(result), 1);
                return;
            }
            written += static_cast<std::size_t>(result);
        }
    }
};

std::vector<std::int64_t> channelOnsets(const std::vector<std::int16_t>& stereo, std::size_t side) {
    std::vector<std::int16_t> alone(stereo.size());
    for (std::size_t i = side; i < stereo.size(); i += 2) {
        alone[i - side] = stereo[i];
        alone[i - side + 1] = stereo[i];
    }
    return kw::analysis::findOnsets(alone);
}

// Least squares y = a + b x.
struct Line {
    double a = 0;
    double b = 0;
    double at(double x) const { return a + b * x; }
};

Line fit(const std::vector<double>& x, const std::vector<double>& y) {
    const double n = static_cast<double>(x.size());
    double mx = 0;
    double my = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        mx += x[i] / n;
        my += y[i] / n;
    }
    double sxy = 0;
    double sxx = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        sxy += (x[i] - mx) * (y[i] - my);
        sxx += (x[i] - mx) * (x[i] - mx);
    }
    const double b = sxy / sxx;
    return {my - b * mx, b};
}

} // namespace

// The reports of earlier runs through the timeline as it is now: how far
// its line lies from the truth over the seconds a band's clicks would take
// (3 to 33 s after the stream's first report), against the reports
// themselves.
int replay(int count, char** files) {
    std::printf("|ms| off the truth 3-33 s after the first report, p99 / largest:\n"
                "%-28s  %-15s   %-15s   %-15s   %s\n",
                "run", "frame clock", "the line", "reports", "reports off the line");
    for (int i = 0; i < count; ++i) {
        std::ifstream in(files[i]);
        std::string line;
        struct Row {
            double since;
            std::int64_t position, before, heard, truth;
        };
        std::vector<Row> rows;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') {
                continue;
            }
            std::istringstream fields(line);
            std::vector<double> f;
            for (double value; fields >> value;) {
                f.push_back(value);
            }
            if (f.size() < 14) {
                die(std::string(files[i]) + ": not a reports file");
            }
            rows.push_back({f[0], static_cast<std::int64_t>(f[1]), static_cast<std::int64_t>(f[11]),
                            static_cast<std::int64_t>(f[12]), static_cast<std::int64_t>(f[13])});
        }
        if (rows.size() < 2) {
            die(std::string(files[i]) + ": no reports");
        }
        // Moments as they were, but never before the steady clock's zero.
        const std::int64_t base = 100'000'000'000;
        audio::DeviceTimeline timeline;
        timeline.open();
        if (rows.front().position > 0) {
            (void)timeline.buffer(kw::fromNanos(base + rows.front().before), std::nullopt,
                                  rows.front().position);
        }
        // The mixer's frame clock, fitted to the buffers as the output times
        // them: a click meant for the moment a frame is truly heard lands
        // on the frame the clock names for that moment.
        audio::FrameClock frames;
        std::vector<double> lineOff;
        std::vector<double> clickOff;
        std::vector<double> reportOff;
        double gap = 0; // the reports' largest distance from the line
        for (std::size_t r = 0; r + 1 < rows.size(); ++r) {
            const Row& row = rows[r];
            const auto timed =
                timeline.buffer(kw::fromNanos(base + row.before), kw::fromNanos(base + row.heard),
                                rows[r + 1].position - row.position);
            if (timed.restartFit) {
                frames.reset();
                if (std::getenv("KW_REPLAY_TRACE") != nullptr) {
                    std::printf("  restart at %.2f s\n", row.since);
                }
            }
            if (std::getenv("KW_REPLAY_TRACE") != nullptr && r % 32 == 0) {
                std::printf("  %.2f s: report %+.3f line %+.3f\n", row.since,
                            static_cast<double>(row.heard - row.truth) / 1e6,
                            static_cast<double>(kw::toNanos(timed.at) - base - row.truth) / 1e6);
            }
            frames.record(row.position, timed.at);
            const auto placed = frames.frameAt(kw::fromNanos(base + row.truth));
            gap = std::max(
                gap, std::abs(static_cast<double>(row.heard + base - kw::toNanos(timed.at))) / 1e6);
            if (row.since >= 3 && row.since <= 33 && placed) {
                lineOff.push_back(
                    std::abs(static_cast<double>(kw::toNanos(timed.at) - base - row.truth)) / 1e6);
                clickOff.push_back(std::abs(static_cast<double>(*placed - row.position)) *
                                   nanosPerFrame / 1e6);
                reportOff.push_back(std::abs(static_cast<double>(row.heard - row.truth)) / 1e6);
            }
        }
        const auto largest = [](const std::vector<double>& values) {
            return *std::max_element(values.begin(), values.end());
        };
        std::printf("%-28s  %6.3f / %6.3f   %6.3f / %6.3f   %6.3f / %6.3f   %6.3f\n", files[i],
                    percentile(clickOff, 99), largest(clickOff), percentile(lineOff, 99),
                    largest(lineOff), percentile(reportOff, 99), largest(reportOff), gap);
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--replay") {
        return replay(argc - 2, argv + 2);
    }
    if (argc != 5) {
        die("usage: alsa_reports PCM SECONDS status|call REPORTS-FILE\n"
            "       alsa_reports --replay REPORTS-FILE...\n"
            "  the left reference plays to the PulseAudio sink \"left\"");
    }
    const int seconds = std::atoi(argv[2]);
    const std::string rule = argv[3];
    const std::string reportsFile = argv[4];
    if (rule != "status" && rule != "call") {
        die("the rule is status or call");
    }

    ChildProcess::Options recording;
    recording.argv = {"/usr/bin/parec",   "--device=band.monitor", "--format=s16le",
                      "--rate=44100",     "--channels=2",          "--raw",
                      "--latency-msec=50"};
    recording.pipeStdin = false;
    auto recorder = ChildProcess::start(recording);
    if (!recorder) {
        die(recorder.error().message);
    }
    std::this_thread::sleep_for(1s);

    PulseSide left;
    auto pulse = audio::makePulseDevice("left");
    if (auto opened = pulse->open(2048, &PulseSide::fill, &left, Clock::now() + audio::answerLimit);
        !opened) {
        die(opened.error().message);
    }
    AlsaSide right;
    right.name = argv[1];
    right.byCall = rule == "call";
    right.open();
    std::thread alsaThread([&] { right.play(); });

    // From the streams' first second on.
    const std::int64_t origin = nowNanos() + 1'000'000'000;
    const int clicks = seconds * 2;
    {
        const std::scoped_lock lockLeft(left.mutex);
        const std::scoped_lock lockRight(right.mutex);
        left.side.origin = right.side.origin = origin;
        left.side.clicks = right.side.clicks = clicks;
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds) + 2s);
    right.stopping.store(true);
    alsaThread.join();
    pulse->close();
    std::this_thread::sleep_for(1s);
    (*recorder)->signal(SIGTERM);
    (*recorder)->wait(10s);
    snd_pcm_close(right.pcm);

    const std::string raw = (*recorder)->out();
    std::vector<std::int16_t> stereo(raw.size() / 2);
    std::memcpy(stereo.data(), raw.data(), stereo.size() * 2);
    const auto heardLeft = channelOnsets(stereo, 0);
    const auto heardRight = channelOnsets(stereo, 1);
    std::printf("clicks placed: left %zu, right %zu; heard: left %zu, right %zu\n",
                left.side.placedAt.size(), right.side.placedAt.size(), heardLeft.size(),
                heardRight.size());
    // The clicks in the order they were placed, each with the frame it was
    // recorded at.
    const auto pair = [](const std::map<int, std::int64_t>& placed,
                         const std::vector<std::int64_t>& heard) {
        if (placed.size() != heard.size()) {
            die("not every click placed was heard once");
        }
        std::map<int, double> recordedAt;
        std::size_t i = 0;
        for (const auto& [k, at] : placed) {
            recordedAt[k] = static_cast<double>(heard[i++]);
        }
        return recordedAt;
    };
    const std::map<int, double> recordedLeft = pair(left.side.placedAt, heardLeft);
    const std::map<int, double> recordedRight = pair(right.side.placedAt, heardRight);

    // The recording on the steady clock, by the left clicks: their moments
    // against the frames they were recorded at.
    std::vector<double> recorded;
    std::vector<double> moments;
    for (const auto& [k, at] : recordedLeft) {
        recorded.push_back(at);
        moments.push_back(static_cast<double>(k) * interval);
    }
    const Line clock = fit(recorded, moments);
    std::vector<double> leftOff;
    for (std::size_t i = 0; i < recorded.size(); ++i) {
        leftOff.push_back(std::abs(clock.at(recorded[i]) - moments[i]) / 1e6);
    }
    std::printf("the recording's clock against the steady one: %+.1f ppm; left clicks off it: "
                "p99 %.3f ms, largest %.3f ms\n",
                (clock.b * audio::outputRate / 1e9 - 1) * 1e6, percentile(leftOff, 99),
                *std::max_element(leftOff.begin(), leftOff.end()));

    // Each right click: when its first frame was heard, on the steady clock.
    std::vector<double> frame;
    std::vector<double> truth;
    std::map<int, double> offset;
    std::vector<double> offsets;
    std::vector<double> offsetSize;
    for (const auto& [k, at] : recordedRight) {
        const double heard = clock.at(at);
        frame.push_back(static_cast<double>(right.side.placedAt.at(k)));
        truth.push_back(static_cast<double>(origin) + heard);
        offset[k] = (heard - static_cast<double>(k) * interval) / 1e6;
        offsets.push_back(offset[k]);
        offsetSize.push_back(std::abs(offset[k]));
    }
    std::printf("right clicks after the left (placed by the %s line): median %+.3f ms, p99 of "
                "|offset| %.3f ms, largest %.3f ms\n",
                rule.c_str(), percentile(offsets, 50), percentile(offsetSize, 99),
                *std::max_element(offsetSize.begin(), offsetSize.end()));
    const Line heardLine = fit(frame, truth);
    std::printf("the right stream's frames heard at %+.1f ppm off the nominal rate\n",
                (heardLine.b / nanosPerFrame - 1) * 1e6);

    // The truth for any frame: straight between the clicks around it, and
    // before the first click on the line through them all (the stream plays
    // without a gap from its start).
    const auto truthAt = [&](double position) {
        auto above = std::upper_bound(frame.begin(), frame.end(), position);
        if (above == frame.begin() || above == frame.end()) {
            return heardLine.at(position);
        }
        const auto i = static_cast<std::size_t>(above - frame.begin());
        return truth[i - 1] +
               (position - frame[i - 1]) * (truth[i] - truth[i - 1]) / (frame[i] - frame[i - 1]);
    };

    // Moments in the file count from the grid's origin.
    std::ofstream out(reportsFile);
    out << "# t_s position status_err_ms call_err_ms answer_err_ms status_line_err_ms "
           "call_line_err_ms answer_age_ms answers status_delay avail before_ns status_heard_ns "
           "truth_ns\n";
    struct Second {
        double status = 0, answer = 0, statusLine = 0, callLine = 0;
        int count = 0;
    };
    std::map<int, Second> bySecond;
    std::vector<double> statusErr;
    std::vector<double> callErr;
    std::vector<double> answerErr;
    for (const Report& r : right.reports) {
        const double p = static_cast<double>(r.position);
        if (p > frame.back() || r.statusHeard == 0 || r.callHeard == 0 || r.answerHeard == 0) {
            continue;
        }
        const double t = truthAt(p);
        const auto off = [&](std::int64_t moment) {
            return (static_cast<double>(moment) - t) / 1e6;
        };
        const double since = static_cast<double>(r.before - right.reports.front().before) / 1e9;
        out << since << " " << r.position << " " << off(r.statusHeard) << " " << off(r.callHeard)
            << " " << off(r.answerHeard) << " " << off(r.statusLine) << " " << off(r.callLine)
            << " " << static_cast<double>(r.before - r.plugin.answerAt) / 1e6 << " "
            << r.plugin.answers << " " << r.statusDelay << " " << r.avail << " "
            << r.before - origin << " " << r.statusHeard - origin << " "
            << std::llround(t - static_cast<double>(origin)) << "\n";
        statusErr.push_back(off(r.statusHeard));
        callErr.push_back(off(r.callHeard));
        answerErr.push_back(off(r.answerHeard));
        Second& second = bySecond[static_cast<int>(std::floor(since))];
        second.status += off(r.statusHeard);
        second.answer += off(r.answerHeard);
        second.statusLine += off(r.statusLine);
        second.callLine += off(r.callLine);
        ++second.count;
    }
    const auto spread = [](const char* what, const std::vector<double>& values) {
        std::printf("  %-34s p1 %+.3f  p50 %+.3f  p99 %+.3f ms\n", what, percentile(values, 1),
                    percentile(values, 50), percentile(values, 99));
    };
    std::printf("reports against the truth:\n");
    spread("the status's delay at its stamp", statusErr);
    spread("snd_pcm_delay as of the call", callErr);
    spread("libpulse's latest answer itself", answerErr);
    std::printf("the mean of each second since the PCM's first report, ms:\n"
                "second  reports  status  answer  status-line  call-line  click\n");
    const double firstClick = static_cast<double>(origin - right.reports.front().before) / 1e9;
    for (const auto& [second, sums] : bySecond) {
        const double n = sums.count;
        double click = 0;
        int clicksThen = 0;
        for (const auto& [k, ms] : offset) {
            const double at = firstClick + 0.5 * k;
            if (at >= second && at < second + 1) {
                click += ms;
                ++clicksThen;
            }
        }
        std::printf("%6d  %7d  %+6.3f  %+6.3f  %+11.3f  %+9.3f", second, sums.count,
                    sums.status / n, sums.answer / n, sums.statusLine / n, sums.callLine / n);
        if (clicksThen > 0) {
            std::printf("  %+6.3f", click / clicksThen);
        }
        std::printf("\n");
    }
    return 0;
}
