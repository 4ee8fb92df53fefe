// The decoded click as the output takes it.
#pragma once

#include "audio/format.hpp"
#include "audio/pcm_source.hpp"
#include "util/error.hpp"

#include <cstddef>
#include <memory>
#include <span>

namespace kw::audio {

// The MP3 decoder over the click file's bytes, behind a resampler when the
// file's rate is not the output's. The bytes must outlive the result; they
// are read in place, never copied.
Result<std::unique_ptr<PcmSource>> decodeClick(std::span<const std::byte> fileBytes);

} // namespace kw::audio
