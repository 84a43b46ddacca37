// Helpers of the Win32 tests: child processes, windows of other processes, waiting with a bound.
#pragma once

#include <windows.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zr::wintest {

struct Child {
    HANDLE process = nullptr;
    DWORD pid = 0;
};

// Starts exe with the arguments (each quoted), in dir when given.
std::optional<Child> spawn(const std::wstring& exe, const std::vector<std::wstring>& args,
                           const std::wstring& dir = L"");
// The exit code once the process has ended, or nothing after the timeout (it is then killed).
std::optional<DWORD> wait_exit(Child& child, DWORD timeout_ms);

// Top-level windows of the process whose title is the given text (any, when empty).
std::vector<HWND> windows_of(DWORD pid, const std::wstring& title, const wchar_t* cls = nullptr);
// Waits up to timeout_ms for such a window.
HWND wait_window(DWORD pid, const std::wstring& title, DWORD timeout_ms,
                 const wchar_t* cls = nullptr);

// Takes this thread's messages for ms milliseconds, or until done() holds.
template <typename Done>
bool pump_until(Done done, DWORD ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
        MSG msg;
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
    }
    return true;
}
inline void pump_for(DWORD ms) {
    pump_until([] { return false; }, ms);
}

std::wstring read_utf16_of_utf8_file(const std::wstring& path);
std::wstring this_exe_dir();
std::wstring window_text(HWND hwnd);
// A path of the Linux side as Wine's drive Z: shows it.
std::wstring windows_path(std::wstring unix_path);

}  // namespace zr::wintest
