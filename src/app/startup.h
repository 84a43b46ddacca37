// Start-up: from the platform's process start to the end of the event loop.
#pragma once

namespace zr::app {

// Called once on the main thread; returns 0 when the event loop has ended. The caller then ends
// the program with that code.
int start_up();

}  // namespace zr::app
