#include "audio/devices/pulse_device.hpp"

#include "audio/devices/device_feed.hpp"
#include "audio/devices/playback_estimate.hpp"
#include "audio/devices/thread_priority.hpp"
#include "audio/format.hpp"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kw::audio {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t frameBytes = bytesPerFrame;

// Holds the event loop's lock: libpulse's objects are the loop thread's
// except while it is held.
class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) {
        pa_threaded_mainloop_lock(loop_);
    }
    ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

// The sinks a server has, by the description it shows them by, filled in by
// its answer.
struct SinkList {
    pa_threaded_mainloop* loop = nullptr;
    std::vector<std::pair<std::string, std::string>> sinks; // description, name
    bool outOfMemory = false;
};

void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* list = static_cast<SinkList*>(userdata);
    if (eol != 0 || info == nullptr) {
        pa_threaded_mainloop_signal(list->loop, 0);
        return;
    }
    if (info->description == nullptr || info->name == nullptr) {
        return;
    }
    try {
        list->sinks.emplace_back(info->description, info->name);
    } catch (const std::bad_alloc&) {
        list->outOfMemory = true;
    }
}

// A connection to a PulseAudio server, on a loop thread of its own. Every
// wait for the server's answer ends by the deadline the connection is made
// with: a server that hangs (stopped, or stuck) is no server.
class PulseServer {
public:
    ~PulseServer() { close(); }

    // Connects, never starting a server: when none runs, the caller takes
    // another way (ErrorKind::refused; ErrorKind::timedOut when one hangs).
    // `onFailure` is called on the loop's thread when the connection fails
    // later. `raise`: the loop's thread asks for a raised priority before
    // anything else, as a sound device's.
    Status connect(Deadline deadline, bool raise, void (*onFailure)(void*), void* userdata) {
        onFailure_ = onFailure;
        userdata_ = userdata;
        loop_ = pa_threaded_mainloop_new();
        if (loop_ == nullptr) {
            return fail("no sound: out of memory");
        }
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Knockwright");
        if (context_ == nullptr) {
            return fail("no sound: out of memory");
        }
        pa_context_set_state_callback(context_, &PulseServer::onState, this);
        if (pa_threaded_mainloop_start(loop_) < 0) {
            return fail("no sound: cannot start PulseAudio's thread");
        }
        LoopLock lock(loop_);
        if (raise) {
            // Before the stream: asking may wait on D-Bus.
            pa_threaded_mainloop_once_unlocked(
                loop_, [](pa_threaded_mainloop*, void*) { raiseAudioThreadPriority(); }, nullptr);
        }
        const auto left =
            std::max(std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()),
                     std::chrono::microseconds{0});
        deadline_ =
            pa_context_rttime_new(context_, pa_rtclock_now() + static_cast<pa_usec_t>(left.count()),
                                  &PulseServer::onDeadline, this);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            return fail(ErrorKind::refused, error("no PulseAudio server"));
        }
        const Status ready =
            waitLocked([this] { return pa_context_get_state(context_) == PA_CONTEXT_READY; },
                       [this] { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); });
        if (!ready) {
            return timedOut_
                       ? fail(ErrorKind::timedOut, "no sound: the PulseAudio server did not answer")
                       : fail(ErrorKind::refused, error("no PulseAudio server"));
        }
        return {};
    }

    // With the loop locked: waits until `done` holds; an error when `failed`
    // holds first or the time is up (ErrorKind::timedOut).
    template <class Done, class Failed> Status waitLocked(Done done, Failed failed) {
        for (;;) {
            if (done()) {
                return {};
            }
            if (timedOut_) {
                return fail(ErrorKind::timedOut, "the PulseAudio server did not answer in time");
            }
            if (failed()) {
                return fail("the PulseAudio server refused");
            }
            pa_threaded_mainloop_wait(loop_);
        }
    }

    // With the loop locked, once connected: the answers came, the limit no
    // longer holds.
    void answeredLocked() {
        if (deadline_ != nullptr) {
            pa_threaded_mainloop_get_api(loop_)->time_free(deadline_);
            deadline_ = nullptr;
        }
    }

    // With the loop locked: the sinks, by description and name.
    Result<std::vector<std::pair<std::string, std::string>>> sinksLocked() {
        SinkList list{.loop = loop_, .sinks = {}, .outOfMemory = false};
        pa_operation* listing = pa_context_get_sink_info_list(context_, &onSinkInfo, &list);
        if (listing == nullptr) {
            return fail(error("listing the sound devices"));
        }
        const Status listed =
            waitLocked([&] { return pa_operation_get_state(listing) != PA_OPERATION_RUNNING; },
                       [this] { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); });
        if (pa_operation_get_state(listing) == PA_OPERATION_RUNNING) {
            pa_operation_cancel(listing);
        }
        pa_operation_unref(listing);
        if (!listed) {
            return fail(listed.error().kind,
                        "listing the sound devices: " + listed.error().message);
        }
        if (list.outOfMemory) {
            return fail("listing the sound devices: out of memory");
        }
        return std::move(list.sinks);
    }

    std::string error(const std::string& what) const {
        return what + ": " + pa_strerror(pa_context_errno(context_));
    }

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }

    // Ends the loop's thread first: then no callback can run, and the
    // objects may be taken apart without its lock, server or none.
    // `beforeDisconnect` runs then, for what hangs off the context.
    template <class Before> void close(Before beforeDisconnect) {
        if (loop_ != nullptr) {
            pa_threaded_mainloop_stop(loop_);
        }
        beforeDisconnect();
        if (deadline_ != nullptr) {
            pa_threaded_mainloop_get_api(loop_)->time_free(deadline_);
            deadline_ = nullptr;
        }
        if (context_ != nullptr) {
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            context_ = nullptr;
        }
        if (loop_ != nullptr) {
            pa_threaded_mainloop_free(loop_);
            loop_ = nullptr;
        }
        timedOut_ = false;
    }
    void close() {
        close([] {});
    }

