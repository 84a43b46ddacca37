// The least a Win32 program does to show one window: the yardstick for the updater's start-up.
#include <windows.h>

namespace {

LRESULT CALLBACK proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) noexcept {
    // Closing the window destroys it through DefWindowProcW; the quit message posted here is what
    // then ends the loop in wWinMain.
    if (message == WM_DESTROY) {
        ::PostQuitMessage(0);
        return 0;
    }
    return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = proc;
    wc.hInstance = instance;
    wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    // A system colour index serves as a class brush only with 1 added.
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = L"MinimalWindow";
    ::RegisterClassExW(&wc);
    // Centred by its outer size: on a 1920 x 1080 screen the corner is at 736, 429.
    HWND hwnd = ::CreateWindowExW(
        0, L"MinimalWindow", L"minimal", WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU,
        (::GetSystemMetrics(SM_CXSCREEN) - 447) / 2, (::GetSystemMetrics(SM_CYSCREEN) - 222) / 2,
        447, 222, nullptr, nullptr, instance, nullptr);
    ::ShowWindow(hwnd, SW_SHOW);
    ::UpdateWindow(hwnd);
    MSG msg;
    // Zero means the quit message and -1 an error; both end the loop.
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    return 0;
}
