// What the program services need of the Win32 toolkit. Inside src/platform/win32 only.
#pragma once

#include <windows.h>

namespace zr::win32::toolkit_backend {

// Registers the window classes; UI thread, once.
void initialize();
bool any_window_open();
// While the event loop runs, the last destroyed window posts the quit message.
void set_loop_running(bool running);
// Keys that the toolkit handles for every window of ours (Escape); true when taken.
bool pre_translate(const MSG& msg);

}  // namespace zr::win32::toolkit_backend
