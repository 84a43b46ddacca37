#include "platform/program_core.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/run_log.h"

namespace zr::platform::core {
namespace {

std::span<const toolkit::WindowDef> definitions;
std::atomic<bool> dropped{false};
std::atomic<bool> end_begun{false};
// Set while a fatal error is shown: an end request that comes meanwhile still ends with -1.
std::atomic<bool> fatal{false};
int creating = 0;  // UI thread only

// A fatal error on another thread may clear the hooks while the UI thread registers one.
std::mutex hooks_mutex;
std::vector<ExitHook> exit_hooks;
std::vector<ExitHook> cleanups;

void add_once(std::vector<ExitHook>& list, ExitHook hook) {
    if (hook == nullptr) {
        return;
    }
    std::lock_guard lock(hooks_mutex);
    if (std::find(list.begin(), list.end(), hook) == list.end()) {
        list.push_back(hook);
    }
}

std::vector<ExitHook> take(std::vector<ExitHook>& list) {
    std::lock_guard lock(hooks_mutex);
    return std::exchange(list, {});
}

}  // namespace

void set_definitions(std::span<const toolkit::WindowDef> windows) {
    definitions = windows;
}

void release_definitions() {
    definitions = {};
}

const toolkit::WindowDef* find_window(int window) {
    for (const toolkit::WindowDef& def : definitions) {
        if (def.id == window) {
            return &def;
        }
    }
    return nullptr;
}

const toolkit::ControlDef* find_control(int control, const toolkit::WindowDef** owner) {
    for (const toolkit::WindowDef& def : definitions) {
        for (const toolkit::ControlDef& c : def.controls) {
            if (c.id == control) {
                if (owner != nullptr) {
                    *owner = &def;
                }
                return &c;
            }
        }
    }
    return nullptr;
}

const toolkit::WindowDef* start_window() {
    return definitions.empty() ? nullptr : &definitions.front();
}

bool events_open() {
    return creating == 0 && !dropped.load();
}
void drop_events() {
    dropped.store(true);
}
bool events_dropped() {
    return dropped.load();
}

CreatingScope::CreatingScope() {
    ++creating;
}
CreatingScope::~CreatingScope() {
    --creating;
}

void deliver(toolkit::Handler handler) noexcept {
    if (handler == nullptr || !events_open()) {
        return;
    }
    try {
        handler();
    } catch (const std::bad_alloc&) {
        fatal_error("内存不足");
    } catch (...) {
        fatal_error("程序内部错误");
    }
}

void add_exit_hook(ExitHook hook) {
    add_once(exit_hooks, hook);
}
void add_cleanup(ExitHook cleanup) {
    add_once(cleanups, cleanup);
}

void begin_fatal_error(std::string_view text) {
    // Often the end of a run out of memory: the line is the one thing here that may need some.
    try {
        runlog::write("fatal error: " + std::string(text));
    } catch (...) {
    }
    drop_events();
    take(exit_hooks);
    fatal.store(true);
}

int run_end_steps(int exit_code) noexcept {
    const bool first = !end_begun.exchange(true);
    drop_events();
    if (first) {
        release_definitions();
        // The end tests nothing: a hook or service that fails does not stop it.
        for (ExitHook hook : take(exit_hooks)) {
            try {
                hook();
            } catch (...) {
            }
        }
        for (ExitHook cleanup : take(cleanups)) {
            try {
                cleanup();
            } catch (...) {
            }
        }
    }
    const int code = fatal.load() ? -1 : exit_code;
    if (first) {
        try {
            runlog::write("exit code " + std::to_string(code));
        } catch (...) {
        }
    }
    return code;
}

bool end_sequence_begun() {
    return end_begun.load();
}

}  // namespace zr::platform::core

namespace zr::platform {

// The same on every backend: the lists live in the core, the window in the toolkit.
void register_exit_hook(ExitHook hook) {
    core::add_exit_hook(hook);
}
void register_service_cleanup(ExitHook cleanup) {
    core::add_cleanup(cleanup);
}

void load_start_window() {
    const toolkit::WindowDef* start = core::start_window();
    if (start == nullptr || !toolkit::load_window(start->id)) {
        fatal_error("载入启动窗口失败");
    }
}

}  // namespace zr::platform

namespace zr::toolkit {

const WindowDef* find_window_def(int window) {
    return platform::core::find_window(window);
}
const ControlDef* find_control_def(int control) {
    return platform::core::find_control(control);
}

}  // namespace zr::toolkit
