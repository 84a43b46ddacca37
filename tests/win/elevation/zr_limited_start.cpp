// zr_limited_start [--as-is] EXE [ARG...]: starts EXE as Explorer would for a user of the
// Administrators group under UAC (not elevated; --as-is: with this process's token), prints
// "pid N", waits for its end, prints "exit N" and ends with its exit code. The end-to-end cases
// start the updater through it.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "limited_start.h"

int wmain(int argc, wchar_t** argv) {
    int first = 1;
    bool limited = true;
    if (argc > 1 && std::wcscmp(argv[1], L"--as-is") == 0) {
        limited = false;
        ++first;
    }
    if (argc <= first) {
        std::fprintf(stderr, "usage: zr_limited_start [--as-is] EXE [ARG...]\n");
        return 2;
    }
    std::vector<std::wstring> args(argv + first + 1, argv + argc);
    auto started = zr::wintest::start_with_token(argv[first], args, L"", limited);
    if (!started) {
        std::fprintf(stderr, "cannot start: error %lu\n", ::GetLastError());
        return 3;
    }
    std::printf("pid %lu\n", started->pid);
    std::fflush(stdout);
    ::WaitForSingleObject(started->process, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(started->process, &code);
    ::CloseHandle(started->process);
    std::printf("exit %lu\n", code);
    std::fflush(stdout);
    return static_cast<int>(code);
}
