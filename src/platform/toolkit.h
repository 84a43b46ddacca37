// The window toolkit: windows realised from the constant definition tables in src/ui, addressed
// by the identities those tables give. UI thread only.
#pragma once

namespace zr::toolkit {

// Loads a window (see ui::WindowId) without parent; returns when its creation event has run and
// it is shown. True when the window is open afterwards. An open window is activated, not copied.
bool load_window(int window, bool modal);

// Timer period in ms (see ui::ControlId): negative counts as 0, the same value changes nothing,
// 0 stops the timer.
void set_timer_period(int control, int period_ms);

// Progress position: stored limited to 0..32767, shown limited to the bar's 0..100.
void set_progress_position(int control, int position);

}  // namespace zr::toolkit
