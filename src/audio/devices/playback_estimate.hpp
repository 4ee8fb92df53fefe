// Where a stream's playback is, from a server's many answers about it: each
// answer says when the stream's first frame was heard (or would have been,
// at the rate of the sound). Most answers agree to a fraction of a
// millisecond; some come out late by milliseconds, never early, because the
// read position they carry is older than their timestamp.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>

namespace kw::audio {

class PlaybackEstimate {
public:
    using Clock = std::chrono::steady_clock;

    // How many of the latest answers make the estimate, and which of them,
    // in order from the earliest moment, is taken. docs/TIMING.md says why
    // each of these constants has its value.
    static constexpr std::size_t window = 127;
    static constexpr std::size_t rank = window / 10;

    // The timeline has stepped later (the server skipped sound) when `stepRun`
    // answers in a row come later than the estimate by more than `step`. A
    // step earlier needs nothing of its own: it is followed as soon as more
    // than `rank` answers of the window have seen it.
    static constexpr std::size_t stepRun = 24;
    static constexpr std::chrono::milliseconds step{2};

    // Folds in one answer: when the stream's first frame was heard.
    void add(Clock::time_point firstHeard);

    // The estimate, or nothing before the first answer.
    std::optional<Clock::time_point> firstHeard() const { return estimate_; }

    void clear();

    // The server ran dry: what comes next is heard later than the answers so
    // far say, by however long it played nothing. The next answer starts the
    // estimate afresh; until then the last one stands.
    void restart() { restarting_ = true; }

private:
    std::array<Clock::duration, window> answers_{};
    std::size_t next_ = 0;
    std::size_t count_ = 0;
    std::size_t lateRun_ = 0; // answers in a row later than the estimate by a step
    std::optional<Clock::time_point> estimate_;
    bool restarting_ = false;
};

} // namespace kw::audio
