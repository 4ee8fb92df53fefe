// Cuts the bytes received on the server connection into lines at CR LF.
#pragma once

#include "link/protocol.hpp"
#include "platform/stream.hpp"
#include "util/error.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>

namespace kw::link {

// Lines are handed out only once their CR LF has arrived: bytes after the last
// CR LF of a receive wait for the next receive, so a line split by TCP comes
// out whole. A line never holds the pair CR LF; a lone CR or LF is kept.
class LineBuffer {
public:
    // Bytes waiting for their CR LF beyond this are an error, so a peer cannot
    // make the client grow without limit. A CR at the very end does not count:
    // it may be the first half of the line end, and whether a line fits must
    // not depend on where TCP cut the stream. A longer line is refused even
    // when its CR LF has come.
    static constexpr std::size_t maxPendingBytes = 65536;

    // Returns the next complete line. Receives (at most receiveBufferSize bytes)
    // only when no complete line is queued. A receive error comes back
    // unchanged; lines completed before it are all handed out first, and bytes
    // still waiting for their CR LF when the stream ends are dropped.
    Result<std::string> readLine(platform::ByteSource& conn);

    // When the line readLine handed out last had come whole: when the
    // receive that brought its CR LF arrived, where the source can tell.
    std::optional<std::chrono::steady_clock::time_point> arrivedAt() const { return arrivedAt_; }

private:
    struct Line {
        std::string text;
        std::optional<std::chrono::steady_clock::time_point> arrivedAt;
    };

    std::unexpected<Error> refuseLongLine();

    std::deque<Line> queue;
    std::optional<std::chrono::steady_clock::time_point> arrivedAt_;
    std::array<char, receiveBufferSize> buffer{};
    std::string pending;          // bytes after the last CR LF seen
    std::size_t pendingScanned{}; // bytes of `pending` already searched for CR LF
};

LineBuffer createLineBuffer();

} // namespace kw::link
