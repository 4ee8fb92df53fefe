// Decodes an MP3 file held in memory into interleaved stereo s16le at the
// file's own rate.
#pragma once

#include "audio/format.hpp"
#include "audio/pcm_source.hpp"
#include "util/error.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace kw::audio {

// MPEG-1 or MPEG-2 Layer III in, interleaved stereo s16le out, at the rate
// the file declares (fileRate()); a ResamplingSource brings another rate to
// the output's. libmpg123 decodes (gapless, so the encoder delay does not
// postpone the attack).
class Mp3Decoder final : public PcmSource {
public:
    // Checks the file, scans it whole and decodes its first frame. The bytes
    // must outlive the decoder; they are read in place, never copied.
    static Result<std::unique_ptr<Mp3Decoder>> create(std::span<const std::byte> fileBytes);

    ~Mp3Decoder() override;
    Mp3Decoder(const Mp3Decoder&) = delete;
    Mp3Decoder& operator=(const Mp3Decoder&) = delete;

    // Hands out at most one decoded frame's sound per call (up to 1152
    // pairs), less where `out` has less room.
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

} // namespace kw::audio
