#include "audio/devices/jack_device.hpp"

#include "audio/devices/device_feed.hpp"
#include "audio/devices/stream_device.hpp"
#include "audio/format.hpp"
#include "platform/atomic_wait.hpp"
#include "platform/thread.hpp"
#include "util/steady_time.hpp"

#include <jack/jack.h>
#include <samplerate.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kw::audio {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* clientName = "knockwright";
constexpr std::array<const char*, 2> portNames{"out_left", "out_right"};
// The longest period jackd runs (PipeWire's longest quantum is the same); a
// server that runs longer ones is met by buffers of its own size.
constexpr jack_nframes_t longestPeriod = 8192;
// The converter from the mix's rate to a server's other one: libsamplerate's
// fastest band-limited one, which keeps 97 dB of a click's sound, and whose
// work allocates nothing once it is made.
constexpr int converterType = SRC_SINC_FASTEST;

// libjack writes its complaints (no server, a refused connection) to
// standard error unless given functions of its own.
void discardJackMessage(const char*) {}

void quietJack() {
    static std::once_flag once;
    std::call_once(once, [] {
        jack_set_error_function(&discardJackMessage);
        jack_set_info_function(&discardJackMessage);
    });
}

// A client of the server that runs; never a server started for us.
jack_client_t* openClient() {
    jack_status_t status{};
    return jack_client_open(clientName, JackNoStartServer, &status);
}

// The physical playback ports, in the server's order.
Result<std::vector<std::string>> physicalPlaybackPorts(jack_client_t* client) {
    const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE,
                                        JackPortIsPhysical | JackPortIsInput);
    std::vector<std::string> names;
    if (ports == nullptr) {
        return names;
    }
    bool outOfMemory = false;
    try {
        for (const char** port = ports; *port != nullptr; ++port) {
            names.emplace_back(*port);
        }
    } catch (const std::bad_alloc&) {
        outOfMemory = true;
    }
    jack_free(ports);
    if (outOfMemory) {
        return fail("listing the JACK ports: out of memory");
    }
    return names;
}

// How many output frames the converter's output lags its input by at
// `ratio`: a ramp through a linear-phase filter comes out as the same ramp,
// later by just that. Measured where the ramp crosses zero, so that a gain a
// little off one moves nothing.
Result<double> converterDelay(double ratio) {
    int error = 0;
    SRC_STATE* state = src_new(converterType, 1, &error);
    if (state == nullptr) {
        return fail(std::string("no sound: the rate converter: ") + src_strerror(error));
    }
    constexpr long inputFrames = 8192;
    constexpr double middle = inputFrames / 2;
    constexpr double step = 1.0 / inputFrames;
    std::vector<float> in;
    std::vector<float> out;
    try {
        in.resize(inputFrames);
        out.resize(static_cast<std::size_t>(std::ceil(inputFrames * ratio)) + 64);
    } catch (const std::bad_alloc&) {
        src_delete(state);
        return fail("no sound: out of memory");
    }
    for (long i = 0; i < inputFrames; ++i) {
        in[static_cast<std::size_t>(i)] =
            static_cast<float>((static_cast<double>(i) - middle) * step);
    }
    SRC_DATA data{};
    data.data_in = in.data();
    data.input_frames = inputFrames;
    data.data_out = out.data();
    data.output_frames = static_cast<long>(out.size());
    data.src_ratio = ratio;
    error = src_process(state, &data);
    src_delete(state);
    const auto crossing = static_cast<long>(middle * ratio);
    if (error != 0 || data.output_frames_gen < crossing + 200) {
        return fail("no sound: the rate converter cannot be measured");
    }
    double sum = 0;
    int count = 0;
    for (long o = crossing - 64; o < crossing + 64; ++o) {
        const double input = out[static_cast<std::size_t>(o)] / step + middle;
        sum += static_cast<double>(o) - input * ratio;
        ++count;
    }
    return sum / count;
}

