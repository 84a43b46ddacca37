// The run directory's rights and the elevated helper on Windows. shell32 is loaded only when a
// helper is really needed: the usual start never pays for it.
#include <windows.h>

#include <shellapi.h>

#include <string>

#include "platform/elevation.h"
#include "platform/program.h"
#include "platform/win32/program_win32.h"
#include "platform/win32/system_library.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide.h"

namespace zr::platform {
namespace {

// Enough names for a folder that happens to hold files of an earlier process with our id.
constexpr int kCheckNames = 10;

}  // namespace

// The whole line, program name included, not split into arguments.
std::string command_line() {
    const wchar_t* line = ::GetCommandLineW();
    return line != nullptr ? win32::narrow(line) : std::string();
}

// Tries the real operation instead of reading access lists, so whatever would stop a new file in
// the directory shows up here with its system code.
Status check_write_access(const std::string& dir) {
    if (dir.empty()) {
        return Status(ErrorKind::kIo, "no run directory to check");
    }
    const std::wstring base =
        win32::widen(dir) + L"\\~zrupdater-" + std::to_wstring(::GetCurrentProcessId()) + L"-";
    // Starts as a name collision so that the loop is entered. Only a collision leads to the next
    // name; with access denied on name 0 the loop ends at once and that code is reported.
    DWORD error = ERROR_FILE_EXISTS;
    for (int i = 0; i < kCheckNames && error == ERROR_FILE_EXISTS; ++i) {
        const std::wstring path = base + std::to_wstring(i) + L".tmp";
        // CREATE_NEW never touches a file that is already there. Asking for DELETE makes the check
        // cover deleting too, and the file goes when the handle closes on return.
        win32::FileHandle file(::CreateFileW(
            path.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
            FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
        if (file) {
            return {};
        }
        error = ::GetLastError();
    }
    return Status(ErrorKind::kIo, "creating and deleting a file in " + dir, error);
}

// Looks at the system code alone, not at the kind, so a Status must carry the raw Windows error to
// be recognised, as those of check_write_access do.
bool is_access_denied(const Status& status) {
    return !status.ok() && status.error().os_code == ERROR_ACCESS_DENIED;
}

// A failed query counts as not elevated.
bool process_elevated() {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
        return false;
    }
    win32::KernelHandle token(raw);
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    if (!::GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size)) {
        return false;
    }
    return elevation.TokenIsElevated != 0;
}

Status run_elevated_copy(std::string_view argument, std::uint32_t& exit_code) {
    exit_code = 0;
    const std::wstring exe = win32::widen(executable_path());
    if (exe.empty()) {
        return Status(ErrorKind::kIo, "finding our own executable", ERROR_FILE_NOT_FOUND);
    }
    using ShellExecuteExFn = BOOL(WINAPI*)(SHELLEXECUTEINFOW*);
    const auto shell_execute =
        win32::system_function<ShellExecuteExFn>(L"shell32.dll", "ShellExecuteExW");
    if (shell_execute == nullptr) {
        return Status(ErrorKind::kUnsupported, "ShellExecuteExW is not available",
                      ::GetLastError());
    }
    const std::wstring parameters = win32::widen(argument);
    const std::wstring directory = win32::widen(run_directory()) + L'\\';
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"runas";
    info.lpFile = exe.c_str();
    info.lpParameters = parameters.c_str();
    info.lpDirectory = directory.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!shell_execute(&info)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_CANCELLED) {
            return Status(ErrorKind::kCancelled, "the consent prompt was declined", error);
        }
        return Status(ErrorKind::kIo, "starting the elevated helper", error);
    }
    if (info.hProcess == nullptr) {
        return Status(ErrorKind::kUnsupported, "the elevated helper gave no process to wait for");
    }
    win32::KernelHandle process(info.hProcess);
    // Messages keep flowing meanwhile, so that whoever waits for this process to take input
    // (WaitForInputIdle) is not held up, and requests of other threads are taken.
    win32::take_messages({.object = process.get()});
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.get(), &code)) {
        return Status(ErrorKind::kIo, "reading the elevated helper's exit code", ::GetLastError());
    }
    exit_code = code;
    return {};
}

}  // namespace zr::platform
