// Plain sockets on the loopback address, standing in for the far side of the
// program's sockets in the socket contract tests. One small file per platform
// implements them; the tests themselves are the same everywhere.
#pragma once

#include "platform/net.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace kw::test::raw {

using Socket = platform::NativeSocket;
inline constexpr Socket none = platform::invalidSocket;

enum class Kind { stream, datagram };

// A socket bound to 127.0.0.1:port (0: any port), asking for address reuse
// when `reuse` is set; `none` when the bind is refused.
Socket bound(Kind kind, std::uint16_t port, bool reuse = false);
std::uint16_t portOf(Socket socket);
bool listen(Socket socket);
Socket accept(Socket listener);
// Sends `bytes` as one datagram to 127.0.0.1:port; false if it did not go.
bool sendDatagram(Socket from, std::uint16_t port, std::string_view bytes);
// Sends on a connected socket; the count sent, or -1.
long send(Socket socket, std::string_view bytes);
// One receive on a connected socket: what arrived, empty at its end.
std::string receive(Socket socket);
void shutdownSend(Socket socket);
void close(Socket socket);

} // namespace kw::test::raw
