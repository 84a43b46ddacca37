// What tests and the end sequence need of the Win32 shell service (platform/shell.h). Inside
// src/platform/win32 and its tests only.
#pragma once

#include <windows.h>

namespace zr::win32::shell_backend {

// The shell's open call, in the form of ShellExecuteW. Tests put a stand-in here; null gives the
// shell's own back. UI thread.
using ShellOpen = HINSTANCE(WINAPI*)(HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, INT);
void set_shell_open(ShellOpen open);

// Leaves the COM apartment that the first shell call entered, unless a shell call is under way;
// the end sequence runs it as a service clean-up. UI thread.
void leave_shell_apartment();

}  // namespace zr::win32::shell_backend
