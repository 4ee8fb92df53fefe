// Error values: every operation that can fail returns its result together with
// an Error, and the caller checks it right after the call.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace kw {

struct Error {
    std::string message; // the text users see
};

template <class T>
using Result = std::expected<T, Error>;

// The result of an operation that yields nothing but may fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error{std::move(message)});
}

} // namespace kw
