// The system's DLLs that are not imported but loaded when first needed: not at start-up, where
// the user waits for the notice window, and never from where the loader would look first. A DLL
// that is not one of the system's known DLLs is found by name in the application's folder before
// System32 wherever the search restriction of initialize_platform is missing (Windows 7 without
// its update), and the run directory receives downloaded files. So every load names the file in
// System32, and the DLL's own imports are looked for beside it. Inside src/platform/win32 only.
#pragma once

#include <windows.h>

namespace zr::win32 {

// System32's copy of dll (a bare file name), loaded once and kept for the process's life. Null
// when it is missing; GetLastError() then says why.
HMODULE system_library(const wchar_t* dll);

// comctl32 and the other DLLs of the manifest's side-by-side assemblies: the copy that the
// activation context names (common controls 6, from the system's assembly store), else
// System32's. Never the application's folder.
HMODULE side_by_side_library(const wchar_t* dll);

// A function of a module loaded above; null when the module or the function is missing.
template <typename Fn>
Fn library_function(HMODULE module, const char* name) {
    FARPROC proc = module != nullptr ? ::GetProcAddress(module, name) : nullptr;
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(proc));
}

template <typename Fn>
Fn system_function(const wchar_t* dll, const char* name) {
    return library_function<Fn>(system_library(dll), name);
}

}  // namespace zr::win32
