#include "audio/devices/pipewire_device.hpp"

#include "audio/devices/device_feed.hpp"
#include "audio/devices/thread_priority.hpp"
#include "audio/format.hpp"
#include "util/steady_time.hpp"

#include <pipewire/pipewire.h>
#include <spa/param/audio/raw-utils.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

// PipeWire's method macros (pw_core_sync and the like) are GNU statement
// expressions; clang names each use under -Wpedantic.
#ifdef __clang__
#pragma clang diagnostic ignored "-Wgnu-statement-expression-from-macro-expansion"
#endif

namespace kw::audio {

namespace {

constexpr auto frameBytes = static_cast<std::uint32_t>(bytesPerFrame);

// PipeWire writes its warnings (a missing configuration file, a daemon that
// is not there) to standard error unless told not to.
void preparePipeWire() {
    static std::once_flag once;
    std::call_once(once, [] {
        pw_init(nullptr, nullptr);
        pw_log_set_level(SPA_LOG_LEVEL_NONE);
    });
}

class PipeWireDevice final : public AudioDevice {
public:
    explicit PipeWireDevice(std::string name) : name_(std::move(name)) {}
    ~PipeWireDevice() override { close(); }
    PipeWireDevice(const PipeWireDevice&) = delete;
    PipeWireDevice& operator=(const PipeWireDevice&) = delete;

    Status open(int bufferFrames, Fill fill, void* context, Deadline deadline) override {
        close();
        feed_.start(bufferFrames, fill, context);
        return connect(deadline, true);
    }

    // Only the sinks' descriptions, through a connection of its own.
    Result<std::vector<std::string>> listSinks() {
        listing_ = true;
        Status connected = connect(std::chrono::steady_clock::now() + answerLimit, false);
        close();
        if (!connected) {
            if (connected.error().is(ErrorKind::refused) ||
                connected.error().is(ErrorKind::timedOut)) {
                return std::vector<std::string>{}; // no PipeWire, or one that hangs: no devices
            }
            return std::unexpected(connected.error());
        }
        if (listOutOfMemory_) {
            return fail("listing the sound devices: out of memory");
        }
        return std::move(descriptions_);
    }

    bool lost() override { return feed_.lost(); }

    // Everything is torn down under the loop's lock, on which the process
    // callback runs: once the lock is ours, no fill call is under way, and
    // the stream is gone before it is given back.
    void close() override {
        if (loop_ != nullptr) {
            pw_thread_loop_lock(loop_);
            if (stream_ != nullptr) {
                pw_stream_destroy(stream_);
                stream_ = nullptr;
            }
            if (registry_ != nullptr) {
                spa_hook_remove(&registryListener_);
                pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
                registry_ = nullptr;
            }
            if (core_ != nullptr) {
                spa_hook_remove(&coreListener_);
                pw_core_disconnect(core_);
                core_ = nullptr;
            }
            pw_thread_loop_unlock(loop_);
            pw_thread_loop_stop(loop_);
        }
        if (pwContext_ != nullptr) {
            pw_context_destroy(pwContext_);
            pwContext_ = nullptr;
        }
        if (loop_ != nullptr) {
            pw_thread_loop_destroy(loop_);
            loop_ = nullptr;
        }
    }

private:
    // The daemon, its sinks, and unless only listing them, the stream.
    Status connect(Deadline deadline, bool raise) {
        preparePipeWire();
        targetId_ = SPA_ID_INVALID;
        target_.clear();
        sinks_ = 0;
        loop_ = pw_thread_loop_new("knockwright-pw", nullptr);
        if (loop_ == nullptr) {
            return fail("no sound: cannot make PipeWire's loop");
        }
        pwContext_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
        if (pwContext_ == nullptr) {
            close();
            return fail("no sound: cannot make a PipeWire context");
        }
        if (pw_thread_loop_start(loop_) < 0) {
            close();
            return fail("no sound: cannot start PipeWire's loop");
        }
        if (raise) {
            // On the loop's thread, where the stream's buffers are filled,
            // before it has any: asking may wait on D-Bus.
            pw_loop_invoke(
                pw_thread_loop_get_loop(loop_),
                [](spa_loop*, bool, std::uint32_t, const void*, std::size_t, void*) {
                    raiseAudioThreadPriority();
                    return 0;
                },
                0, nullptr, 0, false, nullptr);
        }
        pw_thread_loop_lock(loop_);
        Status started = connectLocked(deadline);
        pw_thread_loop_unlock(loop_);
        if (!started) {
            close();
        }
        return started;
    }

