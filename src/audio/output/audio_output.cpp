#include "audio/output/audio_output.hpp"

#include "audio/devices/output_device.hpp"
#include "audio/format.hpp"
#include "platform/atomic_wait.hpp"

#include <algorithm>
#include <new>
#include <string>

namespace kw::audio {

namespace {

using Clock = FrameClock::Clock;

std::atomic<bool> outputExists{false};

std::int64_t toNanos(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::int64_t nanosNow() {
    return toNanos(Clock::now());
}

} // namespace

Result<std::unique_ptr<AudioOutput>> AudioOutput::open() {
    return open(OutputChoice{});
}

Result<std::unique_ptr<AudioOutput>> AudioOutput::open(const OutputChoice& choice) {
    std::unique_ptr<AudioDevice> device;
    try {
        device = makeOutputDevice(choice.deviceName);
    } catch (const std::bad_alloc&) {
        return fail("out of memory");
    }
    return open(std::move(device), Options{}, choice.volumePercent);
}

Result<std::unique_ptr<AudioOutput>> AudioOutput::open(std::unique_ptr<AudioDevice> device,
                                                       Options options, int volumePercent) {
    if (volumePercent < 0 || volumePercent > Mixer::fullVolume) {
        return fail("the volume must be 0 to 100 percent, not " + std::to_string(volumePercent));
    }
    if (outputExists.exchange(true)) {
        return fail("the audio output is open already");
    }
    std::unique_ptr<AudioOutput> output;
    try {
        output.reset(new AudioOutput(std::move(device), options, volumePercent));
    } catch (const std::bad_alloc&) {
        outputExists.store(false);
        return fail("out of memory");
    }
    if (auto started = output->startThreads(); !started) {
        return std::unexpected(started.error());
    }
    return output;
}

AudioOutput::AudioOutput(std::unique_ptr<AudioDevice> device, Options options, int volumePercent)
    : mixer_(defaultBufferFrames, volumePercent), device_(std::move(device)), options_(options) {}

// A thread that cannot be started (no memory for its stack, a process limit)
// is an error of the opening: the threads already running are stopped again.
Status AudioOutput::startThreads() {
    const auto start = [this](std::thread& thread, void (AudioOutput::*loop)()) -> Status {
        auto started = platform::startThread(
            "a thread", [this, loop] { (this->*loop)(); }, options_.startThread);
        if (!started) {
            return std::unexpected(started.error());
        }
        thread = std::move(*started);
        return {};
    };
    Status started = start(refillThread_, &AudioOutput::refillLoop);
    if (started) {
        started = start(silentThread_, &AudioOutput::silentLoop);
    }
    if (started) {
        started = start(supervisorThread_, &AudioOutput::supervise);
    }
    if (!started) {
        stopThreads();
    }
    return started;
}

void AudioOutput::stopThreads() noexcept {
    {
        std::lock_guard lock(mutex_);
        stopping_.store(true);
    }
    wake_.notify_all();
    mixer_.wakeRefill();
    for (std::thread* thread : {&supervisorThread_, &silentThread_, &refillThread_}) {
        if (thread->joinable()) {
            thread->join();
        }
    }
}

AudioOutput::~AudioOutput() {
    stopThreads();
    outputExists.store(false);
}

void AudioOutput::waitReady() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return ready_; });
}

bool AudioOutput::onDevice() const noexcept {
    return owner_.load() == deviceProducer;
}

void AudioOutput::fillFromDevice(void* context, std::span<std::int16_t> out,
                                 UntilHeard untilHeard) {
    static_cast<AudioOutput*>(context)->deviceBuffer(out, untilHeard);
}

// On the device's thread. The device takes the mix over from the silent
// output once its buffers come steadily; the flag keeps the two drivers from
// ever mixing at once while ownership changes hands. A silent buffer under
// way at the hand-over is a few microseconds of arithmetic, so the device
// waits for it and mixes its own first buffer: the mix goes on without a gap
// and nothing is mixed behind the device's back once this returns.
//
// When the device tells when a buffer will be heard, the mix is timed by that
// instead of by the moment of the request: a sound server asks at uneven
// moments (in bursts, in quanta of its own, through a resampler), but what it
// plays runs on one clock. The moment handed to the mixer is the moment the
// buffer is heard less the delay the device had when it took the mix over, so
// it stays close to the moment of the request (a click placed by it is
// mixed in time) while following the device's clock exactly.
void AudioOutput::deviceBuffer(std::span<std::int16_t> out, UntilHeard untilHeard) noexcept {
    const Clock::time_point now = Clock::now();
    const std::int64_t nanos = toNanos(now);
    const std::int64_t previous = lastDeviceBuffer_.exchange(nanos, std::memory_order_relaxed);
    const std::int64_t stall = std::chrono::nanoseconds(options_.stallLimit).count();
    std::int64_t since = steadySince_.load(std::memory_order_relaxed);
    const bool stalled = since == 0 || nanos - previous > stall;
    if (stalled) {
        since = nanos;
        steadySince_.store(since, std::memory_order_relaxed);
    }
    timeline_.settle(untilHeard, stalled);
    bool mixed = false;
    if (deviceEnabled_.load()) {
        if (nanos - since >= std::chrono::nanoseconds(options_.settleTime).count()) {
            int expected = silentProducer;
            if (owner_.compare_exchange_strong(expected, deviceProducer)) {
                timeline_.takeOver();
            }
        }
        enterMix();
        if (owner_.load() == deviceProducer) {
            const auto frames = static_cast<std::int64_t>(out.size() / outputChannels);
            const DeviceTimeline::Timed timed = timeline_.buffer(now, untilHeard, frames);
            if (timed.restartFit) {
                mixer_.clock().reset();
            }
            mixer_.mix(out, timed.at, deviceProducer);
            mixed = true;
        }
        leaveMix();
    }
    if (!mixed) {
        std::fill(out.begin(), out.end(), std::int16_t{0});
    }
}

