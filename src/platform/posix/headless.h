// The headless toolkit's side of the event loop (native builds): windows, timers and positions
// live in memory, timers tick on the steady clock.
#pragma once

#include <chrono>
#include <optional>

namespace zr::posix::headless {

using Clock = std::chrono::steady_clock;

bool any_window_open();
void set_loop_running(bool running);
bool quit_requested();
// The earliest time a running timer is due, if any runs.
std::optional<Clock::time_point> next_due();
// Ticks every timer that is due at now, once each.
void tick_due(Clock::time_point now);

}  // namespace zr::posix::headless
