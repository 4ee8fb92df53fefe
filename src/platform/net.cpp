// The parts of the socket interface that are the same on every platform.
#include "platform/net.hpp"

namespace kw::platform {

std::string Endpoint::addressText() const {
    return std::to_string((address >> 24) & 0xff) + "." + std::to_string((address >> 16) & 0xff) +
           "." + std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

std::string Endpoint::text() const { return addressText() + ":" + std::to_string(port); }

UdpSocket::UdpSocket(UdpSocket&& other) noexcept : handle_(other.handle_) {
    other.handle_ = invalidSocket;
}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.handle_;
        other.handle_ = invalidSocket;
    }
    return *this;
}

UdpSocket::~UdpSocket() { close(); }

} // namespace kw::platform
