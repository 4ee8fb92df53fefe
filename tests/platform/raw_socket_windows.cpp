/*
 * Does the same loopback work through Winsock, turning handles into the shared Socket type on the
 * way out and back into SOCKET on the way in. Nothing here calls WSAStartup, so Winsock must be
 * running in the process before bound is called. Handles belong to the caller and end in
 * closesocket.
 */
#include "raw_socket.hpp"

// winsock2.h first: windows.h would otherwise bring the old winsock.h.
#include <winsock2.h>

#include <ws2tcpip.h>

namespace kw::test::raw {

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

SOCKET native(Socket socket) {
    return static_cast<SOCKET>(socket);
}

} // namespace

Socket bound(Kind kind, std::uint16_t port, bool reuse) {
    const SOCKET handle = ::socket(AF_INET, kind == Kind::stream ? SOCK_STREAM : SOCK_DGRAM, 0);
    if (handle == INVALID_SOCKET) {
        return none;
    }
    // On Windows this option can let a bind take a port already in use, unless its holder asked
    // for exclusive use.
    if (reuse) {
        const int on = 1;
        ::setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on),
                     sizeof on);
    }
    const sockaddr_in local = loopback(port);
    if (::bind(handle, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        ::closesocket(handle);
        return none;
    }
    return static_cast<Socket>(handle);
}

std::uint16_t portOf(Socket socket) {
    sockaddr_in address{};
    int length = sizeof address;
    ::getsockname(native(socket), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

bool listen(Socket socket) {
    return ::listen(native(socket), 1) == 0;
}

Socket accept(Socket listener) {
    const SOCKET handle = ::accept(native(listener), nullptr, nullptr);
    // Callers compare with none, so Winsock's own failure value is translated here.
    return handle == INVALID_SOCKET ? none : static_cast<Socket>(handle);
}

bool sendDatagram(Socket from, std::uint16_t port, std::string_view bytes) {
    const sockaddr_in to = loopback(port);
    // Winsock takes and returns int lengths; a failure is -1, which never equals a datagram's
    // size.
    return ::sendto(native(from), bytes.data(), static_cast<int>(bytes.size()), 0,
                    reinterpret_cast<const sockaddr*>(&to),
                    sizeof to) == static_cast<int>(bytes.size());
}

long send(Socket socket, std::string_view bytes) {
    // SOCKET_ERROR is -1, so a failure already has the value callers expect.
    return ::send(native(socket), bytes.data(), static_cast<int>(bytes.size()), 0);
}

std::string receive(Socket socket) {
    char buffer[4096];
    const int got = ::recv(native(socket), buffer, sizeof buffer, 0);
    return std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
}

// Only the sending half ends: the peer reads end of stream, while this side can still receive.
void shutdownSend(Socket socket) {
    ::shutdown(native(socket), SD_SEND);
}

void close(Socket socket) {
    ::closesocket(native(socket));
}

} // namespace kw::test::raw
