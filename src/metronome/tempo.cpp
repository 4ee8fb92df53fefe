/*
 * Reads a tempo payload into a command first, and touches the timer only when that reading
 * succeeded.
 */
#include "metronome/tempo.hpp"

#include "link/protocol.hpp"
#include "util/decimal.hpp"

namespace kw::metronome {

std::optional<TempoCommand> readTempo(std::string_view payload) {
    if (payload == link::tempoOff) {
        return StopClicks{};
    }
    auto tempo = parseInteger(payload);
    if (!tempo || *tempo < link::minTempo || *tempo > link::maxTempo) {
        return std::nullopt;
    }
    // The range check comes first because it keeps zero out of the divisor. Integer division drops
    // the fraction: 120 gives 500 ms, 7 gives 8571 ms.
    return std::chrono::milliseconds(60000 / *tempo);
}

void applyTempo(MetronomeTimer& timer, std::string_view payload,
                std::optional<Clock::time_point> receivedAt) {
    auto command = readTempo(payload);
    if (!command) {
        return;
    }
    if (std::holds_alternative<StopClicks>(*command)) {
        timer.stop();
    } else {
        timer.reset(std::get<std::chrono::milliseconds>(*command), receivedAt);
    }
}

} // namespace kw::metronome
