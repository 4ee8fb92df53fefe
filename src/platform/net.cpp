// The parts of the socket interface that are the same on every platform.
#include "platform/net.hpp"

#include <cstddef>

namespace kw::platform {

namespace {

// The short form of an IPv6 address: hexadecimal groups in lower case without
// leading zeros, and the longest run of two or more zero groups (the first of
// equal runs) written as "::".
std::string ipv6Text(const std::array<std::uint8_t, 16>& bytes) {
    std::array<unsigned, 8> groups{};
    for (std::size_t i = 0; i < groups.size(); ++i) {
        // Network order, high byte first: bytes 0x20 and 0x01 make the group 0x2001.
        groups[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
    }
    // Past the last index, so without a long enough run no group matches and no "::" is written.
    std::size_t bestStart = groups.size();
    // Starting at 1 means a run needs at least two zero groups to win.
    std::size_t bestLength = 1;
    for (std::size_t i = 0; i < groups.size();) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < groups.size() && groups[end] == 0) {
            ++end;
        }
        // Strictly longer, so the first of equal runs is kept.
        if (end - i > bestLength) {
            bestStart = i;
            bestLength = end - i;
        }
        i = end;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        if (i == bestStart) {
            text += "::";
            // The loop's own step adds the last one: for a run of six from group 1, i becomes 6
            // here and the loop goes on at 7.
            i += bestLength - 1;
            continue;
        }
        // No separator at the start or straight after "::", which already ends in a colon.
        if (!text.empty() && text.back() != ':') {
            text += ':';
        }
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = (groups[i] >> shift) & 0xf;
            // Skips leading zeros but keeps the last digit, so 0x0db8 gives "db8" and a zero group
            // outside the run gives "0".
            if (digit != 0 || started || shift == 0) {
                text += digits[digit];
                started = true;
            }
        }
    }
    return text;
}

} // namespace

Endpoint Endpoint::ipv4(std::uint32_t hostOrderAddress, std::uint16_t port) {
    Endpoint endpoint;
    endpoint.family = Family::ipv4;
    for (std::size_t i = 0; i < 4; ++i) {
        // Shifts of 24, 16, 8 and 0 put the top byte first: 0x01020304 is stored as 1, 2, 3, 4.
        // The other twelve bytes stay zero, which the defaulted comparison of endpoints relies on.
        endpoint.address[i] = static_cast<std::uint8_t>(hostOrderAddress >> (24 - 8 * i));
    }
    endpoint.port = port;
    return endpoint;
}

Endpoint Endpoint::ipv6(const std::array<std::uint8_t, 16>& address, std::uint16_t port) {
    Endpoint endpoint;
    endpoint.family = Family::ipv6;
    endpoint.address = address;
    endpoint.port = port;
    return endpoint;
}

std::string Endpoint::addressText() const {
    if (family == Family::ipv6) {
        return ipv6Text(address) + (scopeId != 0 ? "%" + std::to_string(scopeId) : "");
    }
    return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." +
           std::to_string(address[2]) + "." + std::to_string(address[3]);
}

std::string Endpoint::text() const {
    if (family == Family::ipv6) {
        // The brackets keep the port's colon apart from those of the address.
        return "[" + addressText() + "]:" + std::to_string(port);
    }
    return addressText() + ":" + std::to_string(port);
}

UdpSocket::UdpSocket(UdpSocket&& other) noexcept : handle_(other.handle_) {
    // Ownership moves with the handle; otherwise both destructors would close the same socket.
    other.handle_ = invalidSocket;
}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
    if (this != &other) {
        // The socket held so far must be closed before its handle is overwritten, or it would
        // leak.
        close();
        handle_ = other.handle_;
        other.handle_ = invalidSocket;
    }
    return *this;
}

UdpSocket::~UdpSocket() {
    close();
}

} // namespace kw::platform
