#include <windows.h>

#include <float.h>

#include <cfenv>
#include <string>

#include "platform/program.h"
#include "platform/program_core.h"
#include "platform/win32/program_win32.h"
#include "platform/win32/toolkit_win32.h"
#include "platform/win32/wide.h"

namespace zr::platform {
namespace {

// Requests that other threads send to the UI thread's channel window. Sent messages are taken by
// every GetMessage and PeekMessage of the UI thread, modal loops such as a message box's included.
constexpr UINT kEndRequest = WM_APP + 1;
constexpr UINT kCallRequest = WM_APP + 2;
// Posted by wake_ui_thread(): a UI thread in take_messages_until() asks its condition again.
constexpr UINT kWake = WM_APP + 3;

constexpr wchar_t kChannelClass[] = L"ZrupdaterChannel";

std::wstring exe_path;
std::wstring run_dir;
DWORD ui_thread = 0;
HWND channel = nullptr;

[[noreturn]] void run_end_sequence(int exit_code) {
    ::ExitProcess(static_cast<UINT>(core::run_end_steps(exit_code)));
}

LRESULT CALLBACK channel_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) noexcept {
    switch (message) {
        case kEndRequest:
            // Taken inside a running end sequence (a hook that waits for messages), the request
            // is left alone: that sequence ends the process, and the sender waits until it does.
            if (core::end_sequence_begun()) {
                return 0;
            }
            run_end_sequence(static_cast<int>(wparam));
        case kWake:
            return 0;
        case kCallRequest:
            if (!core::events_dropped()) {
                try {
                    reinterpret_cast<void (*)(void*)>(wparam)(reinterpret_cast<void*>(lparam));
                } catch (...) {
                    fatal_error("程序内部错误");
                }
            }
            return 0;
        default:
            return ::DefWindowProcW(hwnd, message, wparam, lparam);
    }
}

// The executable's full path; long paths too, not only the first 260 characters.
std::wstring module_path() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) {
            return {};
        }
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

// Updates are written into the run directory, so DLLs are looked for in System32 only.
void restrict_dll_search() {
    using SetDirs = BOOL(WINAPI*)(DWORD);
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    if (kernel == nullptr) {
        return;
    }
    auto set_dirs = reinterpret_cast<SetDirs>(
        reinterpret_cast<void*>(::GetProcAddress(kernel, "SetDefaultDllDirectories")));
    if (set_dirs != nullptr) {
        set_dirs(LOAD_LIBRARY_SEARCH_SYSTEM32);
    }
    ::SetDllDirectoryW(L"");
}

}  // namespace

void initialize_platform(std::span<const toolkit::WindowDef> windows) {
    restrict_dll_search();
    // Wide characters: no second byte of a double-byte character can pass for a backslash.
    const std::wstring path = module_path();
    exe_path = path;
    const size_t slash = path.rfind(L'\\');
    run_dir = slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
    if (!run_dir.empty()) {
        // "D:" alone names drive D's current directory, not its root.
        ::SetCurrentDirectoryW((run_dir + L'\\').c_str());
    }
    ui_thread = ::GetCurrentThreadId();

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = channel_proc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = kChannelClass;
    ::RegisterClassExW(&wc);
    channel = ::CreateWindowExW(0, kChannelClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                wc.hInstance, nullptr);
    if (channel == nullptr) {
        fatal_error("程序初始化失败");
    }
    win32::toolkit_backend::initialize();
    core::set_definitions(windows);
}

void reset_floating_point_environment() {
    _fpreset();
    _controlfp(_MCW_EM, _MCW_EM);
    _controlfp(_RC_NEAR, _MCW_RC);
    std::feclearexcept(FE_ALL_EXCEPT);
    std::fesetround(FE_TONEAREST);
}

int run_event_loop() {
    if (!win32::toolkit_backend::any_window_open()) {
        return 0;
    }
    win32::toolkit_backend::set_loop_running(true);
    const std::optional<int> quit = win32::take_messages({.quit = true});
    win32::toolkit_backend::set_loop_running(false);
    return quit.value_or(0);
}

void take_messages_until(bool (*done)()) {
    win32::take_messages({.done = done});
}

void wake_ui_thread() {
    if (channel != nullptr) {
        ::PostMessageW(channel, kWake, 0, 0);
    }
}

void end_program(int exit_code) {
    if (on_ui_thread() || channel == nullptr) {
        run_end_sequence(exit_code);
    }
    ::SendMessageW(channel, kEndRequest, static_cast<WPARAM>(exit_code), 0);
    // The UI thread ends the process while this thread waits; it never runs on.
    for (;;) {
        ::Sleep(INFINITE);
    }
}

void fatal_error(std::string_view text) {
    core::begin_fatal_error(text);
    ::MessageBoxW(nullptr, win32::widen(text).c_str(), L"错误",
                  MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
    end_program(-1);
}

void call_on_ui_thread(void (*task)(void*), void* context) {
    if (on_ui_thread() || channel == nullptr) {
        if (!core::events_dropped()) {
            task(context);
        }
        return;
    }
    ::SendMessageW(channel, kCallRequest, reinterpret_cast<WPARAM>(task),
                   reinterpret_cast<LPARAM>(context));
}

std::string run_directory() {
    return win32::narrow(run_dir);
}

std::string executable_path() {
    return win32::narrow(exe_path);
}

bool on_ui_thread() {
    return ui_thread != 0 && ::GetCurrentThreadId() == ui_thread;
}

}  // namespace zr::platform

namespace zr::win32 {

std::optional<int> take_messages(const LoopEnd& end) {
    MSG msg{};
    for (;;) {
        if (end.done != nullptr && end.done()) {
            return std::nullopt;
        }
        // Sent messages are taken inside PeekMessage, before it looks for a posted one.
        if (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message != WM_QUIT) {
                toolkit_backend::dispatch(msg);
            } else if (end.quit) {
                return static_cast<int>(msg.wParam);
            } else if (end.nothing_waiting) {
                ::PostQuitMessage(static_cast<int>(msg.wParam));
                return std::nullopt;
            }
            continue;
        }
        if (end.nothing_waiting) {
            return std::nullopt;
        }
        const DWORD count = end.object != nullptr ? 1 : 0;
        const DWORD woke = ::MsgWaitForMultipleObjectsEx(count, &end.object, INFINITE, QS_ALLINPUT,
                                                         MWMO_INPUTAVAILABLE);
        if (count == 1 && woke == WAIT_OBJECT_0) {
            return std::nullopt;
        }
        if (woke == WAIT_FAILED) {
            // Not seen; without it the loop would spin. A message still ends a plain wait.
            if (count == 1) {
                ::WaitForSingleObject(end.object, INFINITE);
                return std::nullopt;
            }
            ::WaitMessage();
        }
    }
}

}  // namespace zr::win32
