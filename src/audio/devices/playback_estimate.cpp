/*
 * Keeps the latest answers in a ring and estimates from a low rank among them, so a few late ones
 * barely move it.
 */
#include "audio/devices/playback_estimate.hpp"

#include <algorithm>

namespace kw::audio {

void PlaybackEstimate::add(Clock::time_point firstHeard) {
    if (restarting_) {
        clear();
    }
    answers_[next_] = firstHeard.time_since_epoch();
    next_ = (next_ + 1) % window;
    count_ = std::min(count_ + 1, window);
    // Compared with the estimate from before this answer; one answer that is not late ends the
    // run.
    lateRun_ = estimate_ && firstHeard > *estimate_ + step ? lateRun_ + 1 : 0;
    if (lateRun_ >= stepRun) {
        // The run of late answers, moved to the front, is all that is kept.
        std::array<Clock::duration, window> latest{};
        for (std::size_t i = 0; i < stepRun; ++i) {
            // Adding window first keeps the unsigned index from wrapping: with next_ at 5, copying
            // starts at 108.
            latest[i] = answers_[(next_ + window - stepRun + i) % window];
        }
        answers_ = latest;
        count_ = stepRun;
        next_ = stepRun;
        lateRun_ = 0;
    }
    // Sorting a copy leaves the ring in order of arrival.
    std::array<Clock::duration, window> sorted = answers_;
    const auto end = sorted.begin() + static_cast<std::ptrdiff_t>(count_);
    // Index 0 for up to ten answers, 2 for 24, 12 for a full window.
    const auto taken = sorted.begin() + static_cast<std::ptrdiff_t>(count_ * rank / window);
    std::nth_element(sorted.begin(), taken, end);
    estimate_ = Clock::time_point(*taken);
}

void PlaybackEstimate::clear() {
    next_ = 0;
    count_ = 0;
    lateRun_ = 0;
    estimate_.reset();
    restarting_ = false;
}

} // namespace kw::audio
