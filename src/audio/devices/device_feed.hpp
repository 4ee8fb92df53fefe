// What every back-end keeps of the output it plays for, and the one way a
// back-end hands a request for sound to it: in pieces of at most one of the
// output's buffers, each told when it is heard.
#pragma once

#include "audio/devices/audio_device.hpp"
#include "audio/format.hpp"
#include "util/error.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace kw::audio {

class DeviceFeed {
public:
    // At every opening, before the device starts.
    void start(int pieceFrames, AudioDevice::Fill fill, void* context) noexcept {
        pieceFrames_ = static_cast<std::size_t>(std::max(pieceFrames, 1));
        fill_ = fill;
        context_ = context;
        lost_.store(false);
    }

    std::size_t pieceFrames() const noexcept { return pieceFrames_; }
    std::size_t pieceBytes() const noexcept { return pieceFrames_ * bytesPerFrame; }

    // One piece of at most pieceFrames() frames.
    void fillPiece(std::span<std::int16_t> out, HeardAt heardAt) const noexcept {
        fill_(context_, out, heardAt);
    }

    // A whole request, `out` holding whole frames: piece after piece, each
    // heard right after the one before it, the first at `heardAt`.
    void fillInPieces(std::span<std::int16_t> out, HeardAt heardAt) const noexcept {
        const std::size_t frames = out.size() / outputChannels;
        const HeardAt first = heardAt;
        for (std::size_t done = 0; done < frames;) {
            const std::size_t count = std::min(pieceFrames_, frames - done);
            fill_(context_, out.subspan(done * outputChannels, count * outputChannels), heardAt);
            done += count;
            if (first) {
                // From the first piece's moment, so no rounding piles up.
                heardAt = *first + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       framesToDuration(static_cast<std::int64_t>(done)));
            }
        }
    }

    // From any thread: the device has stopped for good.
    void markLost() noexcept { lost_.store(true); }
    bool lost() const noexcept { return lost_.load(); }

private:
    std::size_t pieceFrames_ = 1;
    AudioDevice::Fill fill_ = nullptr;
    void* context_ = nullptr;
    std::atomic<bool> lost_{false};
};

// A device asked for by a name that no device of its kind has: a refusal, so
// that another kind of device may have it.
inline std::unexpected<Error> noDeviceCalled(const std::string& name) {
    return fail(ErrorKind::refused, "no sound device called \"" + name + "\"");
}

} // namespace kw::audio
