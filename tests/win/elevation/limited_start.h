// Starting a program as a user of the Administrators group starts it under UAC: with the
// limited half of the token pair (TokenLinkedToken), or with this process's own token.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace zr::wintest {

struct Started {
    HANDLE process = nullptr;
    DWORD pid = 0;
};

inline std::optional<Started> start_with_token(const std::wstring& exe,
                                               const std::vector<std::wstring>& args,
                                               const std::wstring& dir, bool limited) {
    std::wstring line = L"\"" + exe + L"\"";
    for (const auto& a : args) {
        line += L" " + a;
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    const wchar_t* cwd = dir.empty() ? nullptr : dir.c_str();
    BOOL ok = FALSE;
    if (!limited) {
        ok = ::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, cwd,
                              &si, &pi);
    } else {
        HANDLE own = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(),
                                TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY, &own)) {
            return std::nullopt;
        }
        // Wine hands out the limited token itself, linked to the full one, so that the child's
        // "runas" elevates as it would on Windows; a duplicate would lose that link.
        TOKEN_LINKED_TOKEN linked{};
        DWORD size = 0;
        if (::GetTokenInformation(own, TokenLinkedToken, &linked, sizeof linked, &size)) {
            ok = ::CreateProcessAsUserW(linked.LinkedToken, exe.c_str(), line.data(), nullptr,
                                        nullptr, FALSE, 0, nullptr, cwd, &si, &pi);
        }
        if (linked.LinkedToken != nullptr) {
            ::CloseHandle(linked.LinkedToken);
        }
        ::CloseHandle(own);
    }
    if (!ok) {
        return std::nullopt;
    }
    ::CloseHandle(pi.hThread);
    return Started{pi.hProcess, pi.dwProcessId};
}

}  // namespace zr::wintest