// JACK's microsecond clock on the steady clock. jackd keeps time by
// CLOCK_MONOTONIC_RAW, which the steady clock (CLOCK_MONOTONIC) is apart
// from by however the system's time keeping has slewed it (a fifth of a
// second on the machine measured, drifting by some ppm); PipeWire's JACK
// server keeps CLOCK_MONOTONIC itself. The offset is measured every period
// and followed smoothly, so that either is right.
class JackClock {
public:
    // On the process thread, once a period: two readings of the steady
    // clock around one of JACK's. The moment of the first, in nanoseconds.
    std::int64_t measure() noexcept {
        const std::int64_t before = toNanos(Clock::now());
        const auto jackNow = static_cast<std::int64_t>(jack_get_time());
        const std::int64_t after = toNanos(Clock::now());
        if (after - before > longestReading) {
            return before; // the thread was stopped in between
        }
        const std::int64_t offset = before + (after - before) / 2 - jackNow * 1000;
        if (!measured_) {
            offset_ = offset;
            measured_ = true;
        } else {
            offset_ += (offset - offset_) / smoothing;
        }
        return before;
    }

    bool measured() const noexcept { return measured_; }

    // A moment of JACK's clock, in nanoseconds of the steady clock.
    std::int64_t steadyNanos(jack_time_t usecs) const noexcept {
        return static_cast<std::int64_t>(usecs) * 1000 + offset_;
    }

private:
    // A reading that took longer says little of the moment it was taken.
    static constexpr std::int64_t longestReading = 20'000;
    // Each reading moves the offset by this part of its difference: it is
    // true to a microsecond, the average of some dozens to a fraction.
    static constexpr std::int64_t smoothing = 32;
    std::int64_t offset_ = 0;
    bool measured_ = false;
};

// One client of a server, from its opening to its close. Opening and
// closing wait for the server, which may hang: each runs on a thread of its
// own, which holds the session for as long as it takes.
class JackSession {
public:
    JackSession(std::string name, int pieceFrames, AudioDevice::Fill fill, void* context)
        : name_(std::move(name)) {
        feed_.start(pieceFrames, fill, context);
    }
    ~JackSession() {
        if (converter_ != nullptr) {
            src_delete(converter_);
        }
    }
    JackSession(const JackSession&) = delete;
    JackSession& operator=(const JackSession&) = delete;

    // The client, its ports and their connections; on a failure nothing is
    // left open. The process callback plays silence until startFilling().
    Status open() {
        client_ = openClient();
        if (client_ == nullptr) {
            return fail(ErrorKind::refused, "no sound: no JACK server runs");
        }
        Status opened = connect();
        if (!opened) {
            close();
        }
        return opened;
    }

    // From the device's caller, once open() has answered it: the fills
    // begin. An opening given up on never fills.
    void startFilling() noexcept { filling_.store(true); }

    // From the device's caller: once it returns, no fill call is under way
    // and none comes. Waits at most for the one under way, which never waits.
    void stopFilling() noexcept {
        filling_.store(false);
        for (;;) {
            std::uint32_t seen = inCycle;
            if (busy_.compare_exchange_strong(seen, inCycleAwaited) || seen == inCycleAwaited) {
                platform::waitWhileEqual(busy_, inCycleAwaited);
                continue;
            }
            if (seen == idle) {
                return;
            }
        }
    }

    // The client closed, which waits for the server. Taken out of the graph
    // first, while its process thread still plays silence: jack_client_close
    // ends that thread before it asks the server, and a server that hung
    // meanwhile would go on to play the ports' last buffer, maybe a click,
    // every period until it got to the request.
    void close() noexcept {
        if (client_ != nullptr) {
            (void)jack_deactivate(client_);
            (void)jack_client_close(client_);
            client_ = nullptr;
        }
    }

    bool lost() const noexcept { return feed_.lost(); }

private:
    // Whether the process callback is under way, and whether a stop waits for it.
    static constexpr std::uint32_t idle = 0;
    static constexpr std::uint32_t inCycle = 1;
    static constexpr std::uint32_t inCycleAwaited = 2;
    // How far the moments JACK gives the periods may run off their frames
    // over a second and stay trusted: settled, within a few hundred ppm even
    // on a loaded machine without real-time priority; thrown off, percents
    // to tens of percent, for seconds.
    static constexpr double settledDrift = 0.001;
    // How many periods after the period's start its callback may run: it
    // runs within the period, late by however long the clients before it
    // took and the machine kept it waiting.
    static constexpr std::int64_t lateCallback = 3;
    // The least the mix is asked for at once, about 23 ms: every buffer
    // mixed costs the output some work of its own (placing, the frame
    // clock's fit), and a server's short periods (256 frames, 6 ms) would
    // make it four times as much. The mix runs that much further ahead of
    // the ports, which the moments it is told account for.
    static constexpr std::size_t mixAtLeast = 1024;

