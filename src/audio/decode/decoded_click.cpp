#include "audio/decode/decoded_click.hpp"

#include "audio/decode/mp3_decoder.hpp"
#include "audio/decode/resampling_source.hpp"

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
    auto resampled = ResamplingSource::create(std::move(*decoder), fileRate);
    if (!resampled) {
        return std::unexpected(resampled.error());
    }
    return std::unique_ptr<PcmSource>(std::move(*resampled));
}

} // namespace kw::audio
