// The two sides of a byte connection, as the rest of the program sees them.
#pragma once

#include "util/error.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace kw::platform {

// Something to receive bytes from: a connection, standard input. The end of
// the stream is an error of kind endOfStream whose message is "EOF".
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Blocks until at least one byte has arrived or the receive fails.
    virtual Result<std::size_t> receive(std::span<char> buffer) = 0;
    // When the bytes of the last successful receive arrived, on the steady
    // clock, where the source can tell: a receive that comes late (the
    // reader was busy) still names the moment they came.
    virtual std::optional<std::chrono::steady_clock::time_point> arrivedAt() const {
        return std::nullopt;
    }
    // Whether the source is a terminal. There the end of input is the user's
    // end-of-file key, which ends one read only: the next read waits for more
    // typing. Everywhere else the end of the stream is final.
    virtual bool isTerminal() const { return false; }
    // Whether each read ends the line under way: a terminal in line mode
    // hands out at most one line a read, so a read that stops before a line
    // end was stopped by the end-of-file key (Ctrl+D) and ends the line.
    virtual bool readEndsLine() const { return false; }
};

// Something to send whole messages to. One call sends all of `bytes` before any
// other call's bytes go out.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual Status send(std::string_view bytes) = 0;
};

inline constexpr std::string_view endOfStreamText = "EOF";

} // namespace kw::platform
