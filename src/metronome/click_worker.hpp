// The click worker: takes each tick of the metronome timer and plays the
// whole click, heard at the moment the tick carries.
#pragma once

#include "audio/output/player.hpp"
#include "metronome/metronome_timer.hpp"
#include "util/error.hpp"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace kw::metronome {

// How late a click may start after its moment and still be played: later
// than this it is dropped, for a band hears a click far from its beat as a
// wrong beat, and a missing one only as a gap (docs/TIMING.md).
inline constexpr std::chrono::milliseconds lateTolerance{5};

// Plays a click for every tick, each whole and heard at the tick's moment,
// or not at all: clicks never overlap, never start mid-way and are never cut
// short, and a click that would start more than lateTolerance after its
// moment is dropped. So a tick heard while the click before it still sounds
// is dropped, unless that click ends within the tolerance of it; then it
// starts right after (at the fastest tempos the clicks run back to back).
//
// Ticks are taken from the mailbox as they come, on one thread, and wait in
// line for a player on another. With two players over the same click, each
// click is placed on one while the other still plays the click before, so a
// click is placed well before the mixer reaches its moment however fast the
// tempo; the players take turns in the mix. The worker waits for a player's
// click to end, rewinds it (a failed rewind is ignored) and places the next.
//
// A tick that no longer stands (its schedule was reset or stopped before it
// was due) makes no click: it leaves the line, and a click placed for it and
// not yet begun is taken back.
class ClickWorker {
public:
    struct Options {
        // The click's length, which tells whether a tick is heard during the
        // click before it; until a click has played, unknown means none.
        std::optional<std::int64_t> clickFrames;
        // How long the output takes from mixing a buffer to hearing its last
        // frame, where it knows (zero where not). A client whose latency is
        // shorter than that hears every click late by the shortfall: such a
        // click may be that much later still before it is dropped.
        std::function<std::chrono::nanoseconds()> reach;
    };

    // Everything given must outlive the worker. `second` may be null: one
    // player then plays every click, and places the next only once the
    // click before has been mixed.
    ClickWorker(TickMailbox& mailbox, MetronomeTimer& timer, audio::Player& first,
                audio::Player* second, Options options);
    ~ClickWorker();
    ClickWorker(const ClickWorker&) = delete;
    ClickWorker& operator=(const ClickWorker&) = delete;

    // Takes ticks from the mailbox until it is closed, each as accept() does.
    void takeTicks();
    // Lines up a tick for its click, or drops it when its click would start
    // too late.
    void accept(const Tick& tick);
    // Plays the ticks' clicks until close().
    void playClicks();
    // Ends playClicks; with the mailbox closed, takeTicks ends too. A worker
    // waiting for the end of a click is woken by closing the player.
    void close();
    // Ticks taken that wait for a player.
    std::size_t ticksWaiting();
    // Whether the worker has placed every click it can place now: no tick
    // waits, or it waits for a player that is still playing. For a test that
    // mixes by hand, and so knows that no player ends meanwhile.
    bool settled();
    // Clicks not heard because they would have started too late, or because
    // the line was full.
    std::uint64_t droppedLate();

private:
    struct Lined {
        Tick tick;
        Clock::time_point ends; // when its click ends, if it starts on time
    };

    // After every reset and stop of the timer, on the thread that made it.
    void withdrawStale();
    // With mutex_ held: in line, or dropped when it would start too late.
    void line(const Tick& tick);
    // With mutex_ held: the click's length as last heard whole, else as told.
    Clock::duration clickLength() const;
    // With mutex_ held: the ends of the clicks placed and in line, after
    // ticks left.
    void recountEnds();
    std::chrono::nanoseconds lateBy(const Tick& tick) const;
    Lined& lined(std::size_t index) { return line_[(first_ + index) % line_.size()]; }

    TickMailbox& mailbox_;
    MetronomeTimer& timer_;
    std::array<audio::Player*, 2> players_;
    std::size_t playerCount_;
    const Options options_;

    std::mutex mutex_;
    std::condition_variable lined_;
    bool closed_ = false;
    // Ticks in line, oldest first: a ring, made once, long enough for every
    // tick that can be on its way at the longest latency and the fastest
    // tempo (see the constructor).
    std::vector<Lined> line_;
    std::size_t first_ = 0;
    std::size_t count_ = 0;
    std::uint64_t lineFull_ = 0;
    // When the click of the last tick in line (or placed) will have ended.
    Clock::time_point lastEnds_{};
    // The tick placed on each player, while it is, and when its click ends.
    struct Placed {
        std::optional<Tick> tick;
        Clock::time_point ends{};
    };
    std::array<Placed, 2> placed_{};
    // The player the worker waits for to end its click, while it does.
    std::optional<std::size_t> waitingFor_;
};

// Runs `worker` on threads of its own for the life of the process.
Status startClickWorker(ClickWorker& worker);

} // namespace kw::metronome
