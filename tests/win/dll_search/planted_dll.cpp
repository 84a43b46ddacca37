// A stand-in for a system DLL, planted under that DLL's name where the loader looks first for a
// program that does not say where its DLLs are. When loaded it leaves "<its path>.loaded" beside
// itself, so that a test sees it was taken even after the process has ended.
#include <windows.h>

extern "C" {
// The functions that the updater takes from the DLLs it stands in for, so that a program that
// imports them starts with the stand-in and is caught, not stopped by the loader. All fail.
__declspec(dllexport) DWORD WINAPI GetFileVersionInfoSizeW(LPCWSTR, LPDWORD) {
    return 0;
}
__declspec(dllexport) BOOL WINAPI GetFileVersionInfoW(LPCWSTR, DWORD, DWORD, LPVOID) {
    return FALSE;
}
__declspec(dllexport) BOOL WINAPI VerQueryValueW(LPCVOID, LPCWSTR, LPVOID*, PUINT) {
    return FALSE;
}
__declspec(dllexport) void* WINAPI InitSecurityInterfaceW() {
    return nullptr;
}
}

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        wchar_t mark[MAX_PATH + 16];
        const DWORD n = ::GetModuleFileNameW(module, mark, MAX_PATH + 1);
        if (n > 0 && n <= MAX_PATH) {
            ::lstrcatW(mark, L".loaded");
            const HANDLE file = ::CreateFileW(mark, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                              FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file != INVALID_HANDLE_VALUE) {
                ::CloseHandle(file);
            }
        }
    }
    return TRUE;
}
