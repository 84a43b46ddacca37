// startup_bench RUNS DIR UPDATER MINIMAL [BASELINE]: starts the updater, the minimal program
// and an earlier updater (when given) in turns, RUNS times each, from DIR, and times each from
// CreateProcess to its first visible top-level window. Prints one line per program: name,
// median, p90, min in ms.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

struct Search {
    DWORD pid;
    bool found;
};

BOOL CALLBACK visible_of(HWND hwnd, LPARAM lparam) {
    auto* s = reinterpret_cast<Search*>(lparam);
    DWORD pid = 0;
    ::GetWindowThreadProcessId(hwnd, &pid);
    if (pid == s->pid && ::IsWindowVisible(hwnd)) {
        s->found = true;
        return FALSE;
    }
    return TRUE;
}

// Milliseconds from the start of the process to its first visible window; -1 on failure.
double time_one(const std::wstring& exe, const std::wstring& dir) {
    LARGE_INTEGER freq;
    LARGE_INTEGER t0;
    LARGE_INTEGER t1;
    ::QueryPerformanceFrequency(&freq);
    std::wstring line = L"\"" + exe + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ::QueryPerformanceCounter(&t0);
    if (!::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          dir.c_str(), &si, &pi)) {
        return -1;
    }
    double ms = -1;
    for (int i = 0; i < 200000; ++i) {
        Search s{pi.dwProcessId, false};
        ::EnumWindows(visible_of, reinterpret_cast<LPARAM>(&s));
        if (s.found) {
            ::QueryPerformanceCounter(&t1);
            ms = 1000.0 * static_cast<double>(t1.QuadPart - t0.QuadPart) /
                 static_cast<double>(freq.QuadPart);
            break;
        }
        if (::WaitForSingleObject(pi.hProcess, 0) == WAIT_OBJECT_0) {
            break;
        }
        ::Sleep(0);
    }
    ::TerminateProcess(pi.hProcess, 0);
    ::WaitForSingleObject(pi.hProcess, 10000);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return ms;
}

void report(const char* name, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const double median = v[v.size() / 2];
    const double p90 = v[std::min(v.size() - 1, v.size() * 9 / 10)];
    std::printf("%s %.1f %.1f %.1f\n", name, median, p90, v.front());
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: startup_bench RUNS DIR UPDATER MINIMAL [BASELINE]\n");
        return 2;
    }
    const int runs = std::max(1, static_cast<int>(std::wcstol(argv[1], nullptr, 10)));
    const std::wstring dir = argv[2];
    // The programs in turns: the updater, the yardstick, and an earlier build of the updater.
    struct Program {
        const char* name;
        std::wstring exe;
        std::vector<double> times;
    };
    std::vector<Program> programs{{"zrupdater", argv[3], {}}, {"minimal", argv[4], {}}};
    if (argc > 5) {
        programs.push_back({"baseline", argv[5], {}});
    }
    // One warm-up each, then alternating, so that all see the same state of the machine.
    for (Program& p : programs) {
        time_one(p.exe, dir);
    }
    for (int i = 0; i < runs; ++i) {
        for (Program& p : programs) {
            const double t = time_one(p.exe, dir);
            if (t < 0) {
                std::fprintf(stderr, "run %d of %s failed\n", i, p.name);
                return 1;
            }
            p.times.push_back(t);
        }
    }
    for (const Program& p : programs) {
        report(p.name, p.times);
    }
    return 0;
}
