// The console relay: every line typed on standard input goes to the server as
// one text record.
#pragma once

#include "platform/stream.hpp"
#include "util/error.hpp"

#include <cstddef>

namespace kw::console {

inline constexpr std::size_t relayReadSize = 4096;

// A line is held until its LF comes and then sent as one record in one send,
// as long as it stays within this many bytes. A longer one (a typed line has
// no length limit; standard input may be /dev/zero) is sent as it comes: the
// record's type line, the text in pieces, then its CR LF. The server receives
// the same bytes either way, and the relay's memory stays bounded.
inline constexpr std::size_t relayHeldLineBytes = 65536;

// Reads `input` and sends each non-empty line to `client` as one text record,
// with every CR and LF removed. Send failures are ignored: the server may be
// gone while the user still types. The end of input sends what was collected;
// on a terminal it ends that line only and the relay reads on, elsewhere it
// ends the relay, as does any read error. Where each read ends the line
// (a terminal in line mode), a read without a line end sends what it brought.
void runRelay(platform::ByteSource& input, platform::ByteSink& client);

// Starts a detached thread that relays standard input to `client` for the life
// of the process and returns at once. `client` must live until the process
// ends, and the relay must be its only writer from now on: a long line goes
// out in several sends. Fails only if the thread cannot be created.
Status startConsoleRelay(platform::ByteSink& client);

} // namespace kw::console
