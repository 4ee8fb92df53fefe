// Converting between Endpoint and the system's socket addresses. Included by
// each platform's socket file after its own system headers (which declare
// sockaddr_in, sockaddr_in6, sockaddr_storage and socklen_t).
#pragma once

#include "platform/net.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kw::platform {

inline Endpoint endpointOf(const sockaddr_in& address) {
    return Endpoint::ipv4(ntohl(address.sin_addr.s_addr), ntohs(address.sin_port));
}

inline Endpoint endpointOf(const sockaddr_in6& address) {
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &address.sin6_addr, bytes.size());
    Endpoint endpoint = Endpoint::ipv6(bytes, ntohs(address.sin6_port));
    endpoint.scopeId = address.sin6_scope_id;
    return endpoint;
}

// The system's form of `endpoint`, with its length.
inline socklen_t socketAddressOf(const Endpoint& endpoint, sockaddr_storage& storage) {
    storage = {};
    if (endpoint.family == Endpoint::Family::ipv6) {
        auto& address = reinterpret_cast<sockaddr_in6&>(storage);
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(endpoint.port);
        std::memcpy(&address.sin6_addr, endpoint.address.data(), sizeof address.sin6_addr);
        address.sin6_scope_id = endpoint.scopeId;
        return sizeof address;
    }
    auto& address = reinterpret_cast<sockaddr_in&>(storage);
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port);
    std::memcpy(&address.sin_addr, endpoint.address.data(), sizeof address.sin_addr);
    return sizeof address;
}

// The IPv4 and IPv6 addresses of a resolver's answer (addrinfo, or ADDRINFOW
// on Windows), in its order, each once, with `port`.
template <class AddressInfo>
std::vector<Endpoint> endpointsOf(const AddressInfo* found, std::uint16_t port) {
    std::vector<Endpoint> endpoints;
    for (const AddressInfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        Endpoint endpoint;
        if (entry->ai_family == AF_INET) {
            endpoint = endpointOf(*reinterpret_cast<const sockaddr_in*>(entry->ai_addr));
        } else if (entry->ai_family == AF_INET6) {
            endpoint = endpointOf(*reinterpret_cast<const sockaddr_in6*>(entry->ai_addr));
        } else {
            continue;
        }
        endpoint.port = port;
        if (std::find(endpoints.begin(), endpoints.end(), endpoint) == endpoints.end()) {
            endpoints.push_back(endpoint);
        }
    }
    return endpoints;
}

} // namespace kw::platform
