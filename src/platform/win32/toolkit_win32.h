// What the program services need of the Win32 toolkit. Inside src/platform/win32 only.
#pragma once

#include <windows.h>

namespace zr::win32::toolkit_backend {

// Registers the window classes; UI thread, once.
void initialize();
bool any_window_open();
// While the event loop runs, the last destroyed window posts the quit message.
void set_loop_running(bool running);
// Hands a taken message out, in every loop of ours. Escape needs nothing here: the window
// procedure takes it, in other loops too.
void dispatch(const MSG& msg);

}  // namespace zr::win32::toolkit_backend
