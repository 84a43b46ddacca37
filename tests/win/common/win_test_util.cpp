#include "win_test_util.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/win32/wide.h"

namespace zr::wintest {

std::optional<Child> spawn(const std::wstring& exe, const std::vector<std::wstring>& args,
                           const std::wstring& dir) {
    std::wstring line = L"\"" + exe + L"\"";
    for (const auto& a : args) {
        line += L" \"" + a + L"\"";
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          dir.empty() ? nullptr : dir.c_str(), &si, &pi)) {
        return std::nullopt;
    }
    ::CloseHandle(pi.hThread);
    return Child{pi.hProcess, pi.dwProcessId};
}

std::optional<DWORD> wait_exit(Child& child, DWORD timeout_ms) {
    if (::WaitForSingleObject(child.process, timeout_ms) != WAIT_OBJECT_0) {
        ::TerminateProcess(child.process, 99);
        ::WaitForSingleObject(child.process, 5000);
        ::CloseHandle(child.process);
        child.process = nullptr;
        return std::nullopt;
    }
    DWORD code = 0;
    ::GetExitCodeProcess(child.process, &code);
    ::CloseHandle(child.process);
    child.process = nullptr;
    return code;
}

namespace {
struct Search {
    DWORD pid;
    const std::wstring* title;
    const wchar_t* cls;
    std::vector<HWND> found;
};
BOOL CALLBACK collect(HWND hwnd, LPARAM lparam) {
    auto* s = reinterpret_cast<Search*>(lparam);
    DWORD pid = 0;
    ::GetWindowThreadProcessId(hwnd, &pid);
    if (pid != s->pid) {
        return TRUE;
    }
    if (!s->title->empty() && window_text(hwnd) != *s->title) {
        return TRUE;
    }
    if (s->cls != nullptr) {
        wchar_t name[64];
        ::GetClassNameW(hwnd, name, 64);
        if (std::wstring(name) != s->cls) {
            return TRUE;
        }
    }
    s->found.push_back(hwnd);
    return TRUE;
}
}  // namespace

std::vector<HWND> windows_of(DWORD pid, const std::wstring& title, const wchar_t* cls) {
    Search s{pid, &title, cls, {}};
    ::EnumWindows(collect, reinterpret_cast<LPARAM>(&s));
    return s.found;
}

HWND wait_window(DWORD pid, const std::wstring& title, DWORD timeout_ms, const wchar_t* cls) {
    HWND found = nullptr;
    pump_until(
        [&] {
            auto all = windows_of(pid, title, cls);
            for (HWND h : all) {
                if (::IsWindowVisible(h)) {
                    found = h;
                }
            }
            return found != nullptr;
        },
        timeout_ms);
    return found;
}

std::wstring read_utf16_of_utf8_file(const std::wstring& path) {
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return win32::widen(bytes);
}

std::wstring this_exe_dir() {
    wchar_t path[MAX_PATH * 4];
    const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
    std::wstring p(path, n);
    return p.substr(0, p.rfind(L'\\'));
}

std::wstring window_text(HWND hwnd) {
    wchar_t text[512];
    const int n = ::GetWindowTextW(hwnd, text, 512);
    return std::wstring(text, static_cast<size_t>(n));
}

std::wstring windows_path(std::wstring unix_path) {
    for (wchar_t& c : unix_path) {
        if (c == L'/') {
            c = L'\\';
        }
    }
    return L"Z:" + unix_path;
}

}  // namespace zr::wintest
