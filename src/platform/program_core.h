// What both backends of the program services and the toolkit share: the window definitions, the
// gate that drops events during window creation and from the start of the end sequence, and the
// lists of exit hooks and service clean-ups. No OS calls here.
#pragma once

#include <span>

#include "platform/program.h"
#include "platform/toolkit.h"

namespace zr::platform::core {

void set_definitions(std::span<const toolkit::WindowDef> windows);
// After this no window can be loaded any more.
void release_definitions();
const toolkit::WindowDef* find_window(int window);
// The control's definition, and the window that defines it when owner is given.
const toolkit::ControlDef* find_control(int control, const toolkit::WindowDef** owner = nullptr);
// The start window is the first definition.
const toolkit::WindowDef* start_window();

// Handlers run only while this is true.
bool events_open();
// From here on every event to the updater's handlers is dropped. Any thread.
void drop_events();
bool events_dropped();

// While one lives, windows are being created and events are dropped, not queued.
class CreatingScope {
  public:
    CreatingScope();
    ~CreatingScope();
    CreatingScope(const CreatingScope&) = delete;
    CreatingScope& operator=(const CreatingScope&) = delete;
};

// Runs a handler of the updater when events are open. An exception from it is fatal: it must
// not unwind through a window procedure or the event loop.
void deliver(toolkit::Handler handler) noexcept;

void add_exit_hook(ExitHook hook);
void add_cleanup(ExitHook cleanup);

// A fatal error begins: events dropped, the exit hooks forgotten, and any end that comes from
// here on ends with -1. The text goes to the run log.
void begin_fatal_error(std::string_view text);

// The end sequence up to the end of the process: events dropped from its start; the first caller
// then releases the definitions and runs each exit hook once, in order, and the services'
// clean-ups. Returns the exit code the process ends with (-1 after a fatal error).
int run_end_steps(int exit_code) noexcept;
bool end_sequence_begun();

}  // namespace zr::platform::core
