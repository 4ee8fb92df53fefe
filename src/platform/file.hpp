// Reading a file from disk. POSIX implementation in posix/file_posix.cpp.
#pragma once

#include "util/error.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace kw::platform {

// An open regular file, for reading it whole. Moved-from or failed objects
// hold nothing; the file is closed with the object.
class InputFile {
public:
    // Opens `path` without blocking, so a FIFO or a device at that path cannot
    // stall the caller, and refuses anything that is not a regular file: a
    // directory, a FIFO, a device or a socket.
    static Result<InputFile> open(const std::string& path);

    InputFile(InputFile&& other) noexcept;
    InputFile& operator=(InputFile&& other) noexcept;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    // The size the file had when it was opened.
    std::uint64_t size() const { return size_; }

    // Fills `into` from the start of the file. A file that has shrunk since it
    // was opened is an error; bytes beyond `into` are not read.
    Status readAll(std::span<std::byte> into);

private:
    InputFile(std::intptr_t handle, std::uint64_t size) : handle_(handle), size_(size) {}
    void close();

    std::intptr_t handle_ = -1;
    std::uint64_t size_ = 0;
};

} // namespace kw::platform
