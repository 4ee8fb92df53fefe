/*
 * Sums the sources chunk by chunk into a 32-bit accumulator, then scales and saturates the sum to
 * 16 bits. mix() reads the source slots without the membership mutex; removal clears a slot and
 * then waits on mixSeq_, which mix() raises on entry and exit. Sources that ended are told once
 * the frame count has moved on, and the refill wake-up comes last.
 */
#include "audio/output/mixer.hpp"

#include "audio/format.hpp"

#include <algorithm>
#include <limits>

namespace kw::audio {

namespace {

std::int16_t saturate(std::int64_t value) noexcept {
    return static_cast<std::int16_t>(std::clamp<std::int64_t>(
        value, std::numeric_limits<std::int16_t>::min(), std::numeric_limits<std::int16_t>::max()));
}

} // namespace

// The accumulator holds at least one frame even if bufferFrames is zero or negative: with empty
// chunks the loop in mix() would never advance.
Mixer::Mixer(int bufferFrames, int volumePercent)
    : bufferFrames_(bufferFrames), volumePercent_(std::clamp(volumePercent, 0, fullVolume)),
      accumulator_(static_cast<std::size_t>(std::max(bufferFrames, 1)) * outputChannels) {}

Status Mixer::addSource(MixSource& source) {
    std::lock_guard lock(membershipMutex_);
    for (auto& slot : sources_) {
        if (slot.load() == &source) {
            return {};
        }
    }
    // Free slots are looked for only after the whole array was searched: removals leave holes, so
    // a gap can precede the slot already holding this source.
    for (auto& slot : sources_) {
        if (slot.load() == nullptr) {
            slot.store(&source);
            return {};
        }
    }
    return fail("too many sounds play at once");
}

void Mixer::removeSource(MixSource& source) {
    std::lock_guard lock(membershipMutex_);
    for (auto& slot : sources_) {
        if (slot.load() == &source) {
            slot.store(nullptr);
        }
    }
    // A mix may have loaded the pointer before the slot was cleared. Called from inside a mix,
    // this would wait for itself.
    waitForMixToPass();
}

void Mixer::waitForMixToPass() const noexcept {
    // Pairs with the increments around mix(): a mix that started after our
    // caller's store sees it; one that started before is the odd value here.
    const std::uint32_t seq = mixSeq_.load();
    if (seq % 2 != 0) {
        platform::waitWhileEqual(mixSeq_, seq);
    }
}

// A sound may report its end in more than one chunk or pass; dropping repeats keeps finishSound()
// to one call per mix.
void Mixer::Ended::add(MixSource* source) noexcept {
    if (std::find(sources.begin(), sources.begin() + count, source) == sources.begin() + count) {
        sources[count++] = source;
    }
}

void Mixer::mix(std::span<std::int16_t> out, FrameClock::Clock::time_point now, int producer,
                bool holdStarts) noexcept {
    mixSeq_.fetch_add(1);
    startsHeld_ = holdStarts;
    const std::int64_t first = frames_.load(std::memory_order_relaxed);
    Ended ended;
    // The reset comes before record(), which would otherwise lose this buffer's sample, and
    // sources hear of the change before they are mixed on the new timeline.
    if (producer != lastProducer_) {
        clock_.reset();
        lastProducer_ = producer;
        for (auto& slot : sources_) {
            MixSource* source = slot.load();
            if (source != nullptr && source->timelineChanged(first)) {
                ended.add(source);
            }
        }
    }
    clock_.record(first, now);

    const std::size_t frames = out.size() / outputChannels;
    // With room for 2048 frames, a request for 5000 is mixed as 2048, 2048 and 904.
    const std::size_t chunkFrames = accumulator_.size() / outputChannels;
    bool wantRefill = false;
    for (std::size_t done = 0; done < frames;) {
        const std::size_t count = std::min(chunkFrames, frames - done);
        std::span<std::int32_t> acc(accumulator_.data(), count * outputChannels);
        std::fill(acc.begin(), acc.end(), 0);
        const std::int64_t chunkFirst = first + static_cast<std::int64_t>(done);
        std::array<MixSource*, maxSources> blocked{};
        std::size_t blockedCount = 0;
        for (auto& slot : sources_) {
            MixSource* source = slot.load();
            if (source == nullptr) {
                continue;
            }
            const auto result = source->mixInto(acc, chunkFirst);
            wantRefill |= result.wantsRefill;
            if (result.ended) {
                ended.add(source);
            }
            if (result.blocked) {
                blocked[blockedCount++] = source;
            }
        }
        // A sound that waited for one mixed after it in this chunk: once.
        for (std::size_t i = 0; i < blockedCount; ++i) {
            const auto result = blocked[i]->mixInto(acc, chunkFirst);
            wantRefill |= result.wantsRefill;
            if (result.ended) {
                ended.add(blocked[i]);
            }
        }
        store(acc, out.data() + done * outputChannels);
        done += count;
    }
    if (out.size() % outputChannels != 0) {
        out.back() = 0;
    }
    // Counted before finishSound(), so a thread woken by a sound's end already reads a
    // frameCount() that includes it.
    frames_.store(first + static_cast<std::int64_t>(frames), std::memory_order_release);
    // Still inside the mix: a source that ended cannot have left yet.
    for (std::size_t i = 0; i < ended.count; ++i) {
        ended.sources[i]->finishSound();
    }

    // From here removeSource() may return, so no source may be touched below.
    mixSeq_.fetch_add(1);
    platform::wakeAll(mixSeq_);
    if (wantRefill) {
        wakeRefill();
    }
}

// At full volume the sum goes out as it is; otherwise it is scaled by the
// exact percentage, rounded to nearest (halves away from zero), before it
// saturates, so a loud sum that fits once scaled is not clipped.
void Mixer::store(std::span<const std::int32_t> acc, std::int16_t* dest) const noexcept {
    if (volumePercent_ == fullVolume) {
        for (std::int32_t value : acc) {
            *dest++ = saturate(value);
        }
        return;
    }
    // At 50 percent, 3 becomes (150 + 50) / 100 = 2 and -3 becomes -2: integer division truncates
    // toward zero, so the half takes the value's sign.
    constexpr std::int64_t half = fullVolume / 2;
    for (std::int32_t value : acc) {
        const std::int64_t scaled = std::int64_t{value} * volumePercent_;
        *dest++ = saturate((scaled >= 0 ? scaled + half : scaled - half) / fullVolume);
    }
}

// Holding the mutex keeps a source from leaving the mix during its refill; refillFromOutput() must
// therefore not add or remove sources.
void Mixer::refillSources() {
    std::lock_guard lock(membershipMutex_);
    for (auto& slot : sources_) {
        if (MixSource* source = slot.load()) {
            source->refillFromOutput();
        }
    }
}

void Mixer::wakeRefill() noexcept {
    // Raised before the wake, so a waiter about to sleep on the old count sees the change.
    refillSeq_.fetch_add(1, std::memory_order_release);
    platform::wakeAll(refillSeq_);
}

} // namespace kw::audio
