// The click worker: takes each tick of the metronome timer and plays the
// whole click, placed on the output frame that matches the tick's time.
#pragma once

#include "audio/output/mixer.hpp"
#include "audio/output/player.hpp"
#include "metronome/metronome_timer.hpp"
#include "util/error.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

namespace kw::metronome {

// How long after its tick a click is mixed. A tick's click must be handed to
// the player before the output mixes the buffer holding its frame, which can
// be up to one buffer before that frame's time; the rest covers waking the
// worker and callbacks that come early.
Clock::duration clickLatency(const audio::Mixer& mixer);

// The output frame at which the click of `tick` starts, or nothing while the
// output has not mixed anything yet.
std::optional<std::int64_t> clickStartFrame(audio::Mixer& mixer, Tick tick);

// Until the mailbox is closed: take a tick, play the click from its frame,
// wait for its end, rewind (a failed rewind is ignored). Clicks never overlap:
// a tick that comes during a click waits in the mailbox, and its click starts
// as soon as the output has taken the previous one. A worker waiting for the
// end of a click is woken by closing the player.
void runClickWorker(TickMailbox& mailbox, audio::Player& player, audio::Mixer& mixer);

// Runs the worker on a thread of its own for the life of the process; the
// objects it is given must live as long.
Status startClickWorker(TickMailbox& mailbox, audio::Player& player, audio::Mixer& mixer);

} // namespace kw::metronome
