// Types keys into its console, then runs a program in that console, so that
// the program's console reads find them as if typed on the keyboard:
//
//   console_typist.exe KEYS PROGRAM [ARGUMENTS...]
//
// In KEYS "^Z" is Ctrl+Z, "^M" is Enter, every other character its own key.
// Exits with the program's exit status. Wine's terminal front end drops a
// Ctrl+Z typed on the terminal before its console sees it; key events written
// into the console input are what a Windows keyboard produces.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

void addKey(std::vector<INPUT_RECORD>& keys, wchar_t character, WORD virtualKey, DWORD control) {
    for (const BOOL down : {TRUE, FALSE}) {
        INPUT_RECORD record{};
        record.EventType = KEY_EVENT;
        record.Event.KeyEvent.bKeyDown = down;
        record.Event.KeyEvent.wRepeatCount = 1;
        record.Event.KeyEvent.wVirtualKeyCode = virtualKey;
        record.Event.KeyEvent.uChar.UnicodeChar = character;
        record.Event.KeyEvent.dwControlKeyState = control;
        keys.push_back(record);
    }
}

std::vector<INPUT_RECORD> keysFor(const std::wstring& text) {
    std::vector<INPUT_RECORD> keys;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == L'^' && i + 1 < text.size() && text[i + 1] == L'Z') {
            addKey(keys, 0x1A, 'Z', LEFT_CTRL_PRESSED);
            ++i;
        } else if (text[i] == L'^' && i + 1 < text.size() && text[i + 1] == L'M') {
            addKey(keys, L'\r', VK_RETURN, 0);
            ++i;
        } else {
            addKey(keys, text[i], 0, 0);
        }
    }
    return keys;
}

std::wstring quoted(const std::wstring& argument) {
    // Enough for the paths and words the tests pass: no quotes inside.
    return argument.find_first_of(L" \t") == std::wstring::npos ? argument
                                                                : L"\"" + argument + L"\"";
}

} // namespace

int main() {
    int count = 0;
    wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (arguments == nullptr || count < 3) {
        std::fputs("usage: console_typist KEYS PROGRAM [ARGUMENTS...]\n", stderr);
        return 64;
    }
    const std::vector<INPUT_RECORD> keys = keysFor(arguments[1]);
    DWORD written = 0;
    if (!::WriteConsoleInputW(::GetStdHandle(STD_INPUT_HANDLE), keys.data(),
                              static_cast<DWORD>(keys.size()), &written) ||
        written != keys.size()) {
        std::fprintf(stderr, "console_typist: writing console input failed (%lu)\n",
                     ::GetLastError());
        return 65;
    }
    std::wstring commandLine = quoted(arguments[2]);
    for (int i = 3; i < count; ++i) {
        commandLine += L" " + quoted(arguments[i]);
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &process)) {
        std::fprintf(stderr, "console_typist: starting the program failed (%lu)\n",
                     ::GetLastError());
        return 66;
    }
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 0;
    ::GetExitCodeProcess(process.hProcess, &status);
    return static_cast<int>(status);
}
