// Error values: every operation that can fail returns its result together with
// an Error, and the caller checks it right after the call.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace kw {

// What went wrong, for callers that branch on it. The message is for people.
enum class ErrorKind {
    other,       // anything the kinds below do not name
    endOfStream, // the peer closed the stream ("EOF")
    system,      // a system call failed; `code` holds errno (WSA code on Windows)
    damaged,     // the data is malformed or damaged
    refused,     // the data or request is well-formed but not accepted
    timedOut,    // a wait with a time limit of the program's own ran out
};

std::string_view toString(ErrorKind kind);

struct Error {
    std::string message; // the text users see
    ErrorKind kind = ErrorKind::other;
    int code = 0; // the system's error code for ErrorKind::system

    bool is(ErrorKind other) const { return kind == other; }
    bool isSystem(int systemCode) const { return kind == ErrorKind::system && code == systemCode; }
};

template <class T> using Result = std::expected<T, Error>;

// The result of an operation that yields nothing but may fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error{std::move(message)});
}

inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
    return std::unexpected<Error>(Error{std::move(message), kind});
}

inline std::unexpected<Error> failSystem(int code, std::string message) {
    return std::unexpected<Error>(Error{std::move(message), ErrorKind::system, code});
}

inline std::string_view toString(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::endOfStream:
        return "end of stream";
    case ErrorKind::system:
        return "system error";
    case ErrorKind::damaged:
        return "damaged data";
    case ErrorKind::refused:
        return "refused";
    case ErrorKind::timedOut:
        return "timed out";
    case ErrorKind::other:
        break;
    }
    return "error";
}

} // namespace kw
