#include "audio/output/audio_output.hpp"

#include "audio/devices/output_device.hpp"
#include "audio/format.hpp"
#include "platform/atomic_wait.hpp"
#include "util/steady_time.hpp"

#include <algorithm>
#include <new>
#include <string>

namespace kw::audio {

namespace {

using Clock = FrameClock::Clock;

std::atomic<bool> outputExists{false};

} // namespace

Result<std::unique_ptr<AudioOutput>> AudioOutput::open() {
    return open(OutputChoice{});
}

Result<std::unique_ptr<AudioOutput>> AudioOutput::open(const OutputChoice& choice) {
    std::unique_ptr<AudioDevice> device;
    try {
        device = makeOutputDevice(choice.backend, choice.deviceName);
    } catch (const std::bad_alloc&) {
        return fail("out of memory");
    }
    Options options;
    options.latency = choice.latency;
    options.notify = choice.notify;
    return open(std::move(device), std::move(options), choice.volumePercent);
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
        output.reset(new AudioOutput(std::move(device), std::move(options), volumePercent));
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
    : mixer_(defaultBufferFrames, volumePercent), device_(std::move(device)),
      options_(std::move(options)) {}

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
    OutputClock& clock = *options_.clock;
    if (!clock.waitUntil(lock, wake_, clock.now() + options_.readyLimit,
                         [this] { return ready_; })) {
        lock.unlock();
        // The attempt hangs (a sound server that does not answer): the
        // clicks go to the silent output meanwhile.
        tell(OutputNotice::Kind::noDevice);
    }
}

bool AudioOutput::onDevice() const noexcept {
    return (ownership_.load() & deviceOwns) != 0;
}

std::chrono::nanoseconds AudioOutput::reach() const noexcept {
    return std::chrono::nanoseconds(reach_.load(std::memory_order_relaxed));
}

void AudioOutput::fillFromDevice(void* context, std::span<std::int16_t> out, HeardAt heardAt) {
    static_cast<AudioOutput*>(context)->deviceBuffer(out, heardAt);
}

// On the device's thread. The device takes the mix over from the silent
// output once its buffers come steadily; the mixing flag keeps the two
// drivers from ever mixing at once while ownership changes hands. A silent
// buffer under way at the hand-over is a few microseconds of arithmetic, so
// the device waits for it and mixes its own first buffer: the mix goes on
// without a gap. The device waits only when it owns the mix or takes it now:
// while it settles, or after a stall, it never waits for the silent output's
// thread, which runs at an ordinary priority.
//
// Every buffer is timed by when the device says it is heard, so a click
// placed for a moment is heard at that moment on every device.
void AudioOutput::deviceBuffer(std::span<std::int16_t> out, HeardAt heardAt) noexcept {
    const Clock::time_point now = options_.clock->now();
    const std::int64_t nanos = toNanos(now);
    const std::int64_t previous = lastDeviceBuffer_.exchange(nanos, std::memory_order_relaxed);
    const std::int64_t stall = std::chrono::nanoseconds(options_.stallLimit).count();
    std::int64_t since = steadySince_.load(std::memory_order_relaxed);
    if (since == 0 || nanos - previous > stall) {
        since = nanos;
        steadySince_.store(since, std::memory_order_relaxed);
    }
    const auto frames = static_cast<std::int64_t>(out.size() / outputChannels);
    const DeviceTimeline::Timed timed = timeline_.buffer(now, heardAt, frames);
    bool mixed = false;
    std::uint32_t owned = ownership_.load();
    if (owned == deviceEnabled &&
        nanos - since >= std::chrono::nanoseconds(options_.settleTime).count()) {
        // Only while enabled: closing the device takes both bits at once.
        if (ownership_.compare_exchange_strong(owned, deviceEnabled | deviceOwns)) {
            owned = deviceEnabled | deviceOwns;
        }
    }
    if (owned == (deviceEnabled | deviceOwns)) {
        enterMix();
        if (ownership_.load() == (deviceEnabled | deviceOwns)) {
            if (timed.restartFit) {
                mixer_.clock().reset();
            }
            mixer_.mix(out, timed.at, deviceProducer, timed.doubtful);
            mixed = true;
        }
        leaveMix();
    }
    if (!mixed) {
        std::fill(out.begin(), out.end(), std::int16_t{0});
    }
    noteReach(nanos, timed.reach.count());
}

// The longest reach of this second's buffers and the last second's, for the
// supervisor to read: a device whose delay grows is seen at once, one whose
// delay shrank within two seconds.
void AudioOutput::noteReach(std::int64_t nanos, std::int64_t reach) noexcept {
    constexpr std::int64_t second = 1'000'000'000;
    if (nanos - reachSecond_ >= second) {
        reachBefore_ = nanos - reachSecond_ < 2 * second ? reachNow_ : 0;
        reachNow_ = 0;
        reachSecond_ = nanos;
    }
    reachNow_ = std::max(reachNow_, reach);
    reach_.store(std::max(reachNow_, reachBefore_), std::memory_order_relaxed);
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
    const auto silent = [this] { return (ownership_.load() & deviceOwns) == 0; };
    const auto notSilent = [&] { return stopping_.load() || !silent(); };
    OutputClock& clock = *options_.clock;
    std::unique_lock lock(mutex_);
    while (!stopping_.load()) {
        clock.waitUntil(lock, wake_, Clock::time_point::max(),
                        [&] { return stopping_.load() || silent(); });
        // Each buffer is due at its own place on a schedule counted from the
        // start, so the silent output keeps the real-time rate.
        Clock::time_point start = clock.now();
        std::int64_t buffers = 0;
        const auto due = [&] { return start + framesToDuration(buffers * mixer_.bufferFrames()); };
        while (!clock.waitUntil(lock, wake_, due(), notSilent)) {
            lock.unlock();
            const Clock::time_point now = clock.now();
            if (tryEnterMix()) {
                if (silent()) {
                    // Heard the moment it is mixed: a device without delay.
                    mixer_.mix(buffer, now, silentProducer);
                }
                leaveMix();
            }
            lock.lock();
            ++buffers;
            // Far behind (the machine slept): start a new schedule instead of
            // mixing the missed seconds in a burst.
            if (now - due() > std::chrono::seconds(1)) {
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
    lastDeviceBuffer_.store(toNanos(options_.clock->now()), std::memory_order_relaxed);
    steadySince_.store(0, std::memory_order_relaxed);
    timeline_.open();
    ownership_.store(deviceEnabled);
    if (!device_->open(mixer_.bufferFrames(), &AudioOutput::fillFromDevice, this,
                       Clock::now() + answerLimit)) {
        ownership_.store(0);
        return false;
    }
    deviceOpen_ = true;
    return true;
}

void AudioOutput::fallBackToSilent() {
    {
        std::lock_guard lock(mutex_);
        ownership_.fetch_and(~std::uint32_t{deviceOwns});
    }
    wake_.notify_all();
}

// The device gives up the mix and can no longer take it, in one step: a
// buffer under way cannot take it back between the two, so whatever the
// device's close does (an ALSA write stuck, a sound server that hangs), the
// silent output mixes on. The loss is told before the close, which may wait
// for the sound system (answerLimit at most).
void AudioOutput::closeLostDevice() {
    {
        std::lock_guard lock(mutex_);
        ownership_.store(0);
    }
    wake_.notify_all();
    reach_.store(0, std::memory_order_relaxed);
    tell(OutputNotice::Kind::deviceLost);
    device_->close();
    deviceOpen_ = false;
}

// Each notice once per change, as the user hears it: no device (none found,
// or the first one never played), a device that plays again after none or a
// loss, one that stopped playing; and a device too slow for the latency
// once in a run. A device that opens and is lost again before it ever takes
// the mix is no change.
void AudioOutput::tell(OutputNotice::Kind kind, std::chrono::nanoseconds reach) {
    if (!options_.notify) {
        return;
    }
    {
        std::lock_guard lock(tellMutex_);
        using Kind = OutputNotice::Kind;
        switch (kind) {
        case Kind::noDevice:
            if (said_ != Said::nothing) {
                return;
            }
            said_ = Said::none;
            break;
        case Kind::deviceFound:
            if (said_ != Said::none && said_ != Said::lost) {
                said_ = Said::found; // playing from the start: nothing to say
                return;
            }
            said_ = Said::found;
            break;
        case Kind::deviceLost:
            if (said_ == Said::lost || said_ == Said::none) {
                return;
            }
            if (said_ == Said::nothing) {
                // The first device never played.
                kind = Kind::noDevice;
                said_ = Said::none;
                break;
            }
            said_ = Said::lost;
            break;
        case Kind::tooSlow:
            if (toldTooSlow_) {
                return;
            }
            toldTooSlow_ = true;
            break;
        }
    }
    options_.notify(OutputNotice{.kind = kind, .reach = reach});
}

void AudioOutput::supervise() {
    if (device_ == nullptr) {
        // No device asked for: silent from the start, nothing to say.
        {
            std::lock_guard lock(mutex_);
            ready_ = true;
        }
        wake_.notify_all();
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_.load(); });
        return;
    }
    if (!tryOpenDevice()) {
        tell(OutputNotice::Kind::noDevice);
    }
    {
        std::lock_guard lock(mutex_);
        ready_ = true;
    }
    wake_.notify_all();

    OutputClock& clock = *options_.clock;
    Clock::time_point nextTry = clock.now() + options_.retryInterval;
    std::unique_lock lock(mutex_);
    while (!clock.waitUntil(lock, wake_, clock.now() + options_.checkInterval,
                            [this] { return stopping_.load(); })) {
        lock.unlock();
        const Clock::time_point now = clock.now();
        if (deviceOpen_) {
            const std::int64_t quiet =
                toNanos(now) - lastDeviceBuffer_.load(std::memory_order_relaxed);
            if (device_->lost() ||
                quiet > std::chrono::nanoseconds(options_.lostAfterStall).count()) {
                closeLostDevice();
                nextTry = now + options_.retryInterval;
            } else if (onDevice() &&
                       quiet > std::chrono::nanoseconds(options_.stallLimit).count()) {
                // Buffers stopped coming: the silent output carries on, and the
                // device takes over again if they come back.
                fallBackToSilent();
            } else if (onDevice()) {
                tell(OutputNotice::Kind::deviceFound);
                if (reach() > options_.latency) {
                    tell(OutputNotice::Kind::tooSlow, reach());
                }
            }
        } else if (now >= nextTry) {
            tryOpenDevice();
            nextTry = clock.now() + options_.retryInterval;
        }
        lock.lock();
    }
    lock.unlock();
    if (deviceOpen_) {
        ownership_.store(0);
        device_->close();
        deviceOpen_ = false;
    }
}

} // namespace kw::audio
