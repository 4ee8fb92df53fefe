// Brings a PCM stream at another sample rate to the output rate.
#pragma once

#include "audio/format.hpp"
#include "audio/pcm_source.hpp"
#include "util/error.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

struct _SDL_AudioStream;

namespace kw::audio {

// A PcmSource at outputRate over a source whose frames come at another rate,
// through SDL's band-limited (windowed-sinc) resampler, which needs no
// SDL_Init. The sound keeps its length and pitch; its end is neither cut nor
// padded beyond the converted length of the source.
class ResamplingSource final : public PcmSource {
public:
    // Takes the start of the sound at once, so a source that fails before any
    // sound comes out fails here.
    static Result<std::unique_ptr<ResamplingSource>> create(std::unique_ptr<PcmSource> source,
                                                            int sourceRate);

    ~ResamplingSource() override;
    ResamplingSource(const ResamplingSource&) = delete;
    ResamplingSource& operator=(const ResamplingSource&) = delete;

    Result<std::size_t> read(std::span<std::byte> out) override;
    Result<std::int64_t> rewind() override;

private:
    ResamplingSource(std::unique_ptr<PcmSource> source, int sourceRate, _SDL_AudioStream* stream);

    std::size_t pendingBytes() const { return pending_.size() - pendingPos_; }
    Status put(const std::byte* data, std::size_t bytes);
    Status drain();
    Status finish();
    Status fill();

    std::unique_ptr<PcmSource> source_;
    int sourceRate_;
    _SDL_AudioStream* stream_;
    std::vector<std::byte> input_;   // one read from the source
    std::vector<std::byte> pending_; // converted, not handed out yet
    std::size_t pendingPos_ = 0;
    std::int64_t framesIn_ = 0;  // frames put into the resampler
    std::int64_t framesOut_ = 0; // frames taken out of it
    bool ended_ = false;
    std::optional<Error> error_; // sticks until rewind
};

} // namespace kw::audio
