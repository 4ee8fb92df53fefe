// The PulseAudio and PipeWire devices against private servers with null
// sinks: when each buffer is heard, a named sink that goes away and comes
// back, a server that dies or hangs, and no server at all; and ALSA through
// its PulseAudio plugin against a server that hangs.
#include "support/sound_servers.hpp"

#include "audio/devices/alsa_device.hpp"
#include "audio/devices/output_device.hpp"
#include "audio/devices/pipewire_device.hpp"
#include "audio/devices/pulse_device.hpp"
#include "audio/format.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

namespace kw::test {
namespace {

using Clock = std::chrono::steady_clock;

const NullSink firstSink{"kwfirst", "Knockwright-first"};
const NullSink secondSink{"kwsecond", "Knockwright-second"};

constexpr int bufferFrames = 2048;

// An opening's deadline, as the audio output gives it.
audio::Deadline answerDeadline() {
    return Clock::now() + audio::answerLimit;
}

// What the device asked for, piece by piece; written on the device's thread,
// read once the device is closed (or through the counter while it runs).
struct Pieces {
    struct Piece {
        std::size_t frames;
        Clock::time_point calledAt;
        audio::HeardAt heardAt;
    };
    static constexpr std::size_t capacity = 4096;
    std::vector<Piece> pieces = std::vector<Piece>(capacity);
    std::atomic<std::size_t> count{0};
    std::atomic<bool> closed{false};
    std::atomic<int> callsAfterClose{0};
    // Set by the test: the next call takes this long (a mix that falls
    // behind on a busy machine), and the index of that call.
    std::atomic<std::int64_t> stallMicros{0};
    std::atomic<std::size_t> stalledAt{0};
    // The nice level of the thread that asked for the second piece (the
    // device raises it at its first).
    std::atomic<int> fillerNice{0};

    static void fill(void* context, std::span<std::int16_t> out, audio::HeardAt heardAt) {
        auto* self = static_cast<Pieces*>(context);
        const Clock::time_point now = Clock::now();
        std::fill(out.begin(), out.end(), std::int16_t{0});
        if (self->closed.load()) {
            self->callsAfterClose.fetch_add(1);
        }
        const std::size_t at = self->count.load();
        if (at == 1) {
            self->fillerNice.store(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())));
        }
        if (const std::int64_t stall = self->stallMicros.exchange(0); stall > 0) {
            self->stalledAt.store(at);
            std::this_thread::sleep_for(std::chrono::microseconds(stall));
        }
        if (at < capacity) {
            self->pieces[at] = Piece{out.size() / audio::outputChannels, now, heardAt};
            self->count.store(at + 1);
        }
    }

