#include "audio/output/player.hpp"

#include "platform/atomic_wait.hpp"
#include "util/steady_time.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kw::audio {

namespace {

constexpr std::int64_t startAtOnce = std::numeric_limits<std::int64_t>::min();

std::int16_t loadSample(const std::byte* at) noexcept {
    std::uint16_t bits;
    std::memcpy(&bits, at, sizeof bits);
    if constexpr (std::endian::native == std::endian::big) {
        bits = std::byteswap(bits);
    }
    return static_cast<std::int16_t>(bits);
}

} // namespace

Player::Player(Mixer& mixer, PcmSource& source)
    : mixer_(mixer), source_(source), ring_(readAheadFrames * bytesPerFrame) {}

Player::~Player() {
    (void)close();
}

void Player::play() {
    playAt(startAtOnce);
}

void Player::playAt(std::int64_t startFrame) {
    std::lock_guard lock(mutex_);
    if (state_.load() != paused) {
        return;
    }
    startLocked(startFrame);
}

void Player::playHeardAt(FrameClock::Clock::time_point heardAt, std::chrono::nanoseconds lateBy) {
    std::lock_guard lock(mutex_);
    if (state_.load() != paused) {
        return;
    }
    lateByNanos_.store(std::max(lateBy, std::chrono::nanoseconds::zero()).count(),
                       std::memory_order_relaxed);
    startLocked(startAtOnce, toNanos(heardAt));
}

void Player::takeTurnsWith(Player& other) {
    partner_ = &other;
    other.partner_ = this;
}

bool Player::withdraw() {
    std::lock_guard lock(mutex_);
    // The mixer begins a sound by the same exchange: one of the two wins.
    int expected = scheduled;
    if (!state_.compare_exchange_strong(expected, paused)) {
        return false;
    }
    platform::wakeAll(state_);
    return true;
}

// Starts from state paused or restarting: the read-ahead is filled before the
// mixer may see the player as playing, so the start of the sound is taken
// from memory.
void Player::startLocked(std::int64_t startFrame, std::optional<std::int64_t> heardAtNanos) {
    if (!joined_) {
        if (auto joined = mixer_.addSource(*this); !joined) {
            if (!error_) {
                error_ = joined.error();
            }
            closeLocked(true);
            return;
        }
        joined_ = true;
    }
    if (!end_.load()) {
        fillLocked();
        if (state_.load() == closed) {
            return;
        }
    }
    if (end_.load() && bufferedBytes() == 0) {
        setState(paused);
        return;
    }
    startFrame_.store(startFrame, std::memory_order_relaxed);
    startByMoment_.store(heardAtNanos.has_value(), std::memory_order_relaxed);
    startMoment_.store(heardAtNanos.value_or(0), std::memory_order_relaxed);
    // A start still to come is waited for; once the mixer is past it (or
    // it moves past meanwhile), the sound begins with the next mix.
    setState(heardAtNanos || startFrame > mixer_.frameCount() ? scheduled : playing);
}

std::optional<Player::Ended> Player::lastEnded() const noexcept {
    const std::int64_t end = endedAt_.load(std::memory_order_acquire);
    if (end < 0) {
        return std::nullopt;
    }
    return Ended{end, endedFrames_.load(std::memory_order_relaxed)};
}

bool Player::isPlaying() const noexcept {
    const int state = state_.load();
    return state == scheduled || state == playing || state == restarting;
}

void Player::waitUntilDone() const {
    for (int state = state_.load(); state == scheduled || state == playing || state == restarting;
         state = state_.load()) {
        platform::waitWhileEqual(state_, state);
    }
}