bool AudioOutput::tryEnterMix() noexcept {
    std::uint32_t free = 0;
    return mixing_.compare_exchange_strong(free, 1, std::memory_order_acquire);
}

void AudioOutput::enterMix() noexcept {
    while (!tryEnterMix()) {
        platform::waitWhileEqual(mixing_, std::uint32_t{1});
    }
}

void AudioOutput::leaveMix() noexcept {
    mixing_.store(0, std::memory_order_release);
    platform::wakeAll(mixing_);
}

void AudioOutput::silentLoop() {
    std::vector<std::int16_t> buffer(static_cast<std::size_t>(mixer_.bufferFrames()) *
                                     outputChannels);
    const auto notSilent = [this] { return stopping_.load() || owner_.load() != silentProducer; };
    std::unique_lock lock(mutex_);
    while (!stopping_.load()) {
        wake_.wait(lock, [this] { return stopping_.load() || owner_.load() == silentProducer; });
        // Each buffer is due at its own place on a schedule counted from the
        // start, so the silent output keeps the real-time rate.
        Clock::time_point start = Clock::now();
        std::int64_t buffers = 0;
        while (!wake_.wait_until(lock, start + framesToDuration(buffers * mixer_.bufferFrames()), notSilent)) {
            lock.unlock();
            const Clock::time_point now = Clock::now();
            if (tryEnterMix()) {
                if (owner_.load() == silentProducer) {
                    mixer_.mix(buffer, now, silentProducer);
                }
                leaveMix();
            }
            lock.lock();
            ++buffers;
            // Far behind (the machine slept): start a new schedule instead of
            // mixing the missed seconds in a burst.
            if (now - start + framesToDuration(buffers * mixer_.bufferFrames()) > std::chrono::seconds(1)) {
                start = now;
                buffers = 1;
            }
        }
    }
}

void AudioOutput::refillLoop() {
    while (true) {
        const std::uint32_t seen = mixer_.refillRequests();
        if (stopping_.load()) {
            return;
        }
        mixer_.refillSources();
        mixer_.waitForRefillRequest(seen);
    }
}

bool AudioOutput::tryOpenDevice() {
    lastDeviceBuffer_.store(nanosNow(), std::memory_order_relaxed);
    steadySince_.store(0, std::memory_order_relaxed);
    timeline_.open();
    deviceEnabled_.store(true);
    if (!device_->open(mixer_.bufferFrames(), &AudioOutput::fillFromDevice, this)) {
        deviceEnabled_.store(false);
        return false;
    }
    deviceOpen_ = true;
    return true;
}

void AudioOutput::fallBackToSilent() {
    {
        std::lock_guard lock(mutex_);
        owner_.store(silentProducer);
    }
    wake_.notify_all();
}

void AudioOutput::closeDevice() {
    deviceEnabled_.store(false);
    fallBackToSilent();
    device_->close();
    deviceOpen_ = false;
    // A buffer that was under way at the switch may have taken the mix back;
    // no buffer comes after close().
    fallBackToSilent();
}

void AudioOutput::supervise() {
    tryOpenDevice();
    {
        std::lock_guard lock(mutex_);
        ready_ = true;
    }
    wake_.notify_all();

    Clock::time_point nextTry = Clock::now() + options_.retryInterval;
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, options_.checkInterval, [this] { return stopping_.load(); })) {
        lock.unlock();
        const Clock::time_point now = Clock::now();
        if (deviceOpen_) {
            const std::int64_t quiet =
                nanosNow() - lastDeviceBuffer_.load(std::memory_order_relaxed);
            if (device_->lost() ||
                quiet > std::chrono::nanoseconds(options_.lostAfterStall).count()) {
                closeDevice();
                nextTry = now + options_.retryInterval;
            } else if (owner_.load() == deviceProducer &&
                       quiet > std::chrono::nanoseconds(options_.stallLimit).count()) {
                // Buffers stopped coming: the silent output carries on, and the
                // device takes over again if they come back.
                fallBackToSilent();
            }
        } else if (now >= nextTry) {
            tryOpenDevice();
            nextTry = now + options_.retryInterval;
        }
        lock.lock();
    }
    lock.unlock();
    if (deviceOpen_) {
        deviceEnabled_.store(false);
        device_->close();
        deviceOpen_ = false;
    }
}

} // namespace kw::audio
