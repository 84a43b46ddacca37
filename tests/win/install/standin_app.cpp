// A stand-in for the application in the Wine tests: it appends one line to standin.log beside
// itself and stays up (so that Taskkill has something to end).
#include <windows.h>

#include <string>

namespace {

std::wstring own_folder() {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring s(path, n);
    return s.substr(0, s.find_last_of(L'\\'));
}

void log_line(const std::wstring& text) {
    const std::wstring log = own_folder() + L"\\standin.log";
    HANDLE h = CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return;
    }
    const std::wstring line = text + L"\r\n";
    char buf[2048];
    const int n = WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), buf,
                                      sizeof buf, nullptr, nullptr);
    DWORD wrote = 0;
    WriteFile(h, buf, static_cast<DWORD>(n), &wrote, nullptr);
    CloseHandle(h);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    log_line(L"started " + std::to_wstring(ZR_V1) + L"." + std::to_wstring(ZR_V2));
    // An idle message loop, so that WaitForInputIdle sees it ready; ends after a minute.
    SetTimer(nullptr, 1, 60000, nullptr);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (msg.message == WM_TIMER) {
            break;
        }
        DispatchMessageW(&msg);
    }
    return 0;
}
