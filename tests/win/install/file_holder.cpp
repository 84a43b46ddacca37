// file_holder PATH MS: another process that holds PATH open without sharing for MS milliseconds,
// then ends, as a virus scanner or a running application would. Ends with 1 when it can't open it.
#include <windows.h>

#include <string>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argc != 3) {
        return 2;
    }
    // The test looks whether the file is held yet by opening it for a moment: wait that out.
    auto open = [&] {
        return CreateFileW(argv[1], GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    };
    HANDLE h = open();
    for (int i = 0;
         i < 500 && h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION; ++i) {
        Sleep(10);
        h = open();
    }
    if (h == INVALID_HANDLE_VALUE) {
        return 1;
    }
    Sleep(static_cast<DWORD>(_wtoi(argv[2])));
    CloseHandle(h);
    return 0;
}