    // With the loop locked.
    Status connectLocked(Deadline deadline) {
        core_ = pw_context_connect(pwContext_, nullptr, 0);
        if (core_ == nullptr) {
            return fail(ErrorKind::refused, "no sound: no PipeWire daemon answers");
        }
        static const pw_core_events coreEvents = [] {
            pw_core_events events{};
            events.version = PW_VERSION_CORE_EVENTS;
            events.done = &PipeWireDevice::onCoreDone;
            events.error = &PipeWireDevice::onCoreError;
            return events;
        }();
        pw_core_add_listener(core_, &coreListener_, &coreEvents, this);

        // The sinks, by the description they are shown by; the list is
        // complete once the daemon answers a sync sent after asking for it.
        registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
        if (registry_ == nullptr) {
            return fail("no sound: cannot reach PipeWire's registry");
        }
        static const pw_registry_events registryEvents = [] {
            pw_registry_events events{};
            events.version = PW_VERSION_REGISTRY_EVENTS;
            events.global = &PipeWireDevice::onGlobal;
            events.global_remove = &PipeWireDevice::onGlobalRemove;
            return events;
        }();
        pw_registry_add_listener(registry_, &registryListener_, &registryEvents, this);
        syncSeq_ = pw_core_sync(core_, PW_ID_CORE, 0);
        synced_ = false;
        // A daemon that hangs (stopped, or stuck) is no daemon.
        while (!synced_ && !feed_.lost()) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) {
                return fail(ErrorKind::timedOut, "no sound: PipeWire did not answer");
            }
            // The loop's own clock may be another: a short wait, looked at
            // again on ours.
            const auto wait =
                std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(100));
            timespec until{};
            pw_thread_loop_get_time(loop_, &until, wait.count());
            pw_thread_loop_timed_wait_full(loop_, &until);
        }
        if (feed_.lost()) {
            return fail("no sound: PipeWire went away");
        }
        // A PipeWire that runs for video only (beside a PulseAudio daemon)
        // has no sink, and a stream there would never be played.
        if (sinks_ == 0) {
            return fail(ErrorKind::refused, "no sound: PipeWire has no audio sink");
        }
        if (listing_) {
            return {};
        }
        if (!name_.empty() && target_.empty()) {
            return noDeviceCalled(name_);
        }
        return connectStreamLocked();
    }

    Status connectStreamLocked() {
        const std::string latency =
            std::to_string(feed_.pieceFrames()) + "/" + std::to_string(outputRate);
        pw_properties* props = pw_properties_new(
            PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_ROLE,
            "Music", PW_KEY_APP_NAME, "Knockwright", PW_KEY_NODE_NAME, "Knockwright",
            PW_KEY_NODE_LATENCY, latency.c_str(), nullptr);
        if (props == nullptr) {
            return fail("no sound: out of memory");
        }
        if (!target_.empty()) {
            // A chosen device stays chosen: when it goes, the stream is lost
            // rather than moved to another.
            pw_properties_set(props, PW_KEY_TARGET_OBJECT, target_.c_str());
            pw_properties_set(props, PW_KEY_NODE_DONT_RECONNECT, "true");
        }
        static const pw_stream_events streamEvents = [] {
            pw_stream_events events{};
            events.version = PW_VERSION_STREAM_EVENTS;
            events.state_changed = &PipeWireDevice::onStateChanged;
            events.process = &PipeWireDevice::onProcess;
            return events;
        }();
        stream_ = pw_stream_new_simple(pw_thread_loop_get_loop(loop_), "Knockwright", props,
                                       &streamEvents, this);
        if (stream_ == nullptr) {
            return fail("no sound: cannot make a PipeWire stream");
        }
        std::uint8_t buffer[1024];
        spa_pod_builder builder{};
        spa_pod_builder_init(&builder, buffer, sizeof buffer);
        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_S16_LE;
        info.rate = outputRate;
        info.channels = outputChannels;
        info.position[0] = SPA_AUDIO_CHANNEL_FL;
        info.position[1] = SPA_AUDIO_CHANNEL_FR;
        const spa_pod* params[1] = {
            spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
        const int connected = pw_stream_connect(
            stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
            params, 1);
        if (connected < 0) {
            return fail(std::string("no sound: ") + spa_strerror(connected));
        }
        return {};
    }

    static void onCoreDone(void* data, std::uint32_t id, int seq) {
        auto* self = static_cast<PipeWireDevice*>(data);
        if (id == PW_ID_CORE && seq == self->syncSeq_) {
            self->synced_ = true;
            pw_thread_loop_signal(self->loop_, false);
        }
    }

    // The daemon went away (or refused us): the output reopens later.
    static void onCoreError(void* data, std::uint32_t id, int, int res, const char*) {
        auto* self = static_cast<PipeWireDevice*>(data);
        if (id == PW_ID_CORE && res == -EPIPE) {
            self->feed_.markLost();
            pw_thread_loop_signal(self->loop_, false);
        }
    }

    static void onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type,
                         std::uint32_t, const spa_dict* props) {
        auto* self = static_cast<PipeWireDevice*>(data);
        if (props == nullptr || std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0) {
            return;
        }
        const char* mediaClass = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
        if (mediaClass == nullptr || std::strcmp(mediaClass, "Audio/Sink") != 0) {
            return;
        }
        ++self->sinks_;
        const char* description = spa_dict_lookup(props, PW_KEY_NODE_DESCRIPTION);
        if (self->listing_ && description != nullptr) {
            try {
                self->descriptions_.emplace_back(description);
            } catch (const std::bad_alloc&) {
                self->listOutOfMemory_ = true;
            }
        }
        const char* nodeName = spa_dict_lookup(props, PW_KEY_NODE_NAME);
        if (!self->name_.empty() && description != nullptr && self->name_ == description &&
            nodeName != nullptr && self->targetId_ == SPA_ID_INVALID) {
            self->targetId_ = id;
            self->target_ = nodeName;
        }
    }

    static void onGlobalRemove(void* data, std::uint32_t id) {
        auto* self = static_cast<PipeWireDevice*>(data);
        if (id == self->targetId_) {
            self->feed_.markLost();
        }
    }

    static void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
        auto* self = static_cast<PipeWireDevice*>(data);
        if (state == PW_STREAM_STATE_ERROR ||
            (state == PW_STREAM_STATE_UNCONNECTED && self->stream_ != nullptr)) {
            self->feed_.markLost();
        }
    }

    // On the loop's thread, once per graph cycle that wants sound from us.
    static void onProcess(void* data) {
        auto* self = static_cast<PipeWireDevice*>(data);
        pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_);
        if (buffer == nullptr) {
            return;
        }
        spa_data& plane = buffer->buffer->datas[0];
        if (plane.data == nullptr) {
            pw_stream_queue_buffer(self->stream_, buffer);
            return;
        }
        std::uint32_t frames = plane.maxsize / frameBytes;
        if (buffer->requested != 0) {
            frames = std::min<std::uint32_t>(frames, static_cast<std::uint32_t>(buffer->requested));
        }
        auto* samples = static_cast<std::int16_t*>(plane.data);

        // When the first frame written now is heard: the stream's next frame
        // reaches the device `delay` after the report's moment, behind what
        // is still queued in the stream and in its resampler. The report is
        // of the graph cycle under way, so a buffer asked for late in it may
        // seem due a little before it is asked for: a constant bias, while
        // the steps stay exact.
        HeardAt heardAt;
        pw_time time{};
        if (pw_stream_get_time_n(self->stream_, &time, sizeof time) == 0 && time.now != 0 &&
            time.rate.denom != 0) {
            const std::int64_t delayNanos =
                time.delay * 1'000'000'000LL * time.rate.num / time.rate.denom;
            const std::int64_t queuedNanos =
                static_cast<std::int64_t>(time.queued + time.buffered) * 1'000'000'000LL /
                outputRate;
            heardAt = fromNanos(time.now + delayNanos + queuedNanos);
        }
        self->feed_.fillInPieces(std::span(samples, std::size_t{frames} * outputChannels), heardAt);
        plane.chunk->offset = 0;
        plane.chunk->stride = static_cast<std::int32_t>(frameBytes);
        plane.chunk->size = frames * frameBytes;
        buffer->size = frames;
        pw_stream_queue_buffer(self->stream_, buffer);
    }

    const std::string name_;
    DeviceFeed feed_;

    pw_thread_loop* loop_ = nullptr;
    pw_context* pwContext_ = nullptr;
    pw_core* core_ = nullptr;
    pw_registry* registry_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_hook coreListener_{};
    spa_hook registryListener_{};
    int syncSeq_ = 0;
    bool synced_ = false;
    int sinks_ = 0;
    // Listing only: the sinks' descriptions, in the daemon's order.
    bool listing_ = false;
    std::vector<std::string> descriptions_;
    bool listOutOfMemory_ = false;
    std::uint32_t targetId_ = SPA_ID_INVALID;
    std::string target_;
};

} // namespace

std::unique_ptr<AudioDevice> makePipeWireDevice(std::string deviceName) {
    return std::make_unique<PipeWireDevice>(std::move(deviceName));
}

Result<std::vector<std::string>> listPipeWireDevices() {
    PipeWireDevice lister{std::string()};
    return lister.listSinks();
}

} // namespace kw::audio