    // Waits, in short sleeps, until `more` pieces beyond those seen came.
    bool waitForMore(std::size_t more, std::chrono::seconds limit = 10s) const {
        const std::size_t target = count.load() + more;
        const auto deadline = Clock::now() + limit;
        while (count.load() < target) {
            if (Clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
};

// Whether this process may raise a thread's priority (root, or
// CAP_SYS_NICE), tried on a thread of its own.
bool mayRaisePriority() {
    bool allowed = false;
    std::thread([&] {
        allowed = ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), -1) == 0;
    }).join();
    return allowed;
}

bool waitUntilLost(audio::AudioDevice& device) {
    const auto deadline = Clock::now() + 10s;
    while (!device.lost()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::filesystem::path makeHome() {
    char pattern[] = "/tmp/knockwright-pulse-XXXXXX";
    EXPECT_NE(::mkdtemp(pattern), nullptr);
    return pattern;
}

class PulseDevice : public ::testing::Test {
protected:
    void SetUp() override {
        home = makeHome();
        daemon.prepare(home);
        setEnvironment(daemon.environment);
        ASSERT_NO_FATAL_FAILURE(daemon.start({firstSink, secondSink}));
    }

    void TearDown() override {
        daemon.process.reset();
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    }

    void setEnvironment(const std::vector<std::string>& settings) { environment.set(settings); }

    Environment environment;
    std::filesystem::path home;
    PulseDaemon daemon;
};

enum class Server { pulseAudio, pipeWireThroughPulse, pipeWireNative };

std::unique_ptr<audio::AudioDevice> deviceFor(Server server, std::string name = {}) {
    return server == Server::pipeWireNative ? audio::makePipeWireDevice(std::move(name))
                                            : audio::makePulseDevice(std::move(name));
}

// A sound server with one null sink as the default device, and the device
// that talks to it directly.
class HeardMoments : public ::testing::TestWithParam<Server> {
protected:
    void SetUp() override {
        if (GetParam() != Server::pulseAudio && !PipeWireServer::installed()) {
            GTEST_SKIP() << "PipeWire is not installed";
        }
        home = makeHome();
        if (GetParam() == Server::pipeWireThroughPulse) {
            server = std::make_unique<PipeWireServer>(PipeWireServer::Client::throughPulse);
        } else if (GetParam() == Server::pipeWireNative) {
            server = std::make_unique<PipeWireServer>(PipeWireServer::Client::native);
        } else {
            server = std::make_unique<PulseDaemon>();
        }
        server->prepare(home);
        environment.set(server->clientEnvironment());
        ASSERT_NO_FATAL_FAILURE(server->startWithSink(NullSink{"kwsink", "kwsink"}));
    }

    void TearDown() override {
        server.reset();
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    }

    // Opens the device on the default sink, lets it ask for `pieces` pieces
    // with `midway` run after the first half, and closes it: open, not lost,
    // and nothing on standard error.
    void play(Pieces& heard, std::size_t pieces, const std::function<void()>& midway = {}) {
        auto device = deviceFor(GetParam());
        ::testing::internal::CaptureStderr();
        const auto opened = device->open(bufferFrames, &Pieces::fill, &heard, answerDeadline());
        if (opened) {
            EXPECT_TRUE(heard.waitForMore(pieces / 2));
            if (midway) {
                midway();
            }
            EXPECT_TRUE(heard.waitForMore(pieces - pieces / 2));
            EXPECT_FALSE(device->lost());
        }
        device->close();
        heard.closed.store(true);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        ASSERT_TRUE(opened.has_value()) << opened.error().message;
    }

    Environment environment;
    std::filesystem::path home;
    std::unique_ptr<SoundServer> server;
};

// The moments at which the pieces are heard follow the sound itself: each
// comes exactly one piece's length after the one before, however unevenly
// the server asks for them, also from PipeWire, which moves its playback
// position in whole quanta.
TEST_P(HeardMoments, FollowThePlaybackPositionPieceByPiece) {
    Pieces heard;
    // Some seconds: the first ones may be held back by the server.
    ASSERT_NO_FATAL_FAILURE(play(heard, 4 * 44100 / bufferFrames * 2));
    // The device's thread runs ahead of ordinary work where that is allowed.
    if (mayRaisePriority()) {
        EXPECT_LT(heard.fillerNice.load(), 0);
    } else {
        EXPECT_EQ(heard.fillerNice.load(), ::getpriority(PRIO_PROCESS, 0));
    }

    const std::size_t count = heard.count.load();
    ASSERT_GT(count, 20u);
    std::size_t firstKnown = count;
    for (std::size_t i = 0; i < count; ++i) {
        EXPECT_LE(heard.pieces[i].frames, static_cast<std::size_t>(bufferFrames));
        if (heard.pieces[i].heardAt) {
            firstKnown = std::min(firstKnown, i);
        } else {
            EXPECT_EQ(firstKnown, count) << "piece " << i << " lost its moment";
        }
    }
    // The server tells the position within a second of the stream's start.
    ASSERT_LT(firstKnown, 40u);

    const auto heardAt = [&](std::size_t i) { return *heard.pieces[i].heardAt; };
    // The server's first answers about the position are rough; its
    // interpolation settles within a few of them.
    std::size_t settled = firstKnown;
    while (settled < count &&
           heard.pieces[settled].calledAt - heard.pieces[firstKnown].calledAt < 500ms) {
        ++settled;
    }
    ASSERT_GT(count - settled, 40u);
    std::vector<double> strays; // microseconds
    for (std::size_t i = settled + 1; i < count; ++i) {
        const double length =
            1e6 * static_cast<double>(heard.pieces[i - 1].frames) / audio::outputRate;
        const double step =
            std::chrono::duration<double, std::micro>(heardAt(i) - heardAt(i - 1)).count();
        strays.push_back(std::abs(step - length));
        // Heard after it is asked for, and within the stream's latency.
        // PipeWire reports the graph cycle under way, so a piece asked for
        // late in it may seem due up to a quantum before it is asked for.
        const auto earliest = GetParam() == Server::pipeWireNative ? -50ms : 0ms;
        const auto untilHeard = heardAt(i) - heard.pieces[i].calledAt;
        EXPECT_GT(untilHeard, earliest) << "piece " << i;
        EXPECT_LT(untilHeard, 500ms) << "piece " << i;
    }
    std::sort(strays.begin(), strays.end());
    // Nearly all to a tenth of a millisecond. A busy machine delays some of
    // the server's answers, and a server that falls behind may shift its
    // playback by a quantum: a few may stray by that much.
    EXPECT_LT(strays[strays.size() / 2], 100.0);
    EXPECT_LT(strays[strays.size() * 9 / 10], 1000.0);
}

// A mix that falls behind once, as on a busy machine: the server runs dry
// and plays what comes after later than the pieces before it said. The
// moments told follow that within a few pieces, so that the clicks placed
// after it are not late for the second it takes many answers to agree.
TEST_P(HeardMoments, AfterTheServerRanDryThePiecesFollowTheNewLineAtOnce) {
    Pieces heard;
    ASSERT_NO_FATAL_FAILURE(
        play(heard, 6 * 44100 / bufferFrames * 2, [&] { heard.stallMicros.store(300'000); }));

    const std::size_t count = heard.count.load();
    const std::size_t stalled = heard.stalledAt.load();
    ASSERT_GT(stalled, 0u);
    ASSERT_LT(stalled + 1, count);
    ASSERT_TRUE(heard.pieces[stalled - 1].heardAt);
    // The first piece asked for a quarter of a second after the mix caught up.
    const auto caughtUp = heard.pieces[stalled + 1].calledAt;
    std::size_t after = stalled + 1;
    while (after < count && heard.pieces[after].calledAt < caughtUp + 250ms) {
        ++after;
    }
    ASSERT_LT(after, count);
    ASSERT_TRUE(heard.pieces[after].heardAt);
    // How much later than the line before the stall it is told to be heard:
    // by the time the server played nothing, which is less than the stall by
    // what was queued and more by what it queues again before it restarts.
    std::int64_t frames = 0;
    for (std::size_t i = stalled - 1; i < after; ++i) {
        frames += static_cast<std::int64_t>(heard.pieces[i].frames);
    }
    const auto heardAt = [&](std::size_t i) { return *heard.pieces[i].heardAt; };
    const double moved =
        std::chrono::duration<double, std::milli>(heardAt(after) - heardAt(stalled - 1)).count() -
        1000.0 * static_cast<double>(frames) / audio::outputRate;
    EXPECT_GT(moved, 100.0);
    EXPECT_LT(moved, 450.0);
}

// PipeWire's own device: a sink chosen by its description, refused when
// there is none, lost when the daemon dies, and open again once it is back.
// (PulseAudio's named sinks are tested with two sinks below.)
class NamedPipeWireSink : public HeardMoments {};

TEST_P(NamedPipeWireSink, IsTakenAndItsLossIsReported) {
    Pieces heard;
    EXPECT_FALSE(deviceFor(GetParam(), "No such sink")
                     ->open(bufferFrames, &Pieces::fill, &heard, answerDeadline()));
    auto device = deviceFor(GetParam(), "kwsink");
    ASSERT_TRUE(device->open(bufferFrames, &Pieces::fill, &heard, answerDeadline()));
    EXPECT_TRUE(heard.waitForMore(10));
    EXPECT_FALSE(device->lost());

    server->kill();
    EXPECT_TRUE(waitUntilLost(*device));
    device->close();

    ASSERT_NO_FATAL_FAILURE(server->startWithSink(NullSink{"kwsink", "kwsink"}));
    ASSERT_TRUE(device->open(bufferFrames, &Pieces::fill, &heard, answerDeadline()));
    EXPECT_TRUE(heard.waitForMore(10));
    device->close();
}

INSTANTIATE_TEST_SUITE_P(Servers, HeardMoments,
                         ::testing::Values(Server::pulseAudio, Server::pipeWireThroughPulse,
                                           Server::pipeWireNative),
                         [](const auto& info) {
                             switch (info.param) {
                             case Server::pipeWireThroughPulse:
                                 return "PipeWireThroughPulse";
                             case Server::pipeWireNative:
                                 return "PipeWireNative";
                             case Server::pulseAudio:
                                 break;
                             }
                             return "PulseAudio";
                         });
INSTANTIATE_TEST_SUITE_P(Native, NamedPipeWireSink, ::testing::Values(Server::pipeWireNative),
                         [](const auto&) { return "PipeWireNative"; });

// The automatic choice on a desktop whose PipeWire hangs (its daemon, its
// session manager and its PulseAudio server stopped): PipeWire's own way and
// its PulseAudio server do not answer, and ALSA's default device is either
// PipeWire again, through ALSA's PulseAudio plugin, or one that answers
// (ALSA's null device, standing in for a card). Whichever, the opening ends
// by its one deadline; each way tried in turn used to wait its own.
struct HungDesktop {
    const char* name;
    const char* alsaDefault; // ALSA's configuration of its default device
    bool opens;
};

void PrintTo(const HungDesktop& desktop, std::ostream* out) {
    *out << desktop.name;
}

class AutomaticChoice : public ::testing::TestWithParam<HungDesktop> {
protected:
    void SetUp() override {
        if (!PipeWireServer::installed()) {
            GTEST_SKIP() << "PipeWire is not installed";
        }
        home = makeHome();
        server = std::make_unique<PipeWireServer>(PipeWireServer::Client::native);
        server->prepare(home);
        environment.set(server->clientEnvironment());
        std::ofstream(home / "asound.conf") << GetParam().alsaDefault << "\n";
        environment.set({"ALSA_CONFIG_PATH=" + (home / "asound.conf").string()});
        ASSERT_NO_FATAL_FAILURE(server->startWithSink(NullSink{"kwsink", "kwsink"}));
    }

    void TearDown() override {
        if (server) {
            server->hang(false);
        }
        server.reset();
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    }

    Environment environment;
    std::filesystem::path home;
    std::unique_ptr<PipeWireServer> server;
};

TEST_P(AutomaticChoice, EndsByItsDeadlineWhenTheSoundServerHangs) {
    Pieces heard;
    auto device = audio::makeOutputDevice(audio::Backend::automatic);
    server->hang(true);
    ::testing::internal::CaptureStderr();
    const auto started = Clock::now();
    const auto opened = device->open(bufferFrames, &Pieces::fill, &heard, answerDeadline());
    const auto took = Clock::now() - started;
    device->close();
    server->hang(false);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    RecordProperty("openMs", static_cast<int>(took / 1ms));
    EXPECT_EQ(opened.has_value(), GetParam().opens)
        << (opened ? std::string("opened") : opened.error().message);
    // answerLimit and what ends after it: a stopped server's connection
    // closed, a thread started; not another way's whole wait.
    EXPECT_LT(took, 2 * audio::answerLimit);
}

INSTANTIATE_TEST_SUITE_P(
    HungPipeWire, AutomaticChoice,
    ::testing::Values(HungDesktop{"AlsaThroughPipeWire", "pcm.!default { type pulse }", false},
                      HungDesktop{"AlsaOnACard", "pcm.!default { type null }", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PulseDevice, NamedSinkThatGoesAwayIsLostAndOpensAgainWhenBack) {
    Pieces heard;
    auto device = audio::makePulseDevice(secondSink.description);
    auto recorder = daemon.record(secondSink.name);
    ASSERT_TRUE(recorder);
    ASSERT_TRUE(device->open(bufferFrames, &Pieces::fill, &heard, answerDeadline()).has_value());
    ASSERT_TRUE(heard.waitForMore(10));

    ASSERT_NO_FATAL_FAILURE(daemon.unloadSink(secondSink));
    // Lost, not moved to the sink that is left.
    EXPECT_TRUE(waitUntilLost(*device));
    std::string inputs;
    ASSERT_NO_FATAL_FAILURE(daemon.pactl({"list", "short", "sink-inputs"}, &inputs));
    EXPECT_EQ(inputs, "");
    device->close();

    const auto missing = device->open(bufferFrames, &Pieces::fill, &heard, answerDeadline());
    // Refused like a server that is not there, so that another way to the
    // speakers may have a device of that name; and said so.
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().is(ErrorKind::refused)) << missing.error().message;
    EXPECT_EQ(missing.error().message, "no sound device called \"" + secondSink.description + "\"");

    ASSERT_NO_FATAL_FAILURE(daemon.loadSink(secondSink));
    const auto back = device->open(bufferFrames, &Pieces::fill, &heard, answerDeadline());
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_TRUE(heard.waitForMore(10));
    ASSERT_NO_FATAL_FAILURE(daemon.pactl({"list", "short", "sink-inputs"}, &inputs));
    std::string sinks;
    ASSERT_NO_FATAL_FAILURE(daemon.pactl({"list", "short", "sinks"}, &sinks));
    // "<index>\t<name>\t..." per sink; the stream's line names its sink's index.
    const auto at = sinks.find("\t" + secondSink.name + "\t");
    ASSERT_NE(at, std::string::npos) << sinks;
    const auto lineStart = sinks.rfind('\n', at);
    const std::string index =
        sinks.substr(lineStart == std::string::npos ? 0 : lineStart + 1,
                     at - (lineStart == std::string::npos ? 0 : lineStart + 1));
    EXPECT_NE(inputs.find("\t" + index + "\t"), std::string::npos) << "sinks:\n"
                                                                   << sinks << "inputs:\n"
                                                                   << inputs;
    device->close();
}

// Through ALSA's PulseAudio plugin a server that hangs holds the PCM's drop
// and close for libpulse's own time-out (30 s each, measured): the close is
// left to the device's thread, a new opening meanwhile ends by its deadline
// without starting another, and once the server goes on the device opens
// again.
TEST_F(PulseDevice, ThroughAlsaAServerThatHangsHoldsUpNoClose) {
    Pieces heard;
    auto device = audio::makeAlsaDevice("pulse");
    ::testing::internal::CaptureStderr();
    const auto opened = device->open(bufferFrames, &Pieces::fill, &heard, answerDeadline());
    const bool played = opened && heard.waitForMore(10);
    daemon.hang(true);
    // A second is more than the device holds queued: it is idle, waiting
    // for room.
    std::this_thread::sleep_for(1s);
    auto started = Clock::now();
    auto closing = std::async(std::launch::async, [&] { device->close(); });
    const bool closed = closing.wait_for(10s) == std::future_status::ready;
    const auto closeTook = Clock::now() - started;
    if (!closed) {
        daemon.hang(false);
        closing.wait();
    }
    heard.closed.store(true);
    started = Clock::now();
    auto reopening = std::async(std::launch::async, [&] {
        return device->open(bufferFrames, &Pieces::fill, &heard, answerDeadline());
    });
    const bool answered = reopening.wait_for(10s) == std::future_status::ready;
    const auto reopenTook = Clock::now() - started;
    daemon.hang(false);
    const auto whileHung = reopening.get();
    const int callsAfterClose = heard.callsAfterClose.load();
    // Once the server goes on, the thread left closing ends, and the device
    // opens again.
    bool back = false;
    for (int attempt = 0; attempt < 5 && !back; ++attempt) {
        back = device->open(bufferFrames, &Pieces::fill, &heard, answerDeadline()).has_value();
    }
    device->close();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    EXPECT_TRUE(played);
    RecordProperty("closeMs", static_cast<int>(closeTook / 1ms));
    RecordProperty("reopenMs", static_cast<int>(reopenTook / 1ms));
    EXPECT_TRUE(closed) << "the close waited for the hung server";
    EXPECT_EQ(callsAfterClose, 0);
    ASSERT_TRUE(answered) << "the opening waited for the hung server";
    ASSERT_FALSE(whileHung.has_value());
    EXPECT_TRUE(whileHung.error().is(ErrorKind::timedOut)) << whileHung.error().message;
    EXPECT_TRUE(back) << "the device did not open again once the server went on";
}

TEST_F(PulseDevice, KilledServerLosesTheDeviceAndClosesCleanly) {
    Pieces heard;
    auto device = audio::makePulseDevice();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(device->open(bufferFrames, &Pieces::fill, &heard, answerDeadline()).has_value());
    ASSERT_TRUE(heard.waitForMore(10));
    daemon.kill();
    const bool lost = waitUntilLost(*device);
    device->close();
    heard.closed.store(true);
    // Without a server: refused, so the caller may try another way.
    const auto again = device->open(bufferFrames, &Pieces::fill, &heard, answerDeadline());
    device->close();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    EXPECT_TRUE(lost);
    EXPECT_EQ(heard.callsAfterClose.load(), 0);
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error().is(ErrorKind::refused)) << again.error().message;
}

// No server at all, or one named that is not there: refused at once and in
// silence, by the device and by the output device that then tries ALSA.
TEST_F(PulseDevice, NoServerIsRefusedQuietly) {
    daemon.kill();
    const std::vector<std::string> servers{daemon.environment.back(),
                                           "PULSE_SERVER=unix:" + home.string() + "/nowhere",
                                           "PULSE_SERVER=tcp:127.0.0.1:9"};
    for (const std::string& server : servers) {
        SCOPED_TRACE(server);
        setEnvironment({server});
        Pieces heard;
        ::testing::internal::CaptureStderr();
        const auto started = Clock::now();
        auto pulse = audio::makePulseDevice();
        const auto direct = pulse->open(bufferFrames, &Pieces::fill, &heard, answerDeadline());
        auto output = audio::makeOutputDevice(audio::Backend::automatic, firstSink.description);
        const auto chosen = output->open(bufferFrames, &Pieces::fill, &heard, answerDeadline());
        EXPECT_LT(Clock::now() - started, 5s);
        EXPECT_TRUE(pulse->lost());
        EXPECT_TRUE(output->lost());
        pulse->close();
        output->close();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        ASSERT_FALSE(direct.has_value());
        EXPECT_TRUE(direct.error().is(ErrorKind::refused)) << direct.error().message;
        EXPECT_FALSE(chosen.has_value());
        EXPECT_EQ(heard.count.load(), 0u);
    }
}

// The output device goes to the PulseAudio server when it is the first that
// answers or the one asked for, and tells when each piece is heard; PipeWire
// asked for, where there is none, is refused; none asked for is no device.
TEST_F(PulseDevice, OutputDeviceTakesTheBackendItIsAskedFor) {
    struct Case {
        audio::Backend backend;
        bool opens;
    };
    for (const Case& c :
         {Case{audio::Backend::automatic, true}, Case{audio::Backend::pulseAudio, true},
          Case{audio::Backend::pipeWire, false}}) {
        SCOPED_TRACE(std::string(audio::backendName(c.backend)));
        Pieces heard;
        auto device = audio::makeOutputDevice(c.backend, firstSink.description);
        ASSERT_TRUE(device);
        ::testing::internal::CaptureStderr();
        const auto opened = device->open(bufferFrames, &Pieces::fill, &heard, answerDeadline());
        bool told = false;
        if (opened) {
            // Past the second or two for which the server may hold a new
            // stream back.
            const auto deadline = Clock::now() + 5s;
            while (!told && Clock::now() < deadline) {
                std::this_thread::sleep_for(50ms);
                const std::size_t count = heard.count.load();
                told = count > 0 && heard.pieces[count - 1].heardAt.has_value();
            }
        }
        device->close();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(opened.has_value(), c.opens);
        EXPECT_EQ(told, c.opens);
    }
    EXPECT_EQ(audio::makeOutputDevice(audio::Backend::none), nullptr);
}

} // namespace
} // namespace kw::test
