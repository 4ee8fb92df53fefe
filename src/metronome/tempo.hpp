// Tempo instructions: "off" stops the clicks, a tempo in beats per minute
// starts them or changes their rate.
#pragma once

#include "metronome/metronome_timer.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace kw::metronome {

struct StopClicks {
    friend bool operator==(StopClicks, StopClicks) = default;
};
using TempoCommand = std::variant<StopClicks, std::chrono::milliseconds>;

// What a tempo payload asks for: StopClicks for exactly "off", the interval
// 60000 / tempo ms (truncated) for a tempo from 1 to 60000, nothing for
// anything else (text that is not decimal integer text, or a tempo without a
// usable interval).
std::optional<TempoCommand> readTempo(std::string_view payload);

// Carries out a tempo instruction on the timer, its grid counted from when
// the instruction came (`receivedAt`; now if not known); a payload that asks
// for nothing leaves the timer as it was.
void applyTempo(MetronomeTimer& timer, std::string_view payload,
                std::optional<Clock::time_point> receivedAt = std::nullopt);

} // namespace kw::metronome
