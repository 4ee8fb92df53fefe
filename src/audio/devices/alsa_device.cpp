#include "audio/devices/alsa_device.hpp"

#include "audio/devices/device_feed.hpp"
#include "audio/devices/stream_device.hpp"
#include "audio/devices/thread_priority.hpp"
#include "audio/format.hpp"
#include "util/steady_time.hpp"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kw::audio {

namespace {

using Clock = std::chrono::steady_clock;

// ALSA prints its errors (no card, a plugin that finds no server) straight to
// standard error unless given a handler of its own.
void discardAlsaError(const char*, int, const char*, int, const char*, ...) {}

void quietAlsa() {
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(&discardAlsaError); });
}

std::string alsaError(const std::string& what, int code) {
    return what + ": " + snd_strerror(code);
}

// One opening of a PCM, played on a thread of its own, which owns it from
// the opening to the close. A thread whose opening took too long is left to
// end by itself: it holds everything it uses.
class AlsaStream {
public:
    AlsaStream(std::string name, int pieceFrames, AudioDevice::Fill fill, void* context)
        : name_(std::move(name)) {
        feed_.start(pieceFrames, fill, context);
    }
    ~AlsaStream() {
        if (wake_ >= 0) {
            ::close(wake_);
        }
    }
    AlsaStream(const AlsaStream&) = delete;
    AlsaStream& operator=(const AlsaStream&) = delete;

    Status prepare() {
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_ < 0) {
            return failSystem(errno, std::string("no sound: ") + std::strerror(errno));
        }
        return {};
    }

    // On the stream's thread, before any sound: asking for priority may wait
    // on D-Bus.
    Status openHere() {
        raiseAudioThreadPriority();
        return openPcm();
    }
    void playHere() { play(); }
    void closeHere() { closePcm(); }

    // From any thread: the stream's thread ends soon after.
    void stop() noexcept {
        stopping_.store(true);
        const std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }

    bool lost() const noexcept { return feed_.lost(); }

