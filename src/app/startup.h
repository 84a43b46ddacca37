// Start-up: from the platform's process start to the end of the event loop.
#pragma once

namespace zr::app {

// Called once on the main thread; returns 0 when the event loop has ended. The caller then ends
// the program with that code.
int start_up();

// The whole program as the process entry runs it: start-up, then the end with its result. No
// exception leaves it; running out of memory is a fatal error.
[[noreturn]] void run_updater() noexcept;

}  // namespace zr::app