Result<std::int64_t> Player::rewind() {
    std::lock_guard lock(mutex_);
    // A sound placed and not begun plays from the start where it was placed.
    const bool wasScheduled = state_.load() == scheduled;
    const bool wasPlaying = state_.load() == playing || wasScheduled;
    if (state_.load() != closed) {
        // "restarting" keeps waiters waiting through a restart and keeps the
        // mixer off the read-ahead while it is emptied.
        state_.store(wasPlaying ? restarting : paused);
        mixer_.waitForMixToPass();
        emptyReadAheadLocked();
        end_.store(false);
    }
    auto position = source_.rewind();
    if (state_.load() == restarting) {
        if (position) {
            if (wasScheduled && startByMoment_.load(std::memory_order_relaxed)) {
                startLocked(startAtOnce, startMoment_.load(std::memory_order_relaxed));
            } else {
                startLocked(wasScheduled ? startFrame_.load(std::memory_order_relaxed)
                                         : startAtOnce);
            }
        } else {
            setState(paused);
        }
    }
    return position;
}

Status Player::close() {
    std::lock_guard lock(mutex_);
    closeLocked(true);
    if (error_) {
        return std::unexpected(*error_);
    }
    return {};
}

void Player::refillFromOutput() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || state_.load() != playing || end_.load()) {
        return;
    }
    fillLocked();
}

void Player::fillLocked() {
    const std::size_t capacity = ring_.size();
    while (!end_.load()) {
        const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
        const std::size_t used =
            static_cast<std::size_t>(tail - head_.load(std::memory_order_acquire));
        const std::size_t at = static_cast<std::size_t>(tail % capacity);
        const std::size_t room = std::min(capacity - used, capacity - at);
        if (room == 0) {
            return;
        }
        auto got = source_.read(std::span(ring_).subspan(at, room));
        if (got && (*got % bytesPerFrame != 0 || *got > room)) {
            got = fail("the click's sound is damaged");
        }
        if (!got) {
            if (!error_) {
                error_ = got.error();
            }
            // Not leaving the mix here: the refill thread calls this while it
            // holds the mix's membership. close() leaves it.
            closeLocked(false);
            return;
        }
        if (*got == 0) {
            end_.store(true, std::memory_order_release);
            return;
        }
        tail_.store(tail + *got, std::memory_order_release);
    }
}

void Player::closeLocked(bool leaveMix) {
    if (state_.load() != closed) {
        setState(closed);
        mixer_.waitForMixToPass();
        emptyReadAheadLocked();
    }
    if (leaveMix && joined_) {
        mixer_.removeSource(*this);
        joined_ = false;
    }
}

// Only while the mixer keeps off the ring (not playing, and a mix has
// passed): the producer then moves the consumer's index too.
void Player::emptyReadAheadLocked() {
    const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    head_.store(tail);
    soundStart_.store(tail, std::memory_order_relaxed);
}

void Player::setState(State state) noexcept {
    state_.store(state);
    platform::wakeAll(state_);
}

std::size_t Player::bufferedBytes() const noexcept {
    return static_cast<std::size_t>(tail_.load(std::memory_order_acquire) -
                                    head_.load(std::memory_order_acquire));
}

// Whether a sound of this player's is placed to begin before `later`'s: the
// one placed for the earlier moment goes first.
bool Player::holdsBack(const Player& later) const noexcept {
    if (sounding_.load(std::memory_order_relaxed)) {
        return true;
    }
    return state_.load() == scheduled && startByMoment_.load(std::memory_order_relaxed) &&
           startMoment_.load(std::memory_order_relaxed) <
               later.startMoment_.load(std::memory_order_relaxed);
}

