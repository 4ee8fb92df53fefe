/*
 * Makes and drives IPv4 loopback sockets through direct POSIX calls, keeping no state between
 * them. A descriptor from bound or accept belongs to the caller, who must hand it to close. A
 * server goes through bound, listen and accept in that order, and portOf works from the bind on.
 */
#include "raw_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kw::test::raw {

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

} // namespace

Socket bound(Kind kind, std::uint16_t port, bool reuse) {
    const int fd = ::socket(AF_INET, kind == Kind::stream ? SOCK_STREAM : SOCK_DGRAM, 0);
    if (fd < 0) {
        return none;
    }
    // The option counts only for a later bind, so it comes first.
    if (reuse) {
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    const sockaddr_in local = loopback(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return none;
    }
    return fd;
}

std::uint16_t portOf(Socket socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    // For a socket bound to port 0 this is the port the system picked.
    return ntohs(address.sin_port);
}

bool listen(Socket socket) {
    return ::listen(socket, 1) == 0;
}

Socket accept(Socket listener) {
    return ::accept(listener, nullptr, nullptr);
}

bool sendDatagram(Socket from, std::uint16_t port, std::string_view bytes) {
    const sockaddr_in to = loopback(port);
    return ::sendto(from, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                    sizeof to) == static_cast<ssize_t>(bytes.size());
}

long send(Socket socket, std::string_view bytes) {
    // MSG_NOSIGNAL makes a send to a closed peer return -1; otherwise SIGPIPE could end the test
    // process.
    return static_cast<long>(::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL));
}

std::string receive(Socket socket) {
    char buffer[4096];
    const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
    // End of stream (0) and failure (-1) both give an empty string.
    return std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
}

void shutdownSend(Socket socket) {
    ::shutdown(socket, SHUT_WR);
}

void close(Socket socket) {
    ::close(socket);
}

} // namespace kw::test::raw
