// A PcmSource made in memory, with faults to order: a read error from a
// given position on, a rewind error, short reads like a decoder's.
#pragma once

#include "audio/format.hpp"
#include "audio/pcm_source.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace kw::testing {

class FakePcmSource : public audio::PcmSource {
public:
    // A sound of `frames` frames; frame i holds (sampleFor(i), -sampleFor(i)).
    explicit FakePcmSource(std::size_t frames) : samples_(frames * audio::outputChannels) {
        for (std::size_t i = 0; i < frames; ++i) {
            samples_[i * 2] = sampleFor(i);
            samples_[i * 2 + 1] = static_cast<std::int16_t>(-sampleFor(i));
        }
    }
    // A sound of the given interleaved samples.
    explicit FakePcmSource(std::vector<std::int16_t> samples) : samples_(std::move(samples)) {}

    static std::int16_t sampleFor(std::size_t frame) {
        return static_cast<std::int16_t>(frame % 20000 + 1);
    }

    std::size_t frames() const { return samples_.size() / audio::outputChannels; }

    // Reads that start at or past `frame` fail.
    void failReadsFrom(std::size_t frame) { failFrom_ = frame * audio::bytesPerFrame; }
    void failRewinds() { failRewind_ = true; }
    // At most this many frames per read, like a decoder's frames.
    void limitReadsTo(std::size_t frames) { maxRead_ = frames * audio::bytesPerFrame; }

    int rewinds() const { return rewinds_.load(); }
    std::size_t positionFrames() const { return position_.load() / audio::bytesPerFrame; }

    Result<std::size_t> read(std::span<std::byte> out) override {
        const std::size_t position = position_.load();
        if (failFrom_ && position >= *failFrom_) {
            return fail("the click cannot be decoded");
        }
        const std::size_t total = samples_.size() * sizeof(std::int16_t);
        std::size_t count = std::min({out.size(), total - position, maxRead_});
        count -= count % audio::bytesPerFrame;
        std::memcpy(out.data(), reinterpret_cast<const std::byte*>(samples_.data()) + position,
                    count);
        position_.store(position + count);
        return count;
    }

    Result<std::int64_t> rewind() override {
        ++rewinds_;
        if (failRewind_) {
            return fail("the click cannot be rewound");
        }
        position_.store(0);
        return 0;
    }

private:
    std::vector<std::int16_t> samples_;
    std::atomic<std::size_t> position_{0};
    std::optional<std::size_t> failFrom_;
    bool failRewind_ = false;
    std::size_t maxRead_ = static_cast<std::size_t>(-1);
    std::atomic<int> rewinds_{0};
};

} // namespace kw::testing
