// The click worker: takes each tick of the metronome timer and plays the
// whole click, placed on the output frame that is heard a fixed latency after
// the tick is due.
#pragma once

#include "audio/output/player.hpp"
#include "metronome/metronome_timer.hpp"
#include "util/error.hpp"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

namespace kw::metronome {

// Plays a click for every tick, each whole and heard `latency` after its tick
// is due, or right after the click before it when that one still sounds then.
// Clicks never overlap and are never cut short.
//
// Ticks are taken from the mailbox as they come, on one thread, and wait in
// line for the player on another, which places one click at a time, waits
// for the output to take its last frame and rewinds (a failed rewind is
// ignored). Whether a tick comes during a click is judged by when each is
// heard: a tick heard while a click sounds waits for its end, and any further
// tick heard during that same click is dropped. So ticks may come well
// before they are heard (a timer with a lead), and their clicks are still
// placed as they would sound.
//
// A tick that no longer stands (its schedule was reset or stopped before it
// was due) makes no click: it leaves the line, and a click placed for it and
// not yet begun is taken back.
class ClickWorker {
public:
    // Everything given must outlive the worker. `clickFrames`, the click's
    // length, tells whether a tick is heard during a click before any has
    // ended; without it, every tick is taken to be, until one has.
    ClickWorker(TickMailbox& mailbox, MetronomeTimer& timer, audio::Player& player,
                Clock::duration latency, std::optional<std::int64_t> clickFrames = std::nullopt);
    ~ClickWorker();
    ClickWorker(const ClickWorker&) = delete;
    ClickWorker& operator=(const ClickWorker&) = delete;

    // Takes ticks from the mailbox until it is closed.
    void takeTicks();
    // Plays the ticks' clicks until close().
    void playClicks();
    // Ends playClicks; with the mailbox closed, takeTicks ends too. A worker
    // waiting for the end of a click is woken by closing the player.
    void close();
    // Ticks taken that wait for the player.
    std::size_t ticksWaiting();

private:
    // After every reset and stop of the timer, on the thread that made it.
    void withdrawStale();
    // With mutex_ held: in line, or dropped when it is heard during a click
    // that another tick already waits for.
    void line(const Tick& tick);
    // With mutex_ held: when a click heard from `heard` on ends, after one
    // that ends at `previous`.
    Clock::time_point endsAfter(Clock::time_point heard, Clock::time_point previous) const;
    // With mutex_ held: the ends of the last two clicks, after ticks left.
    void recountEnds();

    TickMailbox& mailbox_;
    MetronomeTimer& timer_;
    audio::Player& player_;
    const Clock::duration latency_;
    const std::optional<std::int64_t> clickFrames_;

    std::mutex mutex_;
    std::condition_variable lined_;
    bool closed_ = false;
    // Ticks in line, oldest first, each with when its click will end.
    struct Lined {
        Tick tick;
        Clock::time_point ends;
    };
    static constexpr std::size_t lineLength = 8;
    std::array<Lined, lineLength> waiting_{};
    std::size_t waitingCount_ = 0;
    // When the click of the last tick in line (or placed) will have ended,
    // and of the one before it, on the heard timeline.
    Clock::time_point lastEnds_{};
    Clock::time_point beforeLastEnds_{};
    // The tick whose click is placed, while it is, and when that ends.
    std::optional<Tick> placed_;
    Clock::time_point placedEnds_{};
};

// Runs `worker` on threads of its own for the life of the process.
Status startClickWorker(ClickWorker& worker);

} // namespace kw::metronome
