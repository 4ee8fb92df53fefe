// The latency: how long after the server's beat every client of a band hears
// its click. One value for the whole band; the timer places each click by it,
// the output says when it cannot make it, and --help prints these.
#pragma once

#include <chrono>

namespace kw {

// Long enough for the default set-ups of PipeWire, PulseAudio, WASAPI's
// shared mode and ALSA's dmix to mix a click in time (docs/TIMING.md has the
// measurements).
inline constexpr std::chrono::milliseconds defaultLatency{200};
// The most --latency takes: a band hears its clicks this long after the
// server's beat at the most.
inline constexpr std::chrono::milliseconds maxLatency{5000};

} // namespace kw
