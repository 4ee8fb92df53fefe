#include "metronome/click_worker.hpp"

#include "audio/format.hpp"
#include "platform/thread.hpp"

#include <algorithm>

namespace kw::metronome {

namespace {

using namespace std::chrono_literals;

Clock::duration lengthOf(std::int64_t frames) {
    return std::chrono::duration_cast<Clock::duration>(audio::framesToDuration(frames));
}

} // namespace

// The line holds every tick between its firing and its click's placing: at
// most the latency plus the lead (itself at most the latency) plus a second
// of a mix that stalls, at ticks no closer together than a millisecond (the
// fastest tempo) or, once the click's length is known, than that length
// less the tolerance (a tick closer to the one before is dropped).
ClickWorker::ClickWorker(TickMailbox& mailbox, MetronomeTimer& timer, audio::Player& first,
                         audio::Player* second, Options options)
    : mailbox_(mailbox), timer_(timer), players_{&first, second},
      playerCount_(second != nullptr ? 2 : 1), options_(std::move(options)) {
    const Clock::duration length = options_.clickFrames ? lengthOf(*options_.clickFrames) : 0ns;
    const Clock::duration spacing =
        std::max<Clock::duration>(1ms, length - Clock::duration(lateTolerance));
    const Clock::duration stay = 2 * timer_.latency() + 1s;
    line_.resize(static_cast<std::size_t>(stay / spacing) + 4);
    if (second != nullptr) {
        first.takeTurnsWith(*second);
    }
    timer_.onChange([this] { withdrawStale(); });
}

ClickWorker::~ClickWorker() {
    timer_.onChange({});
}

void ClickWorker::takeTicks() {
    while (auto tick = mailbox_.take()) {
        accept(*tick);
    }
}

void ClickWorker::accept(const Tick& tick) {
    {
        std::lock_guard lock(mutex_);
        line(tick);
    }
    lined_.notify_one();
}

Clock::duration ClickWorker::clickLength() const {
    for (std::size_t i = 0; i < playerCount_; ++i) {
        if (const auto ended = players_[i]->lastEnded()) {
            return lengthOf(ended->frames);
        }
    }
    return options_.clickFrames ? lengthOf(*options_.clickFrames) : 0ns;
}

void ClickWorker::line(const Tick& tick) {
    // Heard while the click before it sounds, and not within the tolerance
    // of its end: it would start too late.
    if (tick.heardAt + lateTolerance < lastEnds_) {
        return;
    }
    if (count_ == line_.size()) {
        // Only a mix that stopped for longer than the line allows for gets
        // here; the oldest tick is the latest already.
        first_ = (first_ + 1) % line_.size();
        --count_;
        ++lineFull_;
    }
    lastEnds_ = std::max(tick.heardAt, lastEnds_) + clickLength();
    lined(count_++) = Lined{tick, lastEnds_};
}

void ClickWorker::recountEnds() {
    lastEnds_ = Clock::time_point{};
    for (std::size_t i = 0; i < playerCount_; ++i) {
        if (placed_[i].tick) {
            lastEnds_ = std::max(lastEnds_, placed_[i].ends);
        }
    }
    const Clock::duration length = clickLength();
    for (std::size_t i = 0; i < count_; ++i) {
        lastEnds_ = std::max(lined(i).tick.heardAt, lastEnds_) + length;
        lined(i).ends = lastEnds_;
    }
}

// The tolerance, and for a client whose latency the output cannot make, what
// it falls short by: the tick came that much too late for any click to be on
// time.
std::chrono::nanoseconds ClickWorker::lateBy(const Tick& tick) const {
    std::chrono::nanoseconds shortfall{0};
    if (options_.reach) {
        shortfall = std::max(shortfall, options_.reach() - (tick.heardAt - tick.firedAt));
    }
    return lateTolerance + shortfall;
}

void ClickWorker::playClicks() {
    std::size_t next = 0;
    std::array<bool, 2> used{};
    for (;;) {
        // The player for the next click: its last click has ended (or was
        // dropped or withdrawn) and it is back at the start of the sound.
        audio::Player& player = *players_[next];
        {
            std::lock_guard lock(mutex_);
            waitingFor_ = next;
        }
        player.waitUntilDone();
        if (used[next]) {
            (void)player.rewind();
            used[next] = false;
        }
        std::unique_lock lock(mutex_);
        waitingFor_.reset();
        placed_[next].tick.reset();
        lined_.wait(lock, [this] { return closed_ || count_ > 0; });
        if (closed_) {
            return;
        }
        const Lined first = lined(0);
        first_ = (first_ + 1) % line_.size();
        --count_;
        if (!timer_.stands(first.tick)) {
            recountEnds();
            continue;
        }
        // Placed by when it is to be heard: the output resolves the frame
        // as it mixes it, on the timeline as it is then.
        player.playHeardAt(first.tick.heardAt, lateBy(first.tick));
        placed_[next] = Placed{first.tick, first.ends};
        used[next] = true;
        next = (next + 1) % playerCount_;
    }
}

std::size_t ClickWorker::ticksWaiting() {
    std::lock_guard lock(mutex_);
    return count_;
}

bool ClickWorker::settled() {
    std::lock_guard lock(mutex_);
    return count_ == 0 || (waitingFor_ && players_[*waitingFor_]->isPlaying());
}

std::uint64_t ClickWorker::droppedLate() {
    std::lock_guard lock(mutex_);
    std::uint64_t dropped = lineFull_;
    for (std::size_t i = 0; i < playerCount_; ++i) {
        dropped += players_[i]->droppedLate();
    }
    return dropped;
}

void ClickWorker::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    lined_.notify_all();
}

void ClickWorker::withdrawStale() {
    std::lock_guard lock(mutex_);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count_; ++i) {
        if (timer_.stands(lined(i).tick)) {
            lined(kept++) = lined(i);
        }
    }
    count_ = kept;
    for (std::size_t i = 0; i < playerCount_; ++i) {
        // Not begun: as if never placed (begun, it plays to its end).
        if (placed_[i].tick && !timer_.stands(*placed_[i].tick) && players_[i]->withdraw()) {
            placed_[i].tick.reset();
        }
    }
    recountEnds();
}

Status startClickWorker(ClickWorker& worker) {
    if (auto started =
            platform::startDetachedThread("the click worker", [&worker] { worker.playClicks(); });
        !started) {
        return started;
    }
    return platform::startDetachedThread("the click worker's ticks",
                                         [&worker] { worker.takeTicks(); });
}

} // namespace kw::metronome