    Status connect() {
        rate_ = jack_get_sample_rate(client_);
        if (rate_ == 0) {
            return fail("no sound: JACK names no sample rate");
        }
        capacity_ = std::max(longestPeriod, jack_get_buffer_size(client_));
        try {
            mix_.assign(std::max<std::size_t>(capacity_, feed_.pieceFrames()) * outputChannels, 0);
            if (rate_ != static_cast<jack_nframes_t>(outputRate)) {
                converted_.assign(std::size_t{capacity_} * outputChannels, 0.0F);
                input_.assign(feed_.pieceFrames() * outputChannels, 0.0F);
            }
        } catch (const std::bad_alloc&) {
            return fail("no sound: out of memory");
        }
        if (rate_ != static_cast<jack_nframes_t>(outputRate)) {
            if (Status made = makeConverter(); !made) {
                return made;
            }
        }
        auto targets = choosePorts();
        if (!targets) {
            return std::unexpected(targets.error());
        }
        for (std::size_t i = 0; i < ports_.size(); ++i) {
            ports_[i] = jack_port_register(client_, portNames[i], JACK_DEFAULT_AUDIO_TYPE,
                                           JackPortIsOutput, 0);
            if (ports_[i] == nullptr) {
                return fail("no sound: JACK refused the client's ports");
            }
        }
        if (jack_set_process_callback(client_, &JackSession::onProcess, this) != 0 ||
            jack_set_sample_rate_callback(client_, &JackSession::onSampleRate, this) != 0 ||
            jack_set_buffer_size_callback(client_, &JackSession::onBufferSize, this) != 0 ||
            jack_set_latency_callback(client_, &JackSession::onLatency, this) != 0 ||
            jack_set_port_registration_callback(client_, &JackSession::onPortRegistration, this) !=
                0) {
            return fail("no sound: JACK refused the client's callbacks");
        }
        jack_on_info_shutdown(client_, &JackSession::onShutdown, this);
        if (jack_activate(client_) != 0) {
            return fail("no sound: JACK did not start the client");
        }
        for (std::size_t i = 0; i < ports_.size(); ++i) {
            if (i < targets->size() && !(*targets)[i].empty() &&
                jack_connect(client_, jack_port_name(ports_[i]), (*targets)[i].c_str()) != 0) {
                return fail("no sound: JACK did not connect the client to " + (*targets)[i]);
            }
        }
        readLatency();
        return {};
    }

    Status makeConverter() {
        ratio_ = static_cast<double>(rate_) / outputRate;
        auto delay = converterDelay(ratio_);
        if (!delay) {
            return std::unexpected(delay.error());
        }
        delay_ = *delay;
        int error = 0;
        converter_ =
            src_callback_new(&JackSession::onInput, converterType, outputChannels, &error, this);
        if (converter_ == nullptr) {
            return fail(std::string("no sound: the rate converter: ") + src_strerror(error));
        }
        return {};
    }

    // The ports the left and the right channel go to (an empty name: none),
    // each watched for going away.
    Result<std::array<std::string, 2>> choosePorts() {
        auto physical = physicalPlaybackPorts(client_);
        if (!physical) {
            return std::unexpected(physical.error());
        }
        if (physical->empty()) {
            return fail(ErrorKind::refused, "no sound: JACK has no playback port");
        }
        std::size_t first = 0;
        if (!name_.empty()) {
            const auto named = std::ranges::find(*physical, name_);
            if (named == physical->end()) {
                return noDeviceCalled(name_);
            }
            first = static_cast<std::size_t>(named - physical->begin());
        }
        std::array<std::string, 2> targets;
        for (std::size_t i = 0; i < targets.size() && first + i < physical->size(); ++i) {
            targets[i] = (*physical)[first + i];
            watched_[i] = jack_port_by_name(client_, targets[i].c_str());
        }
        return targets;
    }

    // On JACK's real-time thread, once a period.
    static int onProcess(jack_nframes_t frames, void* arg) {
        static_cast<JackSession*>(arg)->process(frames);
        return 0;
    }

