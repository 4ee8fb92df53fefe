// The two sides of a byte connection, as the rest of the program sees them.
#pragma once

#include "util/error.hpp"

#include <cstddef>
#include <span>
#include <string_view>

namespace kw::platform {

// Something to receive bytes from. The end of the stream is an error whose
// message is "EOF".
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Blocks until at least one byte has arrived or the receive fails.
    virtual Result<std::size_t> receive(std::span<char> buffer) = 0;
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
