// The audio output: the mixer every player adds into, the frame count and
// frame clock the metronome schedules by, and the outputs that drive the
// mixer (a sound device, a silent real-time stand-in, or a test's hand).
#pragma once

#include "click/frame_clock.hpp"
#include "util/error.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace kw::click {

class Player;

// Frames per buffer: through PulseAudio the server's buffer becomes one of
// ours, and smaller ones underran.
inline constexpr int defaultBufferFrames = 2048;

class Mixer {
public:
    // Players that can be in the mix at once.
    static constexpr std::size_t maxPlayers = 8;

    explicit Mixer(int bufferFrames);
    virtual ~Mixer() = default;
    Mixer(const Mixer&) = delete;
    Mixer& operator=(const Mixer&) = delete;

    FrameClock& clock() noexcept { return clock_; }
    int bufferFrames() const noexcept { return bufferFrames_; }
    // Frames mixed so far: the index of the next frame the mixer produces.
    std::int64_t frameCount() const noexcept { return frames_.load(std::memory_order_acquire); }

    // Membership of the mix. After removePlayer returns the mixer no longer
    // touches the player.
    Status addPlayer(Player& player);
    void removePlayer(Player& player);
    // Returns once no mix that was under way at the call is still running:
    // a player that stopped being "playing" before the call is then no longer
    // read by the mixer.
    void waitForMixToPass() const noexcept;

protected:
    // The one mixing function, whoever drives it: silence plus every player,
    // saturated to 16 bits. `producer` names the driver; a change of driver
    // resets the frame clock (its timeline changes). Callers must not run it
    // concurrently. Never blocks, never allocates.
    void mix(std::span<std::int16_t> out, FrameClock::Clock::time_point now, int producer) noexcept;
    // Tops up every player whose read-ahead runs low.
    void refillPlayers();
    // Refill requests so far; waitForRefillRequest(seen) blocks until a mix
    // (or wakeRefill) has asked again since `seen` was read.
    std::uint32_t refillRequests() const noexcept {
        return refillSeq_.load(std::memory_order_acquire);
    }
    void waitForRefillRequest(std::uint32_t seen) const noexcept { refillSeq_.wait(seen); }
    void wakeRefill() noexcept;

private:
    const int bufferFrames_;
    FrameClock clock_;
    std::atomic<std::int64_t> frames_{0};
    std::array<std::atomic<Player*>, maxPlayers> players_{};
    std::vector<std::int32_t> accumulator_;
    int lastProducer_ = -1;
    // Odd while a mix runs.
    mutable std::atomic<std::uint32_t> mixSeq_{0};
    std::atomic<std::uint32_t> refillSeq_{0};
    // Held while changing membership or refilling, never by the mixer.
    std::mutex membershipMutex_;
};

// An output with no device, mixed by hand: players and frame scheduling are
// testable without time passing. Refills run right after each mix, on the
// caller's thread.
class ManualOutput : public Mixer {
public:
    explicit ManualOutput(int bufferFrames = defaultBufferFrames) : Mixer(bufferFrames) {}
    // Mixes the next `out.size() / 2` frames, as if at moment `now`.
    void mixNext(std::span<std::int16_t> out,
                 FrameClock::Clock::time_point now = FrameClock::Clock::now());
    // Mixes one buffer of bufferFrames() frames.
    std::vector<std::int16_t> mixNext();
};

// A sound device that pulls buffers on its own thread.
class AudioDevice {
public:
    using Fill = void (*)(void* context, std::span<std::int16_t> out);
    virtual ~AudioDevice() = default;
    // Opens the default device and starts it; from then on `fill` is called
    // for every buffer (about `bufferFrames` frames) until close().
    virtual Status open(int bufferFrames, Fill fill, void* context) = 0;
    // True once an opened device has stopped for good (disconnected).
    virtual bool lost() = 0;
    // Stops the device; no `fill` call runs after it returns.
    virtual void close() = 0;
};

// The default sound device through SDL2.
std::unique_ptr<AudioDevice> makeSdlDevice();

// The process's audio output. The device is opened in the background; until
// it delivers buffers, whenever it is lost, and if there is none, a silent
// output of our own consumes the mix at the real-time rate, so every click
// keeps its length. A supervisor reopens a lost or missing device.
class AudioOutput : public Mixer {
public:
    struct Options {
        // How often a missing device is tried again.
        std::chrono::milliseconds retryInterval{1000};
        // A device whose buffers stop coming for this long is given up for
        // the silent output until they come again.
        std::chrono::milliseconds stallLimit{300};
        // The device takes the mix over once its buffers have come steadily
        // (no gap over stallLimit) for this long: a sound server that has
        // just started a stream takes a few buffers, then may hold the
        // stream back for a second or two, and clicks must not wait on that.
        std::chrono::milliseconds settleTime{300};
        // How often the supervisor looks at the device.
        std::chrono::milliseconds checkInterval{200};
        // Starts each of the output's threads; a failure is thrown as
        // std::system_error, as std::thread's constructor does.
        std::thread (*startThread)(std::function<void()> body) = &startStdThread;
    };

    static std::thread startStdThread(std::function<void()> body) {
        return std::thread(std::move(body));
    }

    // Returns at once; refused if an AudioOutput exists already.
    static Result<std::unique_ptr<AudioOutput>> open();
    static Result<std::unique_ptr<AudioOutput>> open(std::unique_ptr<AudioDevice> device,
                                                     Options options);
    ~AudioOutput() override;

    // Blocks until the first attempt to open the device has ended.
    void waitReady();
    // True while the mix goes to the device (not to the silent output).
    bool onDevice() const noexcept;

private:
    enum Producer : int { silentProducer = 0, deviceProducer = 1 };

    AudioOutput(std::unique_ptr<AudioDevice> device, Options options);
    Status startThreads();
    void stopThreads() noexcept;
    static void fillFromDevice(void* context, std::span<std::int16_t> out);
    void deviceBuffer(std::span<std::int16_t> out) noexcept;
    void silentLoop();
    void refillLoop();
    void supervise();
    bool tryOpenDevice();
    void fallBackToSilent();

    const std::unique_ptr<AudioDevice> device_;
    const Options options_;

    std::atomic<int> owner_{silentProducer};
    std::atomic_flag mixing_; // set while a driver is inside mix()
    std::atomic<bool> deviceEnabled_{false};
    std::atomic<std::int64_t> lastDeviceBuffer_{0}; // steady_clock nanoseconds
    std::atomic<std::int64_t> steadySince_{0};      // 0: no buffer yet
    std::atomic<bool> stopping_{false};

    std::mutex mutex_;
    std::condition_variable wake_;
    bool ready_ = false;
    bool deviceOpen_ = false; // supervisor's own

    std::thread refillThread_;
    std::thread silentThread_;
    std::thread supervisorThread_;
};

} // namespace kw::click
