// zr_windrive: finds and drives top-level windows by their exact title, for scripts.
//   zr_windrive wait TITLE [MS]   waits until such a window is visible; prints "x y w h"
//   zr_windrive escape TITLE      sends it the Escape key
//   zr_windrive close TITLE       sends it a close request
// Exit code 0 on success, 1 when no such window (in time), 2 on bad arguments.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

struct Search {
    const wchar_t* title;
    HWND found;
};

BOOL CALLBACK match(HWND hwnd, LPARAM lparam) {
    auto* s = reinterpret_cast<Search*>(lparam);
    wchar_t text[512];
    ::GetWindowTextW(hwnd, text, 512);
    if (std::wcscmp(text, s->title) == 0 && ::IsWindowVisible(hwnd)) {
        s->found = hwnd;
        return FALSE;
    }
    return TRUE;
}

HWND find(const wchar_t* title) {
    Search s{title, nullptr};
    ::EnumWindows(match, reinterpret_cast<LPARAM>(&s));
    return s.found;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        return 2;
    }
    const std::wstring command = argv[1];
    const wchar_t* title = argv[2];
    if (command == L"wait") {
        const DWORD ms = argc > 3 ? static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10)) : 10000;
        const DWORD start = ::GetTickCount();
        for (;;) {
            if (HWND w = find(title)) {
                RECT rc;
                ::GetWindowRect(w, &rc);
                std::printf("%ld %ld %ld %ld\n", rc.left, rc.top, rc.right - rc.left,
                            rc.bottom - rc.top);
                return 0;
            }
            if (::GetTickCount() - start > ms) {
                return 1;
            }
            ::Sleep(10);
        }
    }
    HWND w = find(title);
    if (w == nullptr) {
        return 1;
    }
    if (command == L"escape") {
        ::PostMessageW(w, WM_KEYDOWN, VK_ESCAPE, 0);
        return 0;
    }
    if (command == L"close") {
        ::PostMessageW(w, WM_CLOSE, 0, 0);
        return 0;
    }
    return 2;
}
