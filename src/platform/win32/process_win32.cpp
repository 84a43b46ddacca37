#include <algorithm>
#include <string>

#include "platform/process.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide.h"

namespace zr::platform {
namespace {

WORD show_command(WindowMode window_mode) {
    static constexpr WORD kShow[] = {SW_HIDE,          SW_SHOWNORMAL,     SW_SHOWMINIMIZED,
                                     SW_SHOWMAXIMIZED, SW_SHOWNOACTIVATE, SW_MINIMIZE};
    // A value cast from outside the six is clamped to the nearest, as it always was.
    return kShow[std::clamp(static_cast<int>(window_mode), 1, 6) - 1];
}

bool create(const wchar_t* program, std::string_view command_line, WindowMode window_mode,
            win32::KernelHandle& process) {
    // CreateProcessW may write into the command line, so it gets its own writable copy.
    std::wstring line = win32::widen(command_line);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = show_command(window_mode);
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(program, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                          &pi)) {
        return false;
    }
    win32::KernelHandle thread(pi.hThread);
    process.reset(pi.hProcess);
    return true;
}

}  // namespace

bool start_process(std::string_view command_line, bool wait, WindowMode window_mode) {
    win32::KernelHandle process;
    if (!create(nullptr, command_line, window_mode, process)) {
        return false;
    }
    if (wait) {
        ::WaitForSingleObject(process.get(), INFINITE);
    } else {
        ::WaitForInputIdle(process.get(), 1000);
    }
    return true;
}

ProgramEnd run_program(const std::string& program, std::string_view command_line,
                       WindowMode window_mode, unsigned limit_ms) {
    ProgramEnd end;
    win32::KernelHandle process;
    const std::wstring wide = win32::widen(program);
    if (!create(wide.c_str(), command_line, window_mode, process)) {
        end.os_error = ::GetLastError();
        return end;
    }
    end.started = true;
    DWORD code = 0;
    if (::WaitForSingleObject(process.get(), limit_ms) == WAIT_OBJECT_0 &&
        ::GetExitCodeProcess(process.get(), &code)) {
        end.ended = true;
        end.exit_code = code;
    }
    return end;
}

std::string system_directory() {
    wchar_t buffer[MAX_PATH + 1];
    const UINT n = ::GetSystemDirectoryW(buffer, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) {
        return {};
    }
    return win32::narrow(std::wstring_view(buffer, n));
}

}  // namespace zr::platform
