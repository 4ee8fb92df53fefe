#include "metronome/click_worker.hpp"

#include "audio/format.hpp"
#include "platform/thread.hpp"

#include <algorithm>

namespace kw::metronome {

ClickWorker::ClickWorker(TickMailbox& mailbox, MetronomeTimer& timer, audio::Player& player,
                         Clock::duration latency, std::optional<std::int64_t> clickFrames)
    : mailbox_(mailbox), timer_(timer), player_(player), latency_(latency),
      clickFrames_(clickFrames) {
    timer_.onChange([this] { withdrawStale(); });
}

ClickWorker::~ClickWorker() {
    timer_.onChange({});
}

void ClickWorker::takeTicks() {
    while (auto tick = mailbox_.take()) {
        {
            std::lock_guard lock(mutex_);
            line(*tick);
        }
        lined_.notify_one();
    }
}

void ClickWorker::line(const Tick& tick) {
    const Clock::time_point heard = tick.due + latency_;
    // Heard during the click before the last in line, which the last one
    // already waits for.
    if (waitingCount_ > 0 && heard < beforeLastEnds_) {
        return;
    }
    if (waitingCount_ == lineLength) {
        return;
    }
    beforeLastEnds_ = lastEnds_;
    lastEnds_ = endsAfter(heard, lastEnds_);
    waiting_[waitingCount_++] = Lined{tick, lastEnds_};
}

Clock::time_point ClickWorker::endsAfter(Clock::time_point heard,
                                         Clock::time_point previous) const {
    // The click's length as it last played, else as it was measured; not
    // known, it lasts until the next tick at least.
    const auto ended = player_.lastEnded();
    const std::optional<std::int64_t> frames = ended ? ended->frames : clickFrames_;
    if (!frames || previous == Clock::time_point::max()) {
        return Clock::time_point::max();
    }
    return std::max(heard, previous) +
           std::chrono::duration_cast<Clock::duration>(audio::framesToDuration(*frames));
}

void ClickWorker::recountEnds() {
    beforeLastEnds_ = Clock::time_point{};
    lastEnds_ = placed_ ? placedEnds_ : Clock::time_point{};
    for (std::size_t i = 0; i < waitingCount_; ++i) {
        beforeLastEnds_ = lastEnds_;
        lastEnds_ = endsAfter(waiting_[i].tick.due + latency_, lastEnds_);
        waiting_[i].ends = lastEnds_;
    }
}

void ClickWorker::playClicks() {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            lined_.wait(lock, [this] { return closed_ || waitingCount_ > 0; });
            if (closed_) {
                return;
            }
            const Lined first = waiting_[0];
            const Tick tick = first.tick;
            std::move(waiting_.begin() + 1, waiting_.begin() + waitingCount_, waiting_.begin());
            --waitingCount_;
            if (!timer_.stands(tick)) {
                recountEnds();
                continue;
            }
            // Placed by when it is to be heard: the output resolves the frame
            // as it mixes it, on the timeline as it is then.
            player_.playHeardAt(tick.due + latency_);
            placed_ = tick;
            placedEnds_ = first.ends;
        }
        player_.waitUntilDone();
        {
            std::lock_guard lock(mutex_);
            placed_.reset();
        }
        (void)player_.rewind();
    }
}

std::size_t ClickWorker::ticksWaiting() {
    std::lock_guard lock(mutex_);
    return waitingCount_;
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
    const auto end =
        std::remove_if(waiting_.begin(), waiting_.begin() + waitingCount_,
                       [this](const Lined& lined) { return !timer_.stands(lined.tick); });
    waitingCount_ = static_cast<std::size_t>(end - waiting_.begin());
    if (placed_ && !timer_.stands(*placed_) && player_.withdraw()) {
        // Not begun: as if never placed (begun, it plays to its end).
        placed_.reset();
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
