// The parts of the multicast socket that are the same on every platform.
#include "platform/multicast.hpp"

namespace kw::platform {

MulticastSocket::MulticastSocket(MulticastSocket&& other) noexcept : handle_(other.handle_) {
    other.handle_ = invalidSocket;
}

MulticastSocket& MulticastSocket::operator=(MulticastSocket&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.handle_;
        other.handle_ = invalidSocket;
    }
    return *this;
}

MulticastSocket::~MulticastSocket() {
    close();
}

} // namespace kw::platform
