#include "click/audio_output.hpp"

#include "click/pcm_source.hpp"
#include "click/player.hpp"

#include <algorithm>
#include <limits>
#include <new>
#include <string>
#include <system_error>

namespace kw::click {

namespace {

using Clock = FrameClock::Clock;

std::atomic<bool> outputExists{false};

std::int64_t toNanos(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::int64_t nanosNow() {
    return toNanos(Clock::now());
}

// The moment frame `frames` is due, counted from `start` at the output rate,
// without the rounding of one buffer's length piling up.
Clock::time_point dueAt(Clock::time_point start, std::int64_t frames) {
    const std::int64_t seconds = frames / outputRate;
    const std::int64_t rest = frames % outputRate;
    return start + std::chrono::seconds(seconds) +
           std::chrono::nanoseconds(rest * 1'000'000'000LL / outputRate);
}

} // namespace

// ---- Mixer ----

Mixer::Mixer(int bufferFrames)
    : bufferFrames_(bufferFrames),
      accumulator_(static_cast<std::size_t>(std::max(bufferFrames, 1)) * outputChannels) {}

Status Mixer::addPlayer(Player& player) {
    std::lock_guard lock(membershipMutex_);
    for (auto& slot : players_) {
        if (slot.load() == &player) {
            return {};
        }
    }
    for (auto& slot : players_) {
        if (slot.load() == nullptr) {
            slot.store(&player);
            return {};
        }
    }
    return fail("too many sounds play at once");
}

void Mixer::removePlayer(Player& player) {
    std::lock_guard lock(membershipMutex_);
    for (auto& slot : players_) {
        if (slot.load() == &player) {
            slot.store(nullptr);
        }
    }
    waitForMixToPass();
}

void Mixer::waitForMixToPass() const noexcept {
    // Pairs with the increments around mix(): a mix that started after our
    // caller's store sees it; one that started before is the odd value here.
    const std::uint32_t seq = mixSeq_.load();
    if (seq % 2 != 0) {
        mixSeq_.wait(seq);
    }
}

void Mixer::mix(std::span<std::int16_t> out, Clock::time_point now, int producer) noexcept {
    mixSeq_.fetch_add(1);
    if (producer != lastProducer_) {
        clock_.reset();
        lastProducer_ = producer;
    }
    const std::int64_t first = frames_.load(std::memory_order_relaxed);
    clock_.record(first, now);

    const std::size_t frames = out.size() / outputChannels;
    const std::size_t chunkFrames = accumulator_.size() / outputChannels;
    bool wantRefill = false;
    std::array<Player*, maxPlayers> ended{};
    std::size_t endedCount = 0;
    for (std::size_t done = 0; done < frames;) {
        const std::size_t count = std::min(chunkFrames, frames - done);
        std::span<std::int32_t> acc(accumulator_.data(), count * outputChannels);
        std::fill(acc.begin(), acc.end(), 0);
        for (auto& slot : players_) {
            Player* player = slot.load();
            if (player == nullptr) {
                continue;
            }
            const auto result = player->mixInto(acc, first + static_cast<std::int64_t>(done));
            wantRefill |= result.wantsRefill;
            // Once per player, though a long buffer is mixed in several chunks.
            if (result.ended && std::find(ended.begin(), ended.begin() + endedCount, player) ==
                                    ended.begin() + endedCount) {
                ended[endedCount++] = player;
            }
        }
        std::int16_t* dest = out.data() + done * outputChannels;
        for (std::int32_t value : acc) {
            *dest++ = static_cast<std::int16_t>(
                std::clamp<std::int32_t>(value, std::numeric_limits<std::int16_t>::min(),
                                         std::numeric_limits<std::int16_t>::max()));
        }
        done += count;
    }
    if (out.size() % outputChannels != 0) {
        out.back() = 0;
    }
    frames_.store(first + static_cast<std::int64_t>(frames), std::memory_order_release);
    // Still inside the mix: a player that ended cannot have left yet.
    for (std::size_t i = 0; i < endedCount; ++i) {
        ended[i]->finishSound();
    }

    mixSeq_.fetch_add(1);
    mixSeq_.notify_all();
    if (wantRefill) {
        wakeRefill();
    }
}

void Mixer::refillPlayers() {
    std::lock_guard lock(membershipMutex_);
    for (auto& slot : players_) {
        if (Player* player = slot.load()) {
            player->refillFromOutput();
        }
    }
}

void Mixer::wakeRefill() noexcept {
    refillSeq_.fetch_add(1, std::memory_order_release);
    refillSeq_.notify_all();
}

// ---- ManualOutput ----

void ManualOutput::mixNext(std::span<std::int16_t> out, Clock::time_point now) {
    mix(out, now, 0);
    refillPlayers();
}

std::vector<std::int16_t> ManualOutput::mixNext() {
    std::vector<std::int16_t> buffer(static_cast<std::size_t>(bufferFrames()) * outputChannels);
    mixNext(buffer);
    return buffer;
}

// ---- AudioOutput ----

Result<std::unique_ptr<AudioOutput>> AudioOutput::open() {
    return open(makeSdlDevice(), Options{});
}

Result<std::unique_ptr<AudioOutput>> AudioOutput::open(std::unique_ptr<AudioDevice> device,
                                                       Options options) {
    if (outputExists.exchange(true)) {
        return fail("the audio output is open already");
    }
    std::unique_ptr<AudioOutput> output(new AudioOutput(std::move(device), options));
    if (auto started = output->startThreads(); !started) {
        return std::unexpected(started.error());
    }
    return output;
}

AudioOutput::AudioOutput(std::unique_ptr<AudioDevice> device, Options options)
    : Mixer(defaultBufferFrames), device_(std::move(device)), options_(options) {}

// A thread that cannot be started (no memory for its stack, a process limit)
// is an error of the opening: the threads already running are stopped again.
Status AudioOutput::startThreads() {
    const auto start = [this](std::thread& thread, void (AudioOutput::*loop)()) -> Status {
        try {
            thread = options_.startThread([this, loop] { (this->*loop)(); });
        } catch (const std::system_error& error) {
            return failSystem(error.code().value(),
                              std::string("cannot start a thread: ") + error.what());
        } catch (const std::bad_alloc&) {
            return fail("cannot start a thread: out of memory");
        }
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
    wakeRefill();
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

void AudioOutput::fillFromDevice(void* context, std::span<std::int16_t> out) {
    static_cast<AudioOutput*>(context)->deviceBuffer(out);
}

// On the device's thread. The device takes the mix over from the silent
// output once its buffers come steadily; the flag keeps the two drivers from
// ever mixing at once while ownership changes hands (the loser of that race
// plays one buffer of silence).
void AudioOutput::deviceBuffer(std::span<std::int16_t> out) noexcept {
    const Clock::time_point now = Clock::now();
    const std::int64_t nanos = toNanos(now);
    const std::int64_t previous = lastDeviceBuffer_.exchange(nanos, std::memory_order_relaxed);
    const std::int64_t stall = std::chrono::nanoseconds(options_.stallLimit).count();
    std::int64_t since = steadySince_.load(std::memory_order_relaxed);
    if (since == 0 || nanos - previous > stall) {
        since = nanos;
        steadySince_.store(since, std::memory_order_relaxed);
    }
    bool mixed = false;
    if (deviceEnabled_.load()) {
        if (nanos - since >= std::chrono::nanoseconds(options_.settleTime).count()) {
            int expected = silentProducer;
            owner_.compare_exchange_strong(expected, deviceProducer);
        }
        if (!mixing_.test_and_set(std::memory_order_acquire)) {
            if (owner_.load() == deviceProducer) {
                mix(out, now, deviceProducer);
                mixed = true;
            }
            mixing_.clear(std::memory_order_release);
        }
    }
    if (!mixed) {
        std::fill(out.begin(), out.end(), std::int16_t{0});
    }
}

void AudioOutput::silentLoop() {
    std::vector<std::int16_t> buffer(static_cast<std::size_t>(bufferFrames()) * outputChannels);
    const auto notSilent = [this] { return stopping_.load() || owner_.load() != silentProducer; };
    std::unique_lock lock(mutex_);
    while (!stopping_.load()) {
        wake_.wait(lock, [this] { return stopping_.load() || owner_.load() == silentProducer; });
        // Each buffer is due at its own place on a schedule counted from the
        // start, so the silent output keeps the real-time rate.
        Clock::time_point start = Clock::now();
        std::int64_t buffers = 0;
        while (!wake_.wait_until(lock, dueAt(start, buffers * bufferFrames()), notSilent)) {
            lock.unlock();
            const Clock::time_point now = Clock::now();
            if (!mixing_.test_and_set(std::memory_order_acquire)) {
                if (owner_.load() == silentProducer) {
                    mix(buffer, now, silentProducer);
                }
                mixing_.clear(std::memory_order_release);
            }
            lock.lock();
            ++buffers;
            // Far behind (the machine slept): start a new schedule instead of
            // mixing the missed seconds in a burst.
            if (now - dueAt(start, buffers * bufferFrames()) > std::chrono::seconds(1)) {
                start = now;
                buffers = 1;
            }
        }
    }
}

void AudioOutput::refillLoop() {
    while (true) {
        const std::uint32_t seen = refillRequests();
        if (stopping_.load()) {
            return;
        }
        refillPlayers();
        waitForRefillRequest(seen);
    }
}

bool AudioOutput::tryOpenDevice() {
    lastDeviceBuffer_.store(nanosNow(), std::memory_order_relaxed);
    steadySince_.store(0, std::memory_order_relaxed);
    deviceEnabled_.store(true);
    if (!device_->open(bufferFrames(), &AudioOutput::fillFromDevice, this)) {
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
            if (device_->lost()) {
                deviceEnabled_.store(false);
                fallBackToSilent();
                device_->close();
                deviceOpen_ = false;
                // A buffer that was under way at the switch may have taken the
                // mix back; no buffer comes after close().
                fallBackToSilent();
                nextTry = now + options_.retryInterval;
            } else if (owner_.load() == deviceProducer &&
                       nanosNow() - lastDeviceBuffer_.load(std::memory_order_relaxed) >
                           std::chrono::nanoseconds(options_.stallLimit).count()) {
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

} // namespace kw::click
