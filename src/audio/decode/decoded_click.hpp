// The decoded click as the output takes it.
#pragma once

#include "audio/format.hpp"
#include "audio/pcm_source.hpp"
#include "util/error.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <span>

namespace kw::audio {

// The MP3 decoder over the click file's bytes, behind a resampler when the
// file's rate is not the output's. The bytes must outlive the result; they
// are read in place, never copied.
Result<std::unique_ptr<PcmSource>> decodeClick(std::span<const std::byte> fileBytes);

// How many frames `source` holds, read once from its start to its end and
// rewound; nothing when a read or the rewind fails (damage is the player's to
// meet and report, when it plays).
std::optional<std::int64_t> countFrames(PcmSource& source);

} // namespace kw::audio
