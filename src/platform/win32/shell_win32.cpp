// Opening a link: the shell's "open" first, then the browser that the registry names for ".htm".
// shell32 and ole32 are loaded at the first link, not at start-up.
#include <windows.h>

#include <objbase.h>

#include <memory>
#include <string>

#include "platform/program.h"
#include "platform/shell.h"
#include "platform/win32/shell_win32.h"
#include "platform/win32/system_library.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide.h"

namespace zr::platform {
namespace {

// The calling thread's place in a single-threaded COM apartment, which the shell asks of every
// thread that calls it: entered when made, left when destroyed on the thread that entered it.
// A thread that was in one already (S_FALSE) is entered once more and left as often; a thread
// in the multithreaded apartment stays there and nothing is left. Neither copied nor moved: it
// belongs to its thread.
class ComApartment {
  public:
    ComApartment() {
        using Enter = HRESULT(WINAPI*)(LPVOID, DWORD);
        auto enter = win32::system_function<Enter>(L"ole32.dll", "CoInitializeEx");
        auto leave = win32::system_function<Leave>(L"ole32.dll", "CoUninitialize");
        if (enter != nullptr && leave != nullptr &&
            SUCCEEDED(enter(nullptr, COINIT_APARTMENTTHREADED))) {
            leave_ = leave;
            thread_ = ::GetCurrentThreadId();
        }
    }
    ~ComApartment() {
        if (leave_ != nullptr && ::GetCurrentThreadId() == thread_) {
            leave_();
        }
    }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;

  private:
    using Leave = void(WINAPI*)();
    Leave leave_ = nullptr;
    DWORD thread_ = 0;
};

// UI thread only.
win32::shell_backend::ShellOpen shell_open_stand_in = nullptr;
// Shell extensions may use COM, so the shell is called from inside a single-threaded apartment,
// entered before the first call.
std::unique_ptr<ComApartment> shell_apartment;
int shell_calls_running = 0;

// The shell may run a message loop of its own (an "open with" dialog, DDE).
bool shell_open(const std::wstring& target) {
    using ShellOpen = win32::shell_backend::ShellOpen;
    ShellOpen shell_execute = shell_open_stand_in != nullptr ? shell_open_stand_in
                                                             : win32::system_function<ShellOpen>(
                                                                   L"shell32.dll", "ShellExecuteW");
    if (shell_execute == nullptr) {
        return false;
    }
    if (!shell_apartment) {
        shell_apartment = std::make_unique<ComApartment>();
        register_service_cleanup(win32::shell_backend::leave_shell_apartment);
    }
    ++shell_calls_running;
    const INT_PTR result = reinterpret_cast<INT_PTR>(
        shell_execute(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOW));
    --shell_calls_running;
    return result > 32;
}

// The open command of the file class of ".htm", as the registry names it.
std::wstring browser_command() {
    auto read_default = [](HKEY root, const std::wstring& sub) -> std::wstring {
        HKEY raw = nullptr;
        if (::RegOpenKeyExW(root, sub.c_str(), 0, KEY_QUERY_VALUE, &raw) != ERROR_SUCCESS) {
            return {};
        }
        win32::RegKeyHandle key(raw);
        DWORD type = 0;
        DWORD bytes = 0;
        if (::RegQueryValueExW(key.get(), nullptr, nullptr, &type, nullptr, &bytes) !=
                ERROR_SUCCESS ||
            (type != REG_SZ && type != REG_EXPAND_SZ) || bytes == 0 || bytes > 64 * 1024) {
            return {};
        }
        std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
        if (::RegQueryValueExW(key.get(), nullptr, nullptr, &type,
                               reinterpret_cast<BYTE*>(value.data()), &bytes) != ERROR_SUCCESS) {
            return {};
        }
        value.resize(::wcsnlen(value.c_str(), value.size()));
        if (type == REG_EXPAND_SZ) {
            wchar_t expanded[4096];
            const DWORD n = ::ExpandEnvironmentStringsW(value.c_str(), expanded, 4096);
            if (n == 0 || n > 4096) {
                return {};
            }
            value = expanded;
        }
        return value;
    };
    const std::wstring file_class = read_default(HKEY_CLASSES_ROOT, L".htm");
    if (file_class.empty()) {
        return {};
    }
    return read_default(HKEY_CLASSES_ROOT, file_class + L"\\shell\\open\\command");
}

bool start_browser(const std::wstring& target) {
    std::wstring command = browser_command();
    if (command.empty()) {
        return false;
    }
    command += L' ';
    command += target;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &si, &pi)) {
        return false;
    }
    // Nothing waits for the browser; its handles go at once.
    win32::KernelHandle thread(pi.hThread);
    win32::KernelHandle process(pi.hProcess);
    return true;
}

}  // namespace

bool open_link(std::string_view target) {
    if (target.empty()) {
        return false;
    }
    const std::wstring wide = win32::widen(target);
    return shell_open(wide) || start_browser(wide);
}

}  // namespace zr::platform

namespace zr::win32::shell_backend {

void set_shell_open(ShellOpen open) {
    platform::shell_open_stand_in = open;
}

void leave_shell_apartment() {
    // The end sequence may run inside a shell call's own loop; leaving COM there would pull it
    // from under the call, so the apartment then lasts until the process ends.
    if (platform::shell_calls_running == 0 && platform::on_ui_thread()) {
        platform::shell_apartment.reset();
    }
}

}  // namespace zr::win32::shell_backend
