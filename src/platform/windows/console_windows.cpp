#include "platform/console.hpp"
#include "platform/windows/console_text_windows.hpp"
#include "platform/windows/system_text_windows.hpp"

#include <windows.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <string>

namespace kw::platform {

namespace {

// Long console writes are cut into pieces of this many UTF-16 units; older
// consoles refuse single writes much beyond 64 KiB.
constexpr std::size_t consolePieceUnits = 8192;
// UTF-16 units asked of one ReadConsoleW; each becomes at most 3 UTF-8 bytes.
constexpr DWORD consoleReadUnits = 1024;

using windows::systemText;

bool isConsole(HANDLE handle) {
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode);
}

Status writeBytes(HANDLE handle, std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD count = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        if (!::WriteFile(handle, bytes.data(), count, &written, nullptr)) {
            return fail("write: " + systemText(::GetLastError()));
        }
        bytes.remove_prefix(written);
    }
    return {};
}

Status writeConsole(HANDLE handle, std::string_view bytes) {
    const std::wstring text = windows::utf16FromUtf8(bytes);
    std::wstring_view rest(text);
    while (!rest.empty()) {
        const std::size_t piece = windows::pieceLength(rest, consolePieceUnits);
        DWORD written = 0;
        if (!::WriteConsoleW(handle, rest.data(), static_cast<DWORD>(piece), &written, nullptr)) {
            return fail("write: " + systemText(::GetLastError()));
        }
        if (written == 0) {
            return fail("write: the console took nothing");
        }
        rest.remove_prefix(std::min<std::size_t>(written, piece));
    }
    return {};
}

Status writeStream(DWORD which, std::string_view bytes) {
    const HANDLE handle = ::GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return fail("write: no such stream");
    }
    return isConsole(handle) ? writeConsole(handle, bytes) : writeBytes(handle, bytes);
}

// Console input is read one line (or part of one) at a time and converted; the
// UTF-8 that does not fit the caller's buffer waits here for the next call.
// Only the relay thread reads standard input; the lock keeps that an
// assumption that cannot corrupt anything.
struct ConsoleInput {
    std::mutex mutex;
    windows::ConsoleInputDecoder decoder;
    std::string pending;
    bool ended = false;
};

ConsoleInput& consoleInput() {
    static ConsoleInput input;
    return input;
}

Result<std::size_t> readConsole(HANDLE handle, std::span<char> buffer) {
    ConsoleInput& input = consoleInput();
    std::lock_guard lock(input.mutex);
    while (input.pending.empty() && !input.ended) {
        std::array<wchar_t, consoleReadUnits> units{};
        DWORD count = 0;
        ::SetLastError(ERROR_SUCCESS); // read below when nothing came
        if (!::ReadConsoleW(handle, units.data(), consoleReadUnits, &count, nullptr)) {
            const DWORD code = ::GetLastError();
            input.decoder.finish(input.pending);
            input.ended = true;
            if (input.pending.empty()) {
                return fail("read standard input: " + systemText(code));
            }
            break;
        }
        if (count == 0) {
            // Ctrl+C or Ctrl+Break interrupts a read without ending the input.
            if (::GetLastError() == ERROR_OPERATION_ABORTED) {
                continue;
            }
            input.decoder.finish(input.pending);
            input.ended = true;
            break;
        }
        input.decoder.decode(std::wstring_view(units.data(), count), input.pending);
    }
    const std::size_t size = std::min(buffer.size(), input.pending.size());
    std::copy_n(input.pending.begin(), size, buffer.begin());
    input.pending.erase(0, size);
    return size;
}

Result<std::size_t> readBytes(HANDLE handle, std::span<char> buffer) {
    DWORD count = 0;
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
    if (!::ReadFile(handle, buffer.data(), wanted, &count, nullptr)) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) {
            return 0; // the writer closed its end
        }
        return fail("read standard input: " + systemText(code));
    }
    return static_cast<std::size_t>(count);
}

} // namespace

Status writeStdout(std::string_view bytes) {
    return writeStream(STD_OUTPUT_HANDLE, bytes);
}
Status writeStderr(std::string_view bytes) {
    return writeStream(STD_ERROR_HANDLE, bytes);
}

bool stdoutIsTerminal() {
    return isConsole(::GetStdHandle(STD_OUTPUT_HANDLE));
}
bool stderrIsTerminal() {
    return isConsole(::GetStdHandle(STD_ERROR_HANDLE));
}

Result<std::size_t> readStdin(std::span<char> buffer) {
    const HANDLE handle = ::GetStdHandle(STD_INPUT_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return 0; // started without standard input: nothing will ever come
    }
    if (buffer.empty()) {
        return 0;
    }
    return isConsole(handle) ? readConsole(handle, buffer) : readBytes(handle, buffer);
}

Result<std::size_t> StdinSource::receive(std::span<char> buffer) {
    if (buffer.empty()) {
        return 0;
    }
    auto count = readStdin(buffer);
    if (!count || *count > 0) {
        return count;
    }
    // Ctrl+Z on a console arrives as a line break (ConsoleInputDecoder), so a
    // console that delivers nothing has gone away for good.
    if (isTerminal()) {
        return fail("read standard input: the console input has closed");
    }
    return fail(ErrorKind::endOfStream, std::string(endOfStreamText));
}

bool StdinSource::isTerminal() const {
    return isConsole(::GetStdHandle(STD_INPUT_HANDLE));
}

bool StdinSource::readEndsLine() const {
    return false;
}

} // namespace kw::platform
