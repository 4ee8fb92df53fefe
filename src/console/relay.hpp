// The console relay: every line typed on standard input goes to the server as
// one text record.
#pragma once

#include "platform/stream.hpp"
#include "util/error.hpp"

#include <cstddef>
#include <span>

namespace kw::console {

// Where the relay's bytes come from.
class LineInput {
public:
    virtual ~LineInput() = default;
    // One read into `buffer`: the number of bytes read, 0 at the end of input.
    // Blocks until at least one byte, the end or an error.
    virtual Result<std::size_t> read(std::span<char> buffer) = 0;
};

// Standard input, through the platform layer. Holds no state, so it is safe to
// use from a thread that outlives every other object in the process.
class StdinInput final : public LineInput {
public:
    Result<std::size_t> read(std::span<char> buffer) override;
};

inline constexpr std::size_t relayReadSize = 4096;

// Reads `input` until its end or a read error and sends each non-empty line to
// `client` as one text record in one send. Send failures are ignored: the
// server may be gone while the user still types.
void runRelay(LineInput& input, platform::ByteSink& client);

// Starts a detached thread that relays standard input to `client` for the life
// of the process and returns at once. `client` must live until the process
// ends. Fails only if the thread cannot be created.
Status startConsoleRelay(platform::ByteSink& client);

} // namespace kw::console
