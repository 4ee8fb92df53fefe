/*
 * Builds the source a click is played from and measures a source by reading it through to the end.
 */
#include "audio/decode/decoded_click.hpp"

#include "audio/decode/mp3_decoder.hpp"
#include "audio/decode/resampling_source.hpp"

#include <array>
#include <utility>

namespace kw::audio {

Result<std::unique_ptr<PcmSource>> decodeClick(std::span<const std::byte> fileBytes) {
    auto decoder = Mp3Decoder::create(fileBytes);
    if (!decoder) {
        return std::unexpected(decoder.error());
    }
    const int fileRate = (*decoder)->fileRate();
    if (fileRate == outputRate) {
        return std::unique_ptr<PcmSource>(std::move(*decoder));
    }
    // The resampler takes the decoder over, which is why the rate was read into a local before the
    // move.
    auto resampled = ResamplingSource::create(std::move(*decoder), fileRate);
    if (!resampled) {
        return std::unexpected(resampled.error());
    }
    return std::unique_ptr<PcmSource>(std::move(*resampled));
}

std::optional<std::int64_t> countFrames(PcmSource& source) {
    std::array<std::byte, 4608 * 4> scratch{};
    std::int64_t frames = 0;
    for (;;) {
        // A read of 4608 bytes of s16 stereo adds 1152 frames; a read of 0 is the end.
        auto got = source.read(scratch);
        if (!got) {
            (void)source.rewind();
            // The count is lost either way, so the result of this rewind does not matter.
            return std::nullopt;
        }
        if (*got == 0) {
            break;
        }
        frames += static_cast<std::int64_t>(*got / bytesPerFrame);
    }
    if (!source.rewind()) {
        return std::nullopt;
    }
    return frames;
}

} // namespace kw::audio
