#include "platform/process.hpp"
#include "platform/thread.hpp"
#include "platform/windows/system_text_windows.hpp"

#include <windows.h>

#include <psapi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kw::platform {

// Windows has no SIGPIPE: a send or write to a closed peer fails with an error
// code. A missing standard handle is not reused by sockets either, which
// are never handed out as standard stream numbers.
void prepareProcess() {}

Result<std::int64_t> peakMemoryKiB(std::int64_t processId) {
    const HANDLE process =
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(processId));
    if (process == nullptr) {
        const DWORD code = ::GetLastError();
        return failSystem(static_cast<int>(code), "open process " + std::to_string(processId) +
                                                      ": " + windows::systemText(code));
    }
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    const BOOL read = ::K32GetProcessMemoryInfo(process, &counters, sizeof counters);
    const DWORD code = ::GetLastError();
    ::CloseHandle(process);
    if (!read) {
        return failSystem(static_cast<int>(code), "memory of process " + std::to_string(processId) +
                                                      ": " + windows::systemText(code));
    }
    return static_cast<std::int64_t>(counters.PeakWorkingSetSize / 1024);
}

void endProcess(int status) {
    std::fflush(nullptr);
    // Wine ends a process that is still setting up one of its threads with a
    // "wine client error" on standard error, or kills it: a client that ends
    // just after it started its threads (a server that closes at once) lets
    // them begin first. A thread that takes longer is left to its fate.
    (void)threadsBegunWithin(std::chrono::seconds(2));
    // As _exit does on POSIX: no C runtime exit handlers or static
    // destructors, which could meet objects still in use by the relay, the
    // click worker and SDL's audio thread, and no DLL detach either, where
    // ExitProcess would wait on locks its killed threads may hold. Under
    // Wine, ExitProcess sometimes had the process killed (status 137) after
    // its last line; TerminateProcess never did in 300 ends under load.
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
    std::_Exit(status);
}

bool underWine() {
    static const bool wine = [] {
        const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }();
    return wine;
}

} // namespace kw::platform
