// Decodes an MP3 file held in memory into the click output format.
#pragma once

#include "click/pcm_source.hpp"
#include "util/error.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace kw::click {

// MPEG-1 or MPEG-2 Layer III in, 44100 Hz interleaved stereo s16le out.
// libmpg123 decodes (gapless, so the encoder delay does not postpone the
// attack); files at another rate go through SDL's band-limited resampler.
class Mp3Decoder final : public PcmSource {
public:
    // Checks the file, scans it whole and decodes its first frame. The bytes
    // must outlive the decoder; they are read in place, never copied.
    static Result<std::unique_ptr<Mp3Decoder>> create(std::span<const std::byte> fileBytes);

    ~Mp3Decoder() override;
    Mp3Decoder(const Mp3Decoder&) = delete;
    Mp3Decoder& operator=(const Mp3Decoder&) = delete;

    Result<std::size_t> read(std::span<std::byte> out) override;
    Result<std::int64_t> rewind() override;

    // What the file declares, before conversion to the output format.
    int fileRate() const;
    int fileChannels() const;

private:
    struct State;
    explicit Mp3Decoder(std::unique_ptr<State> state);

    std::unique_ptr<State> state_;
};

} // namespace kw::click
