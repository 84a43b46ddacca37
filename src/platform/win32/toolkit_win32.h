// What the program services need of the Win32 toolkit. Inside src/platform/win32 only.
#pragma once

#include <windows.h>

namespace zr::win32::toolkit_backend {

// Registers the window classes; UI thread, once.
void initialize();
bool any_window_open();
// While the event loop runs, the last destroyed window posts the quit message.
void set_loop_running(bool running);
// Hands a taken message out; Escape on any window of ours is its close request.
void dispatch(const MSG& msg);

// The shell's open call, in the form of ShellExecuteW. Tests put a stand-in here; null gives the
// shell's own back. UI thread.
using ShellOpen = HINSTANCE(WINAPI*)(HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, INT);
void set_shell_open(ShellOpen open);
// Leaves the COM apartment that the first shell call entered, unless a shell call is under way;
// the end sequence runs it as a service clean-up. UI thread.
void leave_shell_apartment();

}  // namespace zr::win32::toolkit_backend