private:
    static void onState(pa_context* context, void* userdata) {
        auto* self = static_cast<PulseServer*>(userdata);
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) && self->onFailure_ != nullptr) {
            self->onFailure_(self->userdata_);
        }
        pa_threaded_mainloop_signal(self->loop_, 0);
    }

    static void onDeadline(pa_mainloop_api*, pa_time_event*, const struct timeval*,
                           void* userdata) {
        auto* self = static_cast<PulseServer*>(userdata);
        self->timedOut_ = true;
        pa_threaded_mainloop_signal(self->loop_, 0);
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_time_event* deadline_ = nullptr;
    bool timedOut_ = false; // the loop's, and its lock holder's
    void (*onFailure_)(void*) = nullptr;
    void* userdata_ = nullptr;
};

class PulseDevice : public AudioDevice {
public:
    explicit PulseDevice(std::string name) : name_(std::move(name)) {}
    ~PulseDevice() override { close(); }
    PulseDevice(const PulseDevice&) = delete;
    PulseDevice& operator=(const PulseDevice&) = delete;

    Status open(int bufferFrames, Fill fill, void* context, Deadline deadline) override {
        close();
        feed_.start(bufferFrames, fill, context);
        written_ = 0;
        playback_.clear();
        Status started = start(deadline);
        if (!started) {
            close();
        }
        return started;
    }

    bool lost() override { return server_.loop() == nullptr || feed_.lost(); }

    void close() override {
        server_.close([this] {
            if (stream_ == nullptr) {
                return;
            }
            pa_stream_set_write_callback(stream_, nullptr, nullptr);
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_set_latency_update_callback(stream_, nullptr, nullptr);
            pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
            if (timingRequest_ != nullptr) {
                pa_operation_cancel(timingRequest_);
                pa_operation_unref(timingRequest_);
                timingRequest_ = nullptr;
            }
            if (pa_stream_get_state(stream_) == PA_STREAM_READY) {
                pa_stream_disconnect(stream_);
            }
            pa_stream_unref(stream_);
            stream_ = nullptr;
        });
    }

private:
    Status start(Deadline deadline) {
        if (auto connected = server_.connect(deadline, true, &PulseDevice::onServerFailure, this);
            !connected) {
            return connected;
        }
        LoopLock lock(server_.loop());
        std::string sink;
        if (!name_.empty()) {
            auto sinks = server_.sinksLocked();
            if (!sinks) {
                return std::unexpected(sinks.error());
            }
            for (const auto& [description, name] : *sinks) {
                if (description == name_) {
                    sink = name;
                    break;
                }
            }
            if (sink.empty()) {
                return noDeviceCalled(name_);
            }
        }
        return startStream(sink);
    }

