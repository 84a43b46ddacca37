// The window toolkit: windows realised from the constant definition tables in src/ui, addressed
// by the identities those tables give. UI thread only.
#pragma once

#include <cstdint>
#include <span>

namespace zr::toolkit {

using Handler = void (*)();

enum class ControlKind : std::uint8_t {
    kLabel,        // "Label"
    kHyperlink,    // "HyperLinker"
    kTimer,        // "Timer"
    kProgressBar,  // "ProcessBar"
    kZip,          // "ZIP"
};

struct Rgb {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    friend constexpr bool operator==(Rgb, Rgb) = default;
};

struct Rect {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    friend constexpr bool operator==(Rect, Rect) = default;
};

// One control of a window definition. Members that a kind does not use stay at their defaults.
struct ControlDef {
    int id = 0;
    ControlKind kind = ControlKind::kLabel;
    const char* name = "";
    Rect rect{};
    bool shown = false;
    const char* caption = "";
    int font_height = 0;           // labels: negative = character height in pixels
    Rgb text_colour{};             // labels: the text; hyperlinks: the normal state
    Rgb hover_colour{};            // hyperlinks
    Rgb visited_colour{};          // hyperlinks
    const char* web_address = "";  // hyperlinks: the target
    int period_ms = 0;             // timers: the period at creation, 0 = stopped
    Handler on_tick = nullptr;
};

struct WindowDef {
    int id = 0;
    const char* title = "";
    int width = 0;  // outer size, frame and title bar included
    int height = 0;
    Handler on_created = nullptr;
    std::span<const ControlDef> controls{};
};

// Loads a window (see ui::WindowId) without parent and not modal; returns when its creation event
// has run and it is shown. True when the window is open afterwards. An open window is activated,
// not copied.
bool load_window(int window);

// Timer period in ms (see ui::ControlId): negative counts as 0, the same value changes nothing,
// 0 stops the timer.
void set_timer_period(int control, int period_ms);

// The most a progress bar stores.
inline constexpr int kProgressPositionMax = 32767;

// Progress position: stored limited to 0..kProgressPositionMax, shown limited to the bar's 0..100.
void set_progress_position(int control, int position);

// Read-backs, for handlers and tests. A control of a window that is not open reads as 0.
bool is_window_open(int window);
int timer_period(int control);
int progress_position(int control);  // the stored value, 0..kProgressPositionMax
// True once the hyperlink's target was opened by its last click.
bool link_visited(int control);

// Sends the window a close request, as its close box does.
void close_window(int window);

// Runs a running timer's tick now, as if its period had elapsed; nothing for a stopped timer.
void fire_timer(int control);

// The definition of a window or control, or null when the identity is unknown.
const WindowDef* find_window_def(int window);
const ControlDef* find_control_def(int control);

}  // namespace zr::toolkit