    void process(jack_nframes_t frames) noexcept {
        std::array<float*, 2> out{};
        for (std::size_t i = 0; i < out.size(); ++i) {
            out[i] = static_cast<float*>(jack_port_get_buffer(ports_[i], frames));
        }
        busy_.store(inCycle);
        const bool play = filling_.load() && !stale_.load(std::memory_order_relaxed) &&
                          frames <= capacity_ && out[0] != nullptr && out[1] != nullptr;
        if (play) {
            const HeardAt heardAt = cycleHeardAt(clock_.measure(), frames);
            if (converter_ == nullptr) {
                playMixed(out, frames, heardAt);
            } else {
                cycleHeardAt_ = heardAt;
                cycleFrames_ = frames;
                const long made = src_callback_read(converter_, ratio_, frames, converted_.data());
                const std::size_t done = made > 0 ? static_cast<std::size_t>(made) : 0;
                for (std::size_t f = 0; f < frames; ++f) {
                    out[0][f] = f < done ? converted_[2 * f] : 0.0F;
                    out[1][f] = f < done ? converted_[2 * f + 1] : 0.0F;
                }
                outPosition_ += frames;
            }
        } else {
            for (float* channel : out) {
                if (channel != nullptr) {
                    std::fill(channel, channel + frames, 0.0F);
                }
            }
        }
        if (busy_.exchange(idle) == inCycleAwaited) {
            platform::wakeAll(busy_);
        }
    }

    // At the mix's own rate: what is left of the last piece mixed, then new
    // pieces, each heard where it starts in this period.
    void playMixed(const std::array<float*, 2>& out, jack_nframes_t frames,
                   HeardAt heardAt) noexcept {
        std::size_t done = 0;
        while (done < frames) {
            if (mixUsed_ == mixReady_) {
                const std::size_t count = std::clamp<std::size_t>(frames - done, mixAtLeast,
                                                                  mix_.size() / outputChannels);
                HeardAt pieceAt;
                if (heardAt) {
                    pieceAt = *heardAt + std::chrono::duration_cast<Clock::duration>(
                                             framesToDuration(static_cast<std::int64_t>(done)));
                }
                feed_.fillInPieces(std::span(mix_.data(), count * outputChannels), pieceAt);
                mixReady_ = count;
                mixUsed_ = 0;
            }
            const std::size_t take = std::min<std::size_t>(frames - done, mixReady_ - mixUsed_);
            for (std::size_t f = 0; f < take; ++f) {
                out[0][done + f] = static_cast<float>(mix_[2 * (mixUsed_ + f)]) / 32768.0F;
                out[1][done + f] = static_cast<float>(mix_[2 * (mixUsed_ + f) + 1]) / 32768.0F;
            }
            done += take;
            mixUsed_ += take;
        }
    }

