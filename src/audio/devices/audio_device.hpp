// A sound device as the audio output sees it: something that, once open,
// pulls buffers on a thread of its own until it is closed or goes away.
#pragma once

#include "util/error.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

namespace kw::audio {

// The moment, on the steady clock, at which a buffer's first frame is heard,
// as far as the device can tell from its own playback position; empty when it
// cannot (then the moment of the request is all there is to go by). A moment,
// not a distance from "now": it is worked out where the device's report is
// fresh, and stays true however late it is read.
using HeardAt = std::optional<std::chrono::steady_clock::time_point>;

// The moment by which an opening has its answer, whatever the sound system
// does.
using Deadline = std::chrono::steady_clock::time_point;

// How long an opening, a listing or a close waits for a sound system's
// answer: one that hangs (a sound server stopped, a driver stuck) is a
// device that is not there, and the output runs silently meanwhile and
// tries again.
inline constexpr std::chrono::milliseconds answerLimit{2000};

class AudioDevice {
public:
    using Fill = void (*)(void* context, std::span<std::int16_t> out, HeardAt heardAt);
    virtual ~AudioDevice() = default;
    // Opens the device and starts it; from then on `fill` is called for every
    // buffer (about `bufferFrames` frames) until close(). Between buffers
    // that report `heardAt`, the sound runs without gaps at the output rate,
    // so the reported moments fall on one line. Returns by `deadline`: a
    // sound system that has not answered by then fails the opening with
    // ErrorKind::timedOut, and what still waits for it ends in the
    // background. ErrorKind::refused: nothing of the device's kind runs, or
    // it has no device of that name.
    virtual Status open(int bufferFrames, Fill fill, void* context, Deadline deadline) = 0;
    // True once an opened device has stopped for good (disconnected).
    virtual bool lost() = 0;
    // Stops the device; no `fill` call runs after it returns. Waits for the
    // sound system at most answerLimit: a close that hangs is left to the
    // thread that owns the device.
    virtual void close() = 0;
};

} // namespace kw::audio
