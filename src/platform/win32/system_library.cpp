#include "platform/win32/system_library.h"

#include <string>

namespace zr::win32 {

HMODULE system_library(const wchar_t* dll) {
    wchar_t folder[MAX_PATH + 1];
    const UINT n = ::GetSystemDirectoryW(folder, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) {
        return nullptr;
    }
    const std::wstring path = std::wstring(folder, n) + L'\\' + dll;
    // With a full path, the altered search order looks for the DLL's imports in its own folder
    // first, not in the application's.
    return ::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

HMODULE side_by_side_library(const wchar_t* dll) {
    ACTCTX_SECTION_KEYED_DATA found{};
    found.cbSize = sizeof found;
    // Only a name that the activation context redirects is loaded by name: the loader then
    // takes the assembly's copy before it looks at any folder.
    if (::FindActCtxSectionStringW(0, nullptr, ACTIVATION_CONTEXT_SECTION_DLL_REDIRECTION, dll,
                                   &found)) {
        return ::LoadLibraryW(dll);
    }
    return system_library(dll);
}

}  // namespace zr::win32