    // When this period's first frame is heard: JACK's estimate of when the
    // period began, on its own clock, and the playback ports' latency after
    // that. The estimate is a filter over the moments the server woke up,
    // which a server held up for a while (stopped, or starved of the
    // processor) throws off for seconds, by up to half a second. So the
    // periods are timed only while the estimates of the last second ran
    // with the frames, and the period's start is not after this callback
    // (`now`) nor long before it; else its buffers are timed by their
    // requests, or by the line the earlier ones made. Nothing until the
    // clocks have been compared once.
    HeardAt cycleHeardAt(std::int64_t now, jack_nframes_t frames) noexcept {
        jack_nframes_t cycleFrames = 0;
        jack_time_t cycleStart = 0;
        jack_time_t nextStart = 0;
        float periodUsecs = 0;
        if (jack_get_cycle_times(client_, &cycleFrames, &cycleStart, &nextStart, &periodUsecs) !=
                0 ||
            cycleStart == 0) {
            return std::nullopt;
        }
        judgeEstimates(cycleFrames, cycleStart);
        const std::int64_t start = clock_.steadyNanos(cycleStart);
        const std::int64_t period = static_cast<std::int64_t>(frames) * 1'000'000'000LL / rate_;
        if (!clock_.measured() || !settled_ || now - start < -period ||
            now - start > lateCallback * period) {
            return std::nullopt;
        }
        const std::int64_t latency = latency_.load(std::memory_order_relaxed);
        return fromNanos(start + latency * 1'000'000'000LL / static_cast<std::int64_t>(rate_));
    }

    // Once a second, the first time after a fifth of one (so that the
    // first clicks after an opening are timed): whether the periods'
    // moments advanced with their frames since the last time.
    void judgeEstimates(jack_nframes_t cycleFrames, jack_time_t cycleStart) noexcept {
        const jack_nframes_t span = cycleFrames - markFrames_; // wraps as JACK's count does
        if (marked_ && span < (judged_ ? rate_ : rate_ / 5)) {
            return;
        }
        if (marked_) {
            const double byFrames = static_cast<double>(span) * 1e6 / rate_;
            const auto took =
                static_cast<double>(static_cast<std::int64_t>(cycleStart - markStart_));
            settled_ = std::abs(took - byFrames) <= byFrames * settledDrift;
            judged_ = true;
        }
        markFrames_ = cycleFrames;
        markStart_ = cycleStart;
        marked_ = true;
    }

    // On the process thread, inside src_callback_read: the next piece of the
    // mix for the converter. Input frame i comes out as output frame
    // i·ratio + delay, which this period's first output frame tells the
    // moment of.
    static long onInput(void* arg, float** data) {
        return static_cast<JackSession*>(arg)->supply(data);
    }

    long supply(float** data) noexcept {
        // A period's worth at a time, and never less than mixAtLeast.
        const auto wanted =
            static_cast<std::size_t>(std::ceil(static_cast<double>(cycleFrames_) / ratio_));
        const std::size_t count = std::min(std::max(wanted, mixAtLeast), feed_.pieceFrames());
        const std::span<std::int16_t> mix(mix_.data(), count * outputChannels);
        HeardAt heardAt;
        if (cycleHeardAt_) {
            const double output = static_cast<double>(inPosition_) * ratio_ + delay_;
            const double ahead = output - static_cast<double>(outPosition_);
            heardAt = *cycleHeardAt_ +
                      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(
                          std::llround(ahead * 1e9 / static_cast<double>(rate_))));
        }
        feed_.fillInPieces(mix, heardAt);
        src_short_to_float_array(mix.data(), input_.data(), static_cast<int>(mix.size()));
        inPosition_ += static_cast<std::int64_t>(count);
        *data = input_.data();
        return static_cast<long>(count);
    }

    // A server that changes its rate (PipeWire's may) needs another
    // converter: the device is lost, and opened again at the new rate.
    static int onSampleRate(jack_nframes_t rate, void* arg) {
        auto* self = static_cast<JackSession*>(arg);
        if (rate != self->rate_) {
            self->stale_.store(true);
            self->feed_.markLost();
        }
        return 0;
    }

    // A shorter or longer period changes nothing but the ports' latency,
    // which the latency callback follows, unless it outgrows the buffers.
    static int onBufferSize(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<JackSession*>(arg);
        if (frames > self->capacity_) {
            self->stale_.store(true);
            self->feed_.markLost();
        }
        return 0;
    }

    // The latency is known, and changes, as ports are connected and the
    // server's period changes.
    static void onLatency(jack_latency_callback_mode_t mode, void* arg) {
        if (mode == JackPlaybackLatency) {
            static_cast<JackSession*>(arg)->readLatency();
        }
    }

    // From our ports to the ports' sound being heard, the longest way: a
    // click is never heard early.
    void readLatency() noexcept {
        jack_nframes_t longest = 0;
        for (jack_port_t* port : ports_) {
            jack_latency_range_t range{};
            jack_port_get_latency_range(port, JackPlaybackLatency, &range);
            longest = std::max(longest, range.max);
        }
        latency_.store(longest, std::memory_order_relaxed);
    }

    // A port played to that goes away (a card unplugged from PipeWire's
    // graph) takes the device with it: the next opening chooses afresh.
    static void onPortRegistration(jack_port_id_t id, int registered, void* arg) {
        auto* self = static_cast<JackSession*>(arg);
        if (registered != 0) {
            return;
        }
        const jack_port_t* port = jack_port_by_id(self->client_, id);
        if (port != nullptr && std::ranges::find(self->watched_, port) != self->watched_.end()) {
            self->feed_.markLost();
        }
    }

    // The server stopped or was stopped: the output opens the device again
    // once one runs.
    static void onShutdown(jack_status_t, const char*, void* arg) {
        static_cast<JackSession*>(arg)->feed_.markLost();
    }

