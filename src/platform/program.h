// Program services: start-up of the platform, exit hooks, the event loop, the end of the program
// from any thread, the run directory and fatal errors.
#pragma once

#include <string>
#include <string_view>

namespace zr::platform {

using ExitHook = void (*)();

// Must run first, on the main thread: records the run directory (the executable's folder
// without a trailing separator) and makes it the current directory, records the UI thread,
// prepares the window definitions.
void initialize_platform();

// Adds the hook unless it is registered already; hooks run once, in order, in the end sequence.
void register_exit_hook(ExitHook hook);

// Loads the notice window (non-modal, no parent); failure is fatal ("载入启动窗口失败").
void load_start_window();

// Takes and dispatches the UI thread's messages until the quit message; returns its exit code.
int run_event_loop();

// Never returns. On the UI thread it runs the end sequence; on any other thread it hands the end
// to the UI thread synchronously (also inside modal loops) and waits there until the process ends.
[[noreturn]] void end_program(int exit_code);

// Shows an error box without owner and ends with exit code -1 without running the exit hooks.
[[noreturn]] void fatal_error(std::string_view text);

// A new copy of the run directory found at initialisation; empty when the path had no separator.
std::string run_directory();

// True on the thread that called initialize_platform().
bool on_ui_thread();

}  // namespace zr::platform
