// Reads a file that the download service may still hold open for writing, as its sharing allows.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>

namespace zr::download {

inline std::string read_all(const std::filesystem::path& p) {
    HANDLE h = ::CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return "<cannot open>";
    }
    std::string out;
    char buf[65536];
    DWORD n = 0;
    while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) {
        out.append(buf, n);
    }
    ::CloseHandle(h);
    return out;
}

}  // namespace zr::download
