// Program services: start-up of the platform, exit hooks, the event loop, the end of the program
// from any thread, the run directory and fatal errors.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/toolkit.h"

namespace zr::platform {

using ExitHook = void (*)();

// Must run first, on the main thread: records the run directory (the executable's folder
// without a trailing separator) and makes it the current directory, records the UI thread,
// prepares the window definitions (none: only the program services are ready).
void initialize_platform(std::span<const toolkit::WindowDef> windows = {});

// Rounding to nearest, every floating-point exception masked, on the calling thread.
void reset_floating_point_environment();

// Adds the hook unless it is registered already; hooks run once, in order, in the end sequence.
void register_exit_hook(ExitHook hook);

// Services (sockets, the download service) release their global resources here, after the exit
// hooks, in the order of registration. Same rule for a second registration.
void register_service_cleanup(ExitHook cleanup);

// Loads the notice window (non-modal, no parent); failure is fatal ("载入启动窗口失败").
void load_start_window();

// Takes and dispatches the UI thread's messages until the quit message; returns its exit code.
// Returns 0 at once when no window is open.
int run_event_loop();

// Never returns. On the UI thread it runs the end sequence; on any other thread it hands the end
// to the UI thread synchronously (also inside modal loops) and waits there until the process ends.
[[noreturn]] void end_program(int exit_code);

// Takes and dispatches the UI thread's messages, requests of other threads included, until done()
// is true: asked first, then after each message and after each wake_ui_thread(). A quit message
// changes nothing here: the last window has gone already. UI thread.
void take_messages_until(bool (*done)());

// A UI thread in take_messages_until() asks its condition again. Any thread.
void wake_ui_thread();

// Shows an error box without owner and ends with exit code -1 without running the exit hooks.
[[noreturn]] void fatal_error(std::string_view text);

// Runs task on the UI thread and returns when it has run: the one way for another thread to act
// on windows. Taken by the event loop and by modal loops alike; on the UI thread it runs at once.
// Dropped (not run) once the end sequence has begun.
void call_on_ui_thread(void (*task)(void*), void* context);

// A new copy of the run directory found at initialisation; empty when the path had no separator.
std::string run_directory();

// The executable's full path, as found at initialisation.
std::string executable_path();

// True on the thread that called initialize_platform().
bool on_ui_thread();

}  // namespace zr::platform
