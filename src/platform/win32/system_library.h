// Functions of system DLLs that are loaded when first needed, not at start-up, where the user
// waits for the notice window. The search path is System32 only (initialize_platform), and the
// manifest's activation context still picks version 6 of the common controls. Inside
// src/platform/win32 only.
#pragma once

#include <windows.h>

namespace zr::win32 {

// Null when the DLL or the function is missing. A DLL loaded here stays for the process's life.
template <typename Fn>
Fn system_function(const wchar_t* dll, const char* name) {
    HMODULE module = ::GetModuleHandleW(dll);
    if (module == nullptr) {
        module = ::LoadLibraryW(dll);
    }
    FARPROC proc = module != nullptr ? ::GetProcAddress(module, name) : nullptr;
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(proc));
}

}  // namespace zr::win32
