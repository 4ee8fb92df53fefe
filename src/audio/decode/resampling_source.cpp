#include "audio/decode/resampling_source.hpp"

#include <SDL.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <utility>

namespace kw::audio {

namespace {

// One MPEG-1 frame, the most an Mp3Decoder read hands out: each read then
// passes on one decoded frame whole, and the resampler, whose rounding
// depends on how its input is cut, is given the sound frame by frame.
constexpr std::size_t inputBytes = std::size_t{1152} * bytesPerFrame;

std::unexpected<Error> resamplingFailed() {
    return fail(std::string("resampling the click failed: ") + SDL_GetError());
}

} // namespace

Result<std::unique_ptr<ResamplingSource>>
ResamplingSource::create(std::unique_ptr<PcmSource> source, int sourceRate) {
    // The source's bytes are little-endian whatever the host, so the
    // resampler is told so on both sides.
    SDL_AudioStream* stream = SDL_NewAudioStream(AUDIO_S16LSB, outputChannels, sourceRate,
                                                 AUDIO_S16LSB, outputChannels, outputRate);
    if (stream == nullptr) {
        return fail(std::string("cannot resample the click: ") + SDL_GetError());
    }
    std::unique_ptr<ResamplingSource> resampled;
    try {
        resampled.reset(new ResamplingSource(std::move(source), sourceRate, stream));
    } catch (const std::bad_alloc&) {
        SDL_FreeAudioStream(stream);
        return fail("cannot resample the click: out of memory");
    }
    if (auto filled = resampled->fill(); !filled) {
        return std::unexpected(filled.error());
    }
    return resampled;
}

ResamplingSource::ResamplingSource(std::unique_ptr<PcmSource> source, int sourceRate,
                                   SDL_AudioStream* stream)
    : source_(std::move(source)), sourceRate_(sourceRate), stream_(stream), input_(inputBytes) {}

ResamplingSource::~ResamplingSource() {
    SDL_FreeAudioStream(stream_);
}

Status ResamplingSource::drain() {
    const int available = SDL_AudioStreamAvailable(stream_);
    if (available <= 0) {
        return {};
    }
    std::vector<std::byte> converted(static_cast<std::size_t>(available));
    const int got = SDL_AudioStreamGet(stream_, converted.data(), available);
    if (got < 0) {
        return resamplingFailed();
    }
    pending_.insert(pending_.end(), converted.begin(), converted.begin() + got);
    framesOut_ += got / static_cast<int>(bytesPerFrame);
    return {};
}

Status ResamplingSource::put(const std::byte* data, std::size_t bytes) {
    if (SDL_AudioStreamPut(stream_, data, static_cast<int>(bytes)) != 0) {
        return resamplingFailed();
    }
    framesIn_ += static_cast<std::int64_t>(bytes / bytesPerFrame);
    return drain();
}

// The resampler holds back the last few hundred pairs (its filter's
// look-ahead plus a partly filled packet), and SDL_AudioStreamFlush in SDL
// 2.26 does not reliably push them out. So the tail is pushed out with
// silence and the output cut to the converted length of the input.
Status ResamplingSource::finish() {
    ended_ = true;
    const std::int64_t wanted = (framesIn_ * outputRate + sourceRate_ / 2) / sourceRate_;
    const std::vector<std::byte> silence(std::size_t{4096} * bytesPerFrame);
    for (int round = 0; round < 8 && framesOut_ < wanted; ++round) {
        if (auto drained = put(silence.data(), silence.size()); !drained) {
            return drained;
        }
    }
    const auto excess = static_cast<std::size_t>(std::max<std::int64_t>(0, framesOut_ - wanted));
    pending_.resize(pending_.size() - std::min(pendingBytes(), excess * bytesPerFrame));
    return {};
}

// Reads the source until there is output to hand out or the sound has ended.
Status ResamplingSource::fill() {
    while (pendingBytes() == 0 && !ended_) {
        auto got = source_->read(input_);
        if (!got) {
            return std::unexpected(got.error());
        }
        if (*got == 0) {
            return finish();
        }
        if (auto converted = put(input_.data(), *got); !converted) {
            return converted;
        }
    }
    return {};
}

Result<std::size_t> ResamplingSource::read(std::span<std::byte> out) {
    std::size_t written = 0;
    const std::size_t room = out.size() - out.size() % bytesPerFrame;
    while (written < room) {
        if (pendingBytes() == 0) {
            if (error_) {
                break;
            }
            if (auto filled = fill(); !filled) {
                error_ = filled.error();
                break;
            }
            if (pendingBytes() == 0) {
                break; // the end
            }
        }
        const std::size_t n = std::min(room - written, pendingBytes());
        std::memcpy(out.data() + written, pending_.data() + pendingPos_, n);
        written += n;
        pendingPos_ += n;
        if (pendingPos_ == pending_.size()) {
            pending_.clear();
            pendingPos_ = 0;
        }
    }
    // The sound converted before an error is handed out first; the error
    // comes with the next call, and with every one after it until rewind.
    if (written == 0 && error_) {
        return std::unexpected(*error_);
    }
    return written;
}

Result<std::int64_t> ResamplingSource::rewind() {
    pending_.clear();
    pendingPos_ = 0;
    ended_ = false;
    error_.reset();
    framesIn_ = 0;
    framesOut_ = 0;
    SDL_AudioStreamClear(stream_);
    if (auto rewound = source_->rewind(); !rewound) {
        error_ = rewound.error();
        return std::unexpected(*error_);
    }
    if (auto filled = fill(); !filled) {
        error_ = filled.error();
        return std::unexpected(*error_);
    }
    return 0;
}

} // namespace kw::audio