private:
    Status openPcm() {
        const char* name = name_.empty() ? "default" : name_.c_str();
        // Not blocking: a device held by another program refuses at once
        // rather than waiting for it.
        int result = snd_pcm_open(&pcm_, name, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
        if (result < 0) {
            pcm_ = nullptr;
            if (!name_.empty() && (result == -ENOENT || result == -ENODEV)) {
                return noDeviceCalled(name_);
            }
            return fail(ErrorKind::refused, alsaError("no sound device", result));
        }
        // Two of our buffers from the moment one is written until it is
        // heard, asked for a quarter of that at a time, as the PulseAudio
        // stream keeps it; ALSA converts the rate where the device has
        // another.
        const auto latency = static_cast<unsigned>(
            std::chrono::duration_cast<std::chrono::microseconds>(
                framesToDuration(2 * static_cast<std::int64_t>(feed_.pieceFrames())))
                .count());
        result = snd_pcm_set_params(pcm_, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED,
                                    outputChannels, outputRate, 1, latency);
        if (result < 0) {
            return fail(ErrorKind::refused, alsaError("the sound device cannot play", result));
        }
        snd_pcm_uframes_t bufferFrames = 0;
        snd_pcm_uframes_t periodFrames = 0;
        if ((result = snd_pcm_get_params(pcm_, &bufferFrames, &periodFrames)) < 0 ||
            (result = setTimestamps()) < 0 || (result = snd_pcm_status_malloc(&status_)) < 0) {
            return fail(alsaError("preparing the sound device", result));
        }
        const int count = snd_pcm_poll_descriptors_count(pcm_);
        if (count <= 0 || static_cast<std::size_t>(count) + 1 > polls_.size()) {
            return fail("preparing the sound device: it cannot be waited for");
        }
        pollCount_ = static_cast<unsigned>(count);
        if ((result = snd_pcm_poll_descriptors(pcm_, polls_.data(), pollCount_)) < 0) {
            return fail(alsaError("preparing the sound device", result));
        }
        polls_[pollCount_] = pollfd{wake_, POLLIN, 0};
        try {
            buffer_.assign(static_cast<std::size_t>(bufferFrames) * outputChannels, 0);
        } catch (const std::bad_alloc&) {
            return fail("no sound: out of memory");
        }
        return {};
    }

    // The moments in the status on the steady clock, where the device has
    // them.
    int setTimestamps() {
        snd_pcm_sw_params_t* params = nullptr;
        snd_pcm_sw_params_alloca(&params);
        int result = snd_pcm_sw_params_current(pcm_, params);
        if (result < 0) {
            return result;
        }
        (void)snd_pcm_sw_params_set_tstamp_mode(pcm_, params, SND_PCM_TSTAMP_ENABLE);
        (void)snd_pcm_sw_params_set_tstamp_type(pcm_, params, SND_PCM_TSTAMP_TYPE_MONOTONIC);
        return snd_pcm_sw_params(pcm_, params);
    }

    void closePcm() {
        if (pcm_ != nullptr) {
            (void)snd_pcm_drop(pcm_);
            (void)snd_pcm_close(pcm_);
            pcm_ = nullptr;
        }
        if (status_ != nullptr) {
            snd_pcm_status_free(status_);
            status_ = nullptr;
        }
    }

    // Writes whenever the device has room, and waits for room (or the stop)
    // in between. A device that stalls is the output's to judge: this only
    // waits on.
    void play() {
        while (!stopping_.load()) {
            const snd_pcm_sframes_t room = snd_pcm_avail_update(pcm_);
            if (room < 0) {
                if (!recover(static_cast<int>(room))) {
                    return;
                }
                continue;
            }
            if (room > 0 && !write(static_cast<std::size_t>(room))) {
                return;
            }
            if (!awaitRoom()) {
                return;
            }
        }
    }

    // False when the stream is to end (stopped, or the device is gone).
    bool awaitRoom() {
        for (;;) {
            for (std::size_t i = 0; i <= pollCount_; ++i) {
                polls_[i].revents = 0;
            }
            const int ready = ::poll(polls_.data(), pollCount_ + 1, 1000);
            if (stopping_.load()) {
                return false;
            }
            if (ready < 0 && errno != EINTR) {
                feed_.markLost();
                return false;
            }
            if (ready <= 0) {
                continue;
            }
            unsigned short events = 0;
            if (snd_pcm_poll_descriptors_revents(pcm_, polls_.data(), pollCount_, &events) < 0 ||
                (events & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                // An error state shows in the next avail; a device that went
                // away, there too.
                return true;
            }
            if ((events & POLLOUT) != 0) {
                return true;
            }
        }
    }

    bool write(std::size_t room) {
        const std::size_t frames = std::min(room, buffer_.size() / outputChannels);
        std::span<std::int16_t> out(buffer_.data(), frames * outputChannels);
        feed_.fillInPieces(out, heardAt());
        std::size_t done = 0;
        while (done < frames) {
            const snd_pcm_sframes_t written =
                snd_pcm_writei(pcm_, out.data() + done * outputChannels, frames - done);
            if (written == -EAGAIN) {
                if (!awaitRoom()) {
                    return false;
                }
                continue;
            }
            if (written < 0) {
                // What was mixed is lost with the underrun or the suspend;
                // the timeline follows where the sound goes on.
                return recover(static_cast<int>(written));
            }
            done += static_cast<std::size_t>(written);
        }
        return true;
    }

    // After an underrun the stream starts again with the next writes, later
    // than its line by however long it played nothing; after a suspend it
    // resumes. Anything else is a device that went away.
    bool recover(int error) {
        if (error == -EPIPE) {
            return snd_pcm_prepare(pcm_) >= 0 || (feed_.markLost(), false);
        }
        if (error == -ESTRPIPE) {
            int resumed = -EAGAIN;
            for (int tries = 0; tries < 50 && resumed == -EAGAIN && !stopping_.load(); ++tries) {
                resumed = snd_pcm_resume(pcm_);
                if (resumed == -EAGAIN) {
                    pollfd stop{wake_, POLLIN, 0};
                    (void)::poll(&stop, 1, 100);
                }
            }
            return resumed >= 0 || snd_pcm_prepare(pcm_) >= 0 || (feed_.markLost(), false);
        }
        feed_.markLost();
        return false;
    }

    // When the next frame written is heard: ALSA counts the frames before it
    // (queued, and the device's own delay) at a moment it stamps. Nothing
    // before the stream runs: until then nothing is heard at all.
    HeardAt heardAt() {
        if (snd_pcm_status(pcm_, status_) < 0 ||
            snd_pcm_status_get_state(status_) != SND_PCM_STATE_RUNNING) {
            return std::nullopt;
        }
        const snd_pcm_sframes_t delay = snd_pcm_status_get_delay(status_);
        snd_htimestamp_t stamp{};
        snd_pcm_status_get_htstamp(status_, &stamp);
        const auto now = Clock::now();
        const auto measuredAt = fromNanos(stamp.tv_sec * 1'000'000'000LL + stamp.tv_nsec);
        // A plugin that stamps nothing (or on another clock): the delay as
        // of now.
        if (stamp.tv_sec == 0 || measuredAt > now || now - measuredAt > std::chrono::seconds(1)) {
            snd_pcm_sframes_t delayNow = 0;
            if (snd_pcm_delay(pcm_, &delayNow) < 0) {
                return std::nullopt;
            }
            return Clock::now() + framesToDuration(delayNow);
        }
        return measuredAt + framesToDuration(delay);
    }

    const std::string name_;
    DeviceFeed feed_;
    std::atomic<bool> stopping_{false};
    int wake_ = -1;
    snd_pcm_t* pcm_ = nullptr;
    snd_pcm_status_t* status_ = nullptr;
    std::array<pollfd, 16> polls_{};
    unsigned pollCount_ = 0;
    std::vector<std::int16_t> buffer_;
};

// Every PCM ALSA's hints name, as they come.
Result<std::vector<AlsaHint>> readAlsaHints() {
    void** hints = nullptr;
    if (snd_device_name_hint(-1, "pcm", &hints) < 0) {
        return std::vector<AlsaHint>{}; // no ALSA configuration: no devices
    }
    std::vector<AlsaHint> all;
    bool outOfMemory = false;
    for (void** hint = hints; *hint != nullptr && !outOfMemory; ++hint) {
        char* name = snd_device_name_get_hint(*hint, "NAME");
        char* direction = snd_device_name_get_hint(*hint, "IOID");
        try {
            if (name != nullptr) {
                all.push_back(AlsaHint{name, direction != nullptr ? direction : ""});
            }
        } catch (const std::bad_alloc&) {
            outOfMemory = true;
        }
        std::free(name);
        std::free(direction);
    }
    snd_device_name_free_hint(hints);
    if (outOfMemory) {
        return fail("listing the ALSA devices: out of memory");
    }
    return all;
}

bool isOneOf(std::string_view word, std::span<const std::string_view> words) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

} // namespace

std::unique_ptr<AudioDevice> makeAlsaDevice(std::string deviceName) {
    quietAlsa();
    return std::make_unique<StreamDevice<AlsaStream>>(std::move(deviceName), "the ALSA thread",
                                                      "no sound: the ALSA device did not answer");
}

// What a user chooses from, as `aplay -L` users know it:
// - ALSA's default device, plain or a card's (`default`, `sysdefault`,
//   `default:CARD=...`, `sysdefault:CARD=...`);
// - each card's outputs as the card's own configuration names them: the
//   device itself (`hw:`) and with ALSA's conversions (`plughw:`), its
//   speaker sets (`front:`, `surround51:` and the like), its digital outputs
//   (`iec958:`, `hdmi:`), and its mixing device (`dmix`, of the default card
//   or `dmix:CARD=...`);
// - the sound servers' own entries, `pulse` and `pipewire`.
// Nothing else: the rest are plugins that stand in front of another device
// (the rate converters `samplerate`, `speexrate`, `lavrate` and their kin,
// the channel mixers `upmix` and `vdownmix`, `speex`, `a52`) or lead to
// another system (`oss`, `jack`, `usbstream` for two models of USB card),
// `null`, which plays nowhere, a card's modem lines, and whatever does not
// play (IOID Input). A PCM of the user's own configuration is not listed
// either: ALSA's hints do not tell it from a plugin's.
std::vector<std::string> choosableAlsaDevices(std::span<const AlsaHint> hints) {
    static constexpr std::string_view plain[] = {"default", "sysdefault", "dmix", "pulse",
                                                 "pipewire"};
    static constexpr std::string_view ofACard[] = {
        "default",    "sysdefault", "hw",         "plughw",     "front",      "rear",
        "center_lfe", "side",       "surround21", "surround40", "surround41", "surround50",
        "surround51", "surround71", "iec958",     "hdmi",       "dmix"};
    std::vector<std::string> names;
    for (const AlsaHint& hint : hints) {
        if (!hint.direction.empty() && hint.direction != "Output") {
            continue;
        }
        const std::string_view name = hint.name;
        const std::size_t colon = name.find(':');
        const bool listed = colon == std::string_view::npos
                                ? isOneOf(name, plain)
                                : isOneOf(name.substr(0, colon), ofACard);
        if (!listed) {
            continue;
        }
        if (name == "default") {
            names.insert(names.begin(), hint.name);
        } else {
            names.push_back(hint.name);
        }
    }
    return names;
}

// ALSA's hints read its configuration, whose hooks may ask a sound server
// whether it runs: the caller asks on a thread it need not wait for.
Result<std::vector<std::string>> listAlsaDevices() {
    quietAlsa();
    auto hints = readAlsaHints();
    if (!hints) {
        return std::unexpected(hints.error());
    }
    try {
        return choosableAlsaDevices(*hints);
    } catch (const std::bad_alloc&) {
        return fail("listing the ALSA devices: out of memory");
    }
}

} // namespace kw::audio
