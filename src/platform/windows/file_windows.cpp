/*
 * Opens a disk file through Win32 and reads it in exact amounts. Opening converts the UTF-8 path
 * to UTF-16, refuses what is not a regular file and passes the size on with the handle. Each
 * readAll goes on from where the previous read stopped. A handle_ of -1 marks a file that is not
 * open, so closing twice is harmless.
 */
#include "platform/file.hpp"
#include "platform/windows/console_text_windows.hpp"
#include "platform/windows/system_text_windows.hpp"

#include <windows.h>

#include <algorithm>
#include <cstring>

namespace kw::platform {

namespace {

std::unexpected<Error> systemFailure(const std::string& what, DWORD code) {
    return failSystem(static_cast<int>(code), what + ": " + windows::systemText(code));
}

HANDLE asHandle(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

} // namespace

Result<InputFile> InputFile::open(const std::string& path) {
    // Opening never waits here: a pipe that is busy fails at once, and a
    // directory cannot be opened without FILE_FLAG_BACKUP_SEMANTICS.
    const std::wstring widePath = windows::utf16FromUtf8(path);
    const HANDLE handle =
        ::CreateFileW(widePath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return systemFailure("open " + path, ::GetLastError());
    }
    BY_HANDLE_FILE_INFORMATION info{};
    // The type is asked first, so pipes and devices are refused before the disk query. No
    // InputFile owns the handle yet, hence the close by hand.
    if (::GetFileType(handle) != FILE_TYPE_DISK || !::GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        ::CloseHandle(handle);
        return fail(ErrorKind::refused, path + " is not a regular file");
    }
    // The size comes as two 32-bit halves: high 1 and low 5 give 4294967301.
    const std::uint64_t size =
        (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return InputFile(reinterpret_cast<std::intptr_t>(handle), size);
}

void InputFile::close() {
    if (handle_ != -1) {
        ::CloseHandle(asHandle(handle_));
        handle_ = -1;
    }
}

Status InputFile::readAll(std::span<std::byte> into) {
    if (handle_ == -1) {
        return fail("read: the file is not open");
    }
    std::size_t done = 0;
    while (done < into.size()) {
        // ReadFile counts in a DWORD, so a 2.5 GiB span takes at least three reads.
        const DWORD wanted =
            static_cast<DWORD>(std::min<std::size_t>(into.size() - done, 1u << 30));
        DWORD count = 0;
        if (!::ReadFile(asHandle(handle_), into.data() + done, wanted, &count, nullptr)) {
            return systemFailure("read", ::GetLastError());
        }
        // Success with zero bytes means end of file; sharing with writers lets the file shrink
        // after open.
        if (count == 0) {
            return fail(ErrorKind::damaged, "read: the file ended early");
        }
        done += count;
    }
    return {};
}

} // namespace kw::platform
