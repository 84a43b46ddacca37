// The UI thread's one message loop, which every wait of the program services, the toolkit and
// the elevation service on the UI thread goes through: each message is handed out through the
// toolkit's dispatch, and the requests of other threads (sent messages) are taken in it, in every
// wait alike. Inside src/platform/win32 and its tests only.
#pragma once

#include <windows.h>

#include <optional>

namespace zr::win32 {

// What ends the loop; any that is given does.
struct LoopEnd {
    // Asked before the first wait, after each message and after each wake_ui_thread().
    bool (*done)() = nullptr;
    // The object is signalled (a process that ends, say).
    HANDLE object = nullptr;
    // The quit message: its exit code is returned. Otherwise a quit message is dropped, since
    // the last window has gone already, which whoever waits knows.
    bool quit = false;
    // No message waits any more; a quit message met on the way is kept for the loop after it.
    bool nothing_waiting = false;
};

// UI thread. The quit message's exit code when that ended it.
std::optional<int> take_messages(const LoopEnd& end);

}  // namespace zr::win32
