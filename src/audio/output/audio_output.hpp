// The process's audio output: owns the mixer and drives it, from the sound
// device while it delivers buffers, else from a silent real-time stand-in.
#pragma once

#include "audio/devices/audio_device.hpp"
#include "audio/devices/output_device.hpp"
#include "audio/output/device_timeline.hpp"
#include "audio/output/mixer.hpp"
#include "audio/output/output_clock.hpp"
#include "platform/thread.hpp"
#include "util/error.hpp"
#include "util/latency.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

namespace kw::audio {

// What the output tells its user, from its supervisor's thread: nothing of it
// waits for the caller.
struct OutputNotice {
    enum class Kind {
        noDevice,    // none found (none answered in time, or the first never played):
                     // the clicks are silent
        deviceFound, // one plays after none, or after a loss
        deviceLost,  // the one that played went away: silent until one is back
        tooSlow,     // the device cannot make the latency
    };
    Kind kind = Kind::noDevice;
    // For tooSlow: how long from mixing the first frame of a request until its
    // last frame is heard (the device's delay plus what it asks for at once).
    std::chrono::nanoseconds reach{0};
};
using OutputNotify = std::function<void(const OutputNotice&)>;

// Which device the clicks go to, and how loud.
struct OutputChoice {
    Backend backend = Backend::automatic;
    std::string deviceName;                // empty: the default device
    int volumePercent = Mixer::fullVolume; // 0..100, a linear gain on the click
    std::chrono::milliseconds latency = defaultLatency;
    OutputNotify notify;
};

// The device is opened in the background; until it delivers buffers,
// whenever it is lost, and if there is none, a silent output of our own
// consumes the mix at the real-time rate, so every click keeps its length. A
// supervisor reopens a lost or missing device.
class AudioOutput {
public:
    struct Options {
        // How often a missing device is tried again.
        std::chrono::milliseconds retryInterval{1000};
        // A device whose buffers stop coming for this long is given up for
        // the silent output until they come again.
        std::chrono::milliseconds stallLimit{300};
        // A device whose buffers have not come for this long (counted from
        // the last one, or from the opening if none came) is taken as lost:
        // closed, and opened again as any lost device. Some backends never
        // report a stream whose sound server went away; they merely stop
        // asking. Well above the second or two for which a sound server may
        // hold a new stream back, so such a stream is not torn down in a loop.
        std::chrono::milliseconds lostAfterStall{4000};
        // The device takes the mix over once its buffers have come steadily
        // (no gap over stallLimit) for this long: a sound server that has
        // just started a stream takes a few buffers, then may hold the
        // stream back for a second or two, and clicks must not wait on that.
        std::chrono::milliseconds settleTime{300};
        // How often the supervisor looks at the device.
        std::chrono::milliseconds checkInterval{200};
        // How long waitReady() waits for the first attempt to open the
        // device: a sound server that hangs is a device that is not there.
        std::chrono::milliseconds readyLimit{1500};
        // The delay from a moment to the sound the clicks are placed by; a
        // device that cannot make it is told of (tooSlow).
        std::chrono::nanoseconds latency = defaultLatency;
        OutputNotify notify;
        // Starts each of the output's threads.
        platform::ThreadStarter startThread = platform::startStdThread;
        // The time the output runs on: every moment it reads and every wait
        // with a time limit. Must outlive the output.
        OutputClock* clock = &steadyOutputClock();
    };

    // Return at once; refused if an AudioOutput exists already, if a thread
    // cannot be started, or for a volume outside 0..100. A named device that
    // is not there is no error here: the output runs silently until it comes.
    // Without a device (Backend::none, or a null `device`) the output runs
    // silently for good, and says nothing of it.
    static Result<std::unique_ptr<AudioOutput>> open();
    static Result<std::unique_ptr<AudioOutput>> open(const OutputChoice& choice);
    static Result<std::unique_ptr<AudioOutput>> open(std::unique_ptr<AudioDevice> device,
                                                     Options options,
                                                     int volumePercent = Mixer::fullVolume);
    ~AudioOutput();
    AudioOutput(const AudioOutput&) = delete;
    AudioOutput& operator=(const AudioOutput&) = delete;

    // What players join; its frame clock places their sounds by moment.
    Mixer& mixer() noexcept { return mixer_; }
    // Blocks until the first attempt to open the device has ended, or for
    // Options::readyLimit at most: past it the output runs silently and the
    // attempt goes on in the background.
    void waitReady();
    // True while the mix goes to the device (not to the silent output).
    bool onDevice() const noexcept;
    // The longest time, over the last two seconds or so of the device's
    // buffers, from mixing a buffer to hearing its last frame; zero when the
    // device does not tell or does not play.
    std::chrono::nanoseconds reach() const noexcept;

private:
    enum Producer : int { silentProducer = 0, deviceProducer = 1 };
    // Who mixes, in one word, so that the device can only take the mix while
    // it is enabled and closing it takes both away at once.
    enum Ownership : std::uint32_t { deviceEnabled = 1, deviceOwns = 2 };
    enum class Said { nothing, none, found, lost }; // the last notice given

    AudioOutput(std::unique_ptr<AudioDevice> device, Options options, int volumePercent);
    Status startThreads();
    void stopThreads() noexcept;
    static void fillFromDevice(void* context, std::span<std::int16_t> out, HeardAt heardAt);
    void deviceBuffer(std::span<std::int16_t> out, HeardAt heardAt) noexcept;
    void silentLoop();
    void refillLoop();
    void supervise();
    bool tryOpenDevice();
    void fallBackToSilent();
    bool tryEnterMix() noexcept;
    void enterMix() noexcept;
    void leaveMix() noexcept;
    void closeLostDevice();
    void tell(OutputNotice::Kind kind, std::chrono::nanoseconds reach = {});
    void noteReach(std::int64_t nanos, std::int64_t reach) noexcept;

    Mixer mixer_;
    const std::unique_ptr<AudioDevice> device_;
    const Options options_;

    std::atomic<std::uint32_t> ownership_{0};
    // 1 while a driver is inside mix(). The device waits for a silent buffer
    // under way when it takes the mix over; the silent output only tries.
    std::atomic<std::uint32_t> mixing_{0};
    std::atomic<std::int64_t> lastDeviceBuffer_{0}; // steady_clock nanoseconds
    std::atomic<std::int64_t> steadySince_{0};      // 0: no buffer yet
    std::atomic<bool> stopping_{false};
    // The device's thread's own (set before the device opens): its timeline,
    // and the longest reach of the current and the last second's buffers.
    DeviceTimeline timeline_;
    std::int64_t reachSecond_ = 0; // steady_clock nanoseconds the second began
    std::int64_t reachNow_ = 0;
    std::int64_t reachBefore_ = 0;
    std::atomic<std::int64_t> reach_{0};

    std::mutex mutex_;
    std::condition_variable wake_;
    bool ready_ = false;
    bool deviceOpen_ = false; // supervisor's own
    std::mutex tellMutex_;
    Said said_ = Said::nothing;
    bool toldTooSlow_ = false;

    std::thread refillThread_;
    std::thread silentThread_;
    std::thread supervisorThread_;
};

} // namespace kw::audio
