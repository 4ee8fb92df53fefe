/*
 * Turns a Windows error code into UTF-8 text: the system's wide message is copied, trimmed at its
 * end and converted, and a code without usable text comes out as its number.
 */
#include "platform/windows/system_text_windows.hpp"

#include <windows.h>

#include <cwchar>

namespace kw::platform::windows {

std::string systemText(unsigned long code) {
    // The wide form: the narrow one would come in the ANSI code page, which
    // garbles every non-ASCII letter of a translated message.
    wchar_t* text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    // On failure the length is 0 and no string is built from `text`, which is then still null. The
    // copy has to be taken before LocalFree releases the system's buffer.
    std::wstring wide = length == 0 ? std::wstring() : std::wstring(text, length);
    ::LocalFree(text);
    while (!wide.empty() && std::wcschr(L" \t\r\n.", wide.back()) != nullptr) {
        wide.pop_back();
    }
    if (wide.empty()) {
        return "error " + std::to_string(code);
    }
    // This first call only measures. Given an explicit length, it counts no terminating null, so
    // the string gets exactly the message's bytes.
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                           nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        return "error " + std::to_string(code);
    }
    std::string message(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), message.data(),
                          size, nullptr, nullptr);
    return message;
}

} // namespace kw::platform::windows
