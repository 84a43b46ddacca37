#include <algorithm>
#include <memory>
#include <vector>

#include "platform/posix/headless.h"
#include "platform/program.h"
#include "platform/program_core.h"
#include "platform/toolkit.h"

namespace zr::toolkit {
namespace {

using posix::headless::Clock;

struct ControlState {
    const ControlDef* def = nullptr;
    int period = 0;
    int position = 0;
    Clock::time_point due;
};

struct OpenWindow {
    const WindowDef* def = nullptr;
    bool shown = false;
    std::vector<ControlState> controls;
};

// UI thread only.
std::vector<std::unique_ptr<OpenWindow>> open_windows;
bool loop_running = false;
bool quit = false;

OpenWindow* find_open(int window) {
    for (auto& w : open_windows) {
        if (w->def->id == window) {
            return w.get();
        }
    }
    return nullptr;
}

ControlState* find_state(int control) {
    for (auto& w : open_windows) {
        for (ControlState& c : w->controls) {
            if (c.def->id == control) {
                return &c;
            }
        }
    }
    return nullptr;
}

void start(ControlState& c, int period) {
    c.period = period;
    c.due = Clock::now() + std::chrono::milliseconds(period);
}

}  // namespace

bool load_window(int window) {
    if (!platform::on_ui_thread()) {
        return false;
    }
    const WindowDef* def = platform::core::find_window(window);
    if (def == nullptr) {
        return false;
    }
    if (find_open(window) != nullptr) {
        return true;
    }
    OpenWindow* w = nullptr;
    {
        platform::core::CreatingScope creating;
        auto record = std::make_unique<OpenWindow>();
        record->def = def;
        record->controls.resize(def->controls.size());
        for (size_t i = 0; i < def->controls.size(); ++i) {
            ControlState& c = record->controls[i];
            c.def = &def->controls[i];
            if (c.def->kind == ControlKind::kTimer && c.def->period_ms > 0) {
                start(c, c.def->period_ms);
            }
        }
        w = record.get();
        open_windows.push_back(std::move(record));
    }
    platform::core::deliver(def->on_created);
    if (find_open(window) != w) {
        return false;
    }
    w->shown = true;
    return true;
}

void set_timer_period(int control, int period_ms) {
    ControlState* c = find_state(control);
    if (c == nullptr || c->def->kind != ControlKind::kTimer) {
        return;
    }
    const int period = std::max(0, period_ms);
    if (period != c->period) {
        start(*c, period);
    }
}

void set_progress_position(int control, int position) {
    ControlState* c = find_state(control);
    if (c != nullptr && c->def->kind == ControlKind::kProgressBar) {
        c->position = std::clamp(position, 0, kProgressPositionMax);
    }
}

bool is_window_open(int window) {
    return find_open(window) != nullptr;
}

int timer_period(int control) {
    const ControlState* c = find_state(control);
    return c != nullptr ? c->period : 0;
}

int progress_position(int control) {
    const ControlState* c = find_state(control);
    return c != nullptr ? c->position : 0;
}

// Headless: nothing can be opened, so no link is ever visited.
bool link_visited(int) {
    return false;
}

void close_window(int window) {
    auto it = std::find_if(open_windows.begin(), open_windows.end(),
                           [window](const auto& w) { return w->def->id == window; });
    if (it == open_windows.end()) {
        return;
    }
    open_windows.erase(it);
    if (open_windows.empty() && loop_running && !platform::core::events_dropped()) {
        quit = true;
    }
}

void fire_timer(int control) {
    const ControlState* c = find_state(control);
    if (c != nullptr && c->def->kind == ControlKind::kTimer && c->period > 0) {
        platform::core::deliver(c->def->on_tick);
    }
}

}  // namespace zr::toolkit

namespace zr::posix::headless {

bool any_window_open() {
    return !toolkit::open_windows.empty();
}

void set_loop_running(bool running) {
    toolkit::loop_running = running;
    toolkit::quit = false;
}

bool quit_requested() {
    return toolkit::quit;
}

std::optional<Clock::time_point> next_due() {
    std::optional<Clock::time_point> due;
    for (auto& w : toolkit::open_windows) {
        for (const auto& c : w->controls) {
            if (c.period > 0 && (!due || c.due < *due)) {
                due = c.due;
            }
        }
    }
    return due;
}

void tick_due(Clock::time_point now) {
    // Collect first: a tick handler may open or close windows.
    std::vector<int> due;
    for (auto& w : toolkit::open_windows) {
        for (auto& c : w->controls) {
            if (c.period > 0 && c.due <= now) {
                // One tick waits when the loop was busy, never several.
                c.due = now + std::chrono::milliseconds(c.period);
                due.push_back(c.def->id);
            }
        }
    }
    for (int id : due) {
        toolkit::fire_timer(id);
    }
}

}  // namespace zr::posix::headless