    Status startStream(const std::string& sink) {
        const pa_sample_spec spec{.format = PA_SAMPLE_S16LE,
                                  .rate = static_cast<std::uint32_t>(outputRate),
                                  .channels = static_cast<std::uint8_t>(outputChannels)};
        stream_ = pa_stream_new(server_.context(), "Clicks", &spec, nullptr);
        if (stream_ == nullptr) {
            return fail(server_.error("no sound device"));
        }
        pa_stream_set_state_callback(stream_, &PulseDevice::onStreamState, this);
        pa_stream_set_write_callback(stream_, &PulseDevice::onWrite, this);
        pa_stream_set_latency_update_callback(stream_, &PulseDevice::onTiming, this);
        pa_stream_set_underflow_callback(stream_, &PulseDevice::onUnderflow, this);
        // Two of our buffers from the moment a buffer is asked for until it
        // is heard, asked for half a buffer at a time: about 70 ms of sound
        // stay queued whenever we are asked, so a loaded machine has that long
        // to run the mix before the server runs dry, while a click is heard
        // about 0.1 s after it is placed. Playback starts (and restarts after
        // an underrun) once that much is queued.
        pa_buffer_attr attributes{};
        attributes.maxlength = static_cast<std::uint32_t>(-1);
        attributes.tlength = static_cast<std::uint32_t>(2 * feed_.pieceBytes());
        attributes.prebuf = static_cast<std::uint32_t>(-1);
        attributes.minreq = static_cast<std::uint32_t>(feed_.pieceBytes() / 2);
        attributes.fragsize = static_cast<std::uint32_t>(-1);
        // The whole latency is the server's to split between its buffer and
        // the sink's, so a sink that runs with a long latency for another
        // client is asked to shorten it.
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY);
        if (!sink.empty()) {
            // A named device that goes away is lost, not replaced by another.
            flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_DONT_MOVE);
        }
        if (pa_stream_connect_playback(stream_, sink.empty() ? nullptr : sink.c_str(), &attributes,
                                       flags, nullptr, nullptr) < 0) {
            return fail(server_.error("no sound device"));
        }
        const Status ready =
            server_.waitLocked([this] { return pa_stream_get_state(stream_) == PA_STREAM_READY; },
                               [this] { return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)); });
        if (!ready) {
            return fail(ready.error().kind, "no sound device: " + ready.error().message);
        }
        server_.answeredLocked();
        return {};
    }

    static void onServerFailure(void* userdata) {
        static_cast<PulseDevice*>(userdata)->feed_.markLost();
    }

    static void onStreamState(pa_stream* stream, void* userdata) {
        auto* self = static_cast<PulseDevice*>(userdata);
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
            self->feed_.markLost();
        }
        pa_threaded_mainloop_signal(self->server_.loop(), 0);
    }

    // On the loop's thread, whenever the server has room: fills it in pieces
    // of at most one buffer straight into libpulse's own memory.
    static void onWrite(pa_stream* stream, std::size_t requested, void* userdata) {
        auto* self = static_cast<PulseDevice*>(userdata);
        self->askForTiming(stream);
        while (requested >= frameBytes) {
            std::size_t bytes = std::min(requested, self->feed_.pieceBytes());
            void* data = nullptr;
            if (pa_stream_begin_write(stream, &data, &bytes) < 0 || data == nullptr) {
                return;
            }
            bytes = std::min(bytes, self->feed_.pieceBytes());
            bytes -= bytes % frameBytes;
            if (bytes == 0) {
                pa_stream_cancel_write(stream);
                return;
            }
            self->feed_.fillPiece(
                std::span(static_cast<std::int16_t*>(data), bytes / sizeof(std::int16_t)),
                self->heardAt());
            if (pa_stream_write(stream, data, bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
                return;
            }
            self->written_ += static_cast<std::int64_t>(bytes / frameBytes);
            requested -= bytes;
        }
    }

    // On the loop's thread, whenever the server has told where its playback
    // is: the moment at which the stream's first frame was heard, as the
    // steady clock tells it. The server measured its read position at the
    // moment its answer carries (on the system clock, taken over to the
    // steady one); what it had read then is heard the sink's latency later.
    static void onTiming(pa_stream* stream, void* userdata) {
        auto* self = static_cast<PulseDevice*>(userdata);
        const pa_timing_info* timing = pa_stream_get_timing_info(stream);
        if (timing == nullptr || timing->read_index_corrupt != 0 || timing->playing == 0 ||
            timing->read_index < 0) {
            return; // not playing: the position tells nothing of when
        }
        const pa_sample_spec* spec = pa_stream_get_sample_spec(stream);
        // The sink is still filling its buffer after a start: what it plays
        // comes later than its latency says.
        if (pa_bytes_to_usec(timing->since_underrun, spec) < timing->sink_usec) {
            return;
        }
        const auto steadyNow = Clock::now();
        const auto systemNow = std::chrono::system_clock::now();
        const auto measuredAgo = systemNow.time_since_epoch() -
                                 std::chrono::microseconds(pa_timeval_load(&timing->timestamp));
        const auto frames =
            static_cast<std::int64_t>(timing->read_index) / static_cast<std::int64_t>(frameBytes);
        const Clock::time_point firstHeard =
            steadyNow - std::chrono::duration_cast<Clock::duration>(measuredAgo) +
            std::chrono::microseconds(static_cast<std::int64_t>(timing->sink_usec)) -
            framesToDuration(frames);
        self->playback_.add(firstHeard);
    }

    // On the loop's thread: the server ran out of sound and plays what comes
    // next only once enough of it is queued again, later than the line so
    // far by however long it played nothing. The first answer after that
    // starts the estimate afresh, so that the clicks mixed after it are not
    // late for as long as a run of late answers (PlaybackEstimate::stepRun)
    // would take to move it.
    static void onUnderflow(pa_stream*, void* userdata) {
        static_cast<PulseDevice*>(userdata)->playback_.restart();
    }

    // A measurement of the position with every request for sound: each
    // comes at another point of the server's cycle, so the earliest of the
    // latest ones are close to the truth.
    void askForTiming(pa_stream* stream) {
        if (timingRequest_ != nullptr) {
            if (pa_operation_get_state(timingRequest_) == PA_OPERATION_RUNNING) {
                return;
            }
            pa_operation_unref(timingRequest_);
        }
        timingRequest_ = pa_stream_update_timing_info(stream, nullptr, nullptr);
    }

    // When the piece about to be written is heard: it follows all that was
    // written before it at the output rate. Nothing until the server has told
    // its playback position once.
    HeardAt heardAt() const {
        const std::optional<Clock::time_point> firstHeard = playback_.firstHeard();
        if (!firstHeard) {
            return std::nullopt;
        }
        return *firstHeard + framesToDuration(written_);
    }

    const std::string name_;
    PulseServer server_;
    pa_stream* stream_ = nullptr;
    DeviceFeed feed_;
    // The loop thread's own: frames written since the stream started, and
    // when the first of them was heard by the server's last word.
    std::int64_t written_ = 0;
    PlaybackEstimate playback_;
    pa_operation* timingRequest_ = nullptr;
};

} // namespace

std::unique_ptr<AudioDevice> makePulseDevice(std::string deviceName) {
    return std::make_unique<PulseDevice>(std::move(deviceName));
}

Result<std::vector<std::string>> listPulseDevices() {
    PulseServer server;
    if (auto connected = server.connect(Clock::now() + answerLimit, false, nullptr, nullptr);
        !connected) {
        if (connected.error().is(ErrorKind::refused) || connected.error().is(ErrorKind::timedOut)) {
            return std::vector<std::string>{}; // no server, or one that hangs: no devices
        }
        return std::unexpected(connected.error());
    }
    LoopLock lock(server.loop());
    auto sinks = server.sinksLocked();
    if (!sinks) {
        if (sinks.error().is(ErrorKind::timedOut)) {
            return std::vector<std::string>{};
        }
        return std::unexpected(sinks.error());
    }
    std::vector<std::string> names;
    try {
        for (auto& [description, name] : *sinks) {
            names.push_back(std::move(description));
        }
    } catch (const std::bad_alloc&) {
        return fail("listing the sound devices: out of memory");
    }
    return names;
}

} // namespace kw::audio
