/*
 * Opens a file read-only, accepts it only if it is regular, and reads it from the start by offset.
 * open hands the descriptor and the size seen at that moment to the InputFile, which owns the
 * descriptor from then on. A handle of -1 marks an object without a file: close does nothing on it
 * and readAll returns an error.
 */
#include "platform/file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kw::platform {

namespace {

std::unexpected<Error> systemFailure(const std::string& what, int code) {
    return failSystem(code, what + ": " + std::strerror(code));
}

// Words for the refusal message; open asks only after S_ISREG has failed, so the last return
// covers whatever kind is left.
const char* kindOf(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "not a regular file";
}

} // namespace

Result<InputFile> InputFile::open(const std::string& path) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    // It has no effect on reading a regular file.
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return systemFailure("open " + path, errno);
    }
    struct stat info {};
    // Asks about the open descriptor, not the path, so the file checked is the one that will be
    // read even if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0) {
        // Saved first, because close may overwrite errno.
        const int code = errno;
        ::close(fd);
        return systemFailure("stat " + path, code);
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return fail(ErrorKind::refused, path + " is " + kindOf(info.st_mode));
    }
    return InputFile(fd, static_cast<std::uint64_t>(info.st_size));
}

void InputFile::close() {
    if (handle_ >= 0) {
        ::close(static_cast<int>(handle_));
        // Makes a second close harmless; the system may already have given the same number to
        // another file.
        handle_ = -1;
    }
}

Status InputFile::readAll(std::span<std::byte> into) {
    if (handle_ < 0) {
        return fail("read: the file is not open");
    }
    const int fd = static_cast<int>(handle_);
    std::size_t done = 0;
    while (done < into.size()) {
        // pread may return fewer bytes than asked for, so the loop goes on at offset `done`. It
        // leaves the file position alone, so a repeated readAll starts at the beginning again.
        const ssize_t count =
            ::pread(fd, into.data() + done, into.size() - done, static_cast<off_t>(done));
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return systemFailure("read", errno);
        }
        // End of file before `into` is full. An empty `into` never gets here and succeeds.
        if (count == 0) {
            return fail(ErrorKind::damaged, "read: the file ended early");
        }
        done += static_cast<std::size_t>(count);
    }
    return {};
}

} // namespace kw::platform