    const std::string name_;
    DeviceFeed feed_;
    jack_client_t* client_ = nullptr;
    std::array<jack_port_t*, 2> ports_{};
    std::array<const jack_port_t*, 2> watched_{};
    jack_nframes_t rate_ = 0;
    jack_nframes_t capacity_ = 0;
    std::atomic<jack_nframes_t> latency_{0};
    std::atomic<bool> filling_{false};
    std::atomic<bool> stale_{false};
    std::atomic<std::uint32_t> busy_{idle};
    JackClock clock_;
    // Where the estimates were last judged, and whether they ran with the
    // frames: not known until they have been judged once.
    jack_nframes_t markFrames_ = 0;
    jack_time_t markStart_ = 0;
    bool marked_ = false;
    bool judged_ = false;
    bool settled_ = false;
    std::vector<std::int16_t> mix_;
    // At the mix's rate: how much of mix_ holds a piece, and how much of it
    // has been played.
    std::size_t mixReady_ = 0;
    std::size_t mixUsed_ = 0;
    // At another rate than the mix's: the converter, its input and output.
    SRC_STATE* converter_ = nullptr;
    double ratio_ = 1.0;
    double delay_ = 0.0;
    std::vector<float> input_;
    std::vector<float> converted_;
    std::int64_t inPosition_ = 0;  // mix frames given to the converter
    std::int64_t outPosition_ = 0; // frames it has made before this period's
    HeardAt cycleHeardAt_;
    jack_nframes_t cycleFrames_ = 0;
};

class JackDevice final : public AudioDevice {
public:
    explicit JackDevice(std::string name) : name_(std::move(name)) {}
    ~JackDevice() override { close(); }
    JackDevice(const JackDevice&) = delete;
    JackDevice& operator=(const JackDevice&) = delete;

    Status open(int bufferFrames, Fill fill, void* context, Deadline deadline) override {
        close();
        std::shared_ptr<JackSession> session;
        std::shared_ptr<Answer<Status>> answer;
        try {
            session = std::make_shared<JackSession>(name_, bufferFrames, fill, context);
            answer = std::make_shared<Answer<Status>>();
        } catch (const std::bad_alloc&) {
            return fail("no sound: out of memory");
        }
        // An opening that answers too late closes its client again itself.
        auto started = platform::startDetachedThread("the JACK opening", [session, answer] {
            const Status opened = session->open();
            if (!answer->give(opened) && opened) {
                session->close();
            }
        });
        if (!started) {
            return started;
        }
        const std::optional<Status> outcome = answer->await(deadline);
        if (!outcome) {
            return fail(ErrorKind::timedOut, "no sound: JACK did not answer");
        }
        if (!*outcome) {
            return *outcome;
        }
        session->startFilling();
        session_ = std::move(session);
        return {};
    }

    bool lost() override { return session_ == nullptr || session_->lost(); }

    // The fills end here; the client is closed on a thread of its own,
    // waited for at most answerLimit, since a server that hangs never lets
    // it go.
    void close() override {
        if (session_ == nullptr) {
            return;
        }
        std::shared_ptr<JackSession> session = std::move(session_);
        session->stopFilling();
        std::shared_ptr<Answer<bool>> answer;
        try {
            answer = std::make_shared<Answer<bool>>();
        } catch (const std::bad_alloc&) {
            session->close();
            return;
        }
        auto started = platform::startDetachedThread("closing JACK", [session, answer] {
            session->close();
            (void)answer->give(true);
        });
        if (!started) {
            session->close();
            return;
        }
        (void)answer->await(std::chrono::steady_clock::now() + answerLimit);
    }

private:
    const std::string name_;
    std::shared_ptr<JackSession> session_;
};

} // namespace

std::unique_ptr<AudioDevice> makeJackDevice(std::string deviceName) {
    quietJack();
    return std::make_unique<JackDevice>(std::move(deviceName));
}

// Through a client of its own. A server that hangs holds it: the device lists
// ask every way on a thread of its own and wait for none longer than
// answerLimit.
Result<std::vector<std::string>> listJackDevices() {
    quietJack();
    jack_client_t* client = openClient();
    if (client == nullptr) {
        return std::vector<std::string>{}; // no server: no ports
    }
    auto names = physicalPlaybackPorts(client);
    (void)jack_client_close(client);
    return names;
}

} // namespace kw::audio