MixSource::MixResult Player::mixInto(std::span<std::int32_t> mix,
                                     std::int64_t firstFrame) noexcept {
    const std::size_t frames = mix.size() / outputChannels;
    // The state first: a start frame read after it is the one it came with.
    int state = state_.load();
    if (state != playing && state != scheduled) {
        sounding_.store(false, std::memory_order_relaxed); // taken over by a rewind or close
        return {};
    }
    if (abandoned_.load(std::memory_order_relaxed)) {
        return {};
    }
    std::int64_t start = startFrame_.load(std::memory_order_relaxed);
    if (state == scheduled) {
        const bool byMoment = startByMoment_.load(std::memory_order_relaxed);
        if (byMoment && mixer_.startsHeld()) {
            return {}; // decided at the next buffer, whose timing is sure
        }
        if (byMoment) {
            const auto heardAt = fromNanos(startMoment_.load(std::memory_order_relaxed));
            start = mixer_.clock().frameAt(heardAt).value_or(firstFrame);
        }
        // One sound at a time: never before the last one ended, this
        // player's or its partner's, and never while the partner's sounds.
        std::int64_t notBefore = endedAt_.load(std::memory_order_relaxed);
        if (partner_ != nullptr) {
            if (partner_->holdsBack(*this)) {
                return {.blocked = true};
            }
            notBefore = std::max(notBefore, partner_->endedAt_.load(std::memory_order_relaxed));
        }
        start = std::max(start, notBefore);
        // Its moment has passed by more than it may be late: not at all.
        if (byMoment && firstFrame - start > durationToFrames(std::chrono::nanoseconds(
                                                 lateByNanos_.load(std::memory_order_relaxed)))) {
            if (state_.compare_exchange_strong(state, paused)) {
                droppedLate_.fetch_add(1, std::memory_order_relaxed);
                platform::wakeAll(state_);
            }
            return {};
        }
        if (start - firstFrame >= static_cast<std::int64_t>(frames)) {
            return {}; // not in this piece
        }
        // Begun from here on; a withdrawal that came first wins.
        if (!state_.compare_exchange_strong(state, playing)) {
            return {};
        }
        startFrame_.store(start, std::memory_order_relaxed);
    }
    std::size_t offset = 0;
    if (start > firstFrame) {
        if (start - firstFrame >= static_cast<std::int64_t>(frames)) {
            return {};
        }
        offset = static_cast<std::size_t>(start - firstFrame);
    }
    if (head_.load(std::memory_order_relaxed) == soundStart_.load(std::memory_order_relaxed)) {
        begunAt_ = firstFrame + static_cast<std::int64_t>(offset);
        sounding_.store(true, std::memory_order_relaxed);
    }
    // The end flag before the tail: once the end is seen, the tail is final.
    const bool ended = end_.load(std::memory_order_acquire);
    std::uint64_t head = head_.load(std::memory_order_relaxed);
    const std::uint64_t tail = tail_.load(std::memory_order_acquire);
    const std::size_t capacity = ring_.size();
    const std::size_t available = static_cast<std::size_t>(tail - head) / bytesPerFrame;
    const std::size_t count = std::min(available, frames - offset);

    std::int32_t* out = mix.data() + offset * outputChannels;
    for (std::size_t i = 0; i < count; ++i) {
        const std::byte* frame = ring_.data() + (head % capacity);
        for (int channel = 0; channel < outputChannels; ++channel) {
            *out++ += loadSample(frame + channel * 2);
        }
        head += bytesPerFrame;
    }
    head_.store(head, std::memory_order_release);

    if (ended && head == tail) {
        const std::int64_t end = firstFrame + static_cast<std::int64_t>(offset + count);
        endedFrames_.store(end - begunAt_, std::memory_order_relaxed);
        endedAt_.store(end, std::memory_order_release);
        sounding_.store(false, std::memory_order_relaxed);
        return {.ended = true};
    }
    return {.wantsRefill = !ended && (tail - head) < capacity / 2};
}

void Player::finishSound() noexcept {
    abandoned_.store(false, std::memory_order_relaxed);
    // Fails if a rewind or close took the player over meanwhile.
    int expected = playing;
    if (state_.compare_exchange_strong(expected, paused)) {
        platform::wakeAll(state_);
    }
}

// The rest of a sound that began on another timeline would be heard from its
// middle: it ends here, unheard, and its length as last heard whole stands.
bool Player::timelineChanged(std::int64_t firstFrame) noexcept {
    if (!sounding_.load(std::memory_order_relaxed) || state_.load() != playing) {
        return false;
    }
    sounding_.store(false, std::memory_order_relaxed);
    abandoned_.store(true, std::memory_order_relaxed);
    endedAt_.store(firstFrame, std::memory_order_release);
    return true;
}

} // namespace kw::audio
