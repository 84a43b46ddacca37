#include <unistd.h>

#include <cfenv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/posix/headless.h"
#include "platform/program.h"
#include "platform/program_core.h"

namespace zr::platform {
namespace {

// Requests of other threads to the UI thread, taken by the event loop.
struct Request {
    bool end = false;
    int exit_code = 0;
    void (*task)(void*) = nullptr;
    void* context = nullptr;
    bool* done = nullptr;
};

std::string exe_path;
std::string run_dir;
std::thread::id ui_thread;
bool initialized = false;
std::mutex requests_mutex;
std::condition_variable requests_changed;
std::deque<Request> requests;

[[noreturn]] void exit_with(int exit_code) {
    std::fflush(nullptr);
    std::_Exit(exit_code);
}

[[noreturn]] void run_end_sequence(int exit_code) {
    exit_with(core::run_end_steps(exit_code));
}

void take_requests() {
    std::unique_lock lock(requests_mutex);
    while (!requests.empty()) {
        Request r = requests.front();
        requests.pop_front();
        if (r.end) {
            if (core::end_sequence_begun()) {
                continue;  // the running end sequence ends the process; the sender waits
            }
            lock.unlock();
            run_end_sequence(r.exit_code);
        }
        lock.unlock();
        if (!core::events_dropped()) {
            r.task(r.context);
        }
        lock.lock();
        *r.done = true;
        requests_changed.notify_all();
    }
}

// One turn of a loop: waits for a request, the next due timer or until done() (when given) is
// true, then takes the requests and the timers that are due.
void take_messages(bool (*done)()) {
    {
        std::unique_lock lock(requests_mutex);
        const auto due = posix::headless::next_due();
        auto pending = [done] { return !requests.empty() || (done != nullptr && done()); };
        if (due) {
            requests_changed.wait_until(lock, *due, pending);
        } else {
            requests_changed.wait(lock, pending);
        }
    }
    take_requests();
    posix::headless::tick_due(posix::headless::Clock::now());
}

}  // namespace

void initialize_platform(std::span<const toolkit::WindowDef> windows) {
    std::error_code ec;
    const std::string path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    exe_path = path;
    const size_t slash = path.rfind('/');
    run_dir = slash == std::string::npos ? std::string() : path.substr(0, slash);
    if (!run_dir.empty()) {
        // A failure changes nothing: paths are built from the run directory, not the current one.
        [[maybe_unused]] const int ignored = ::chdir(run_dir.c_str());
    }
    ui_thread = std::this_thread::get_id();
    initialized = true;
    core::set_definitions(windows);
}

void reset_floating_point_environment() {
    std::feclearexcept(FE_ALL_EXCEPT);
    std::fesetround(FE_TONEAREST);
#if defined(__GLIBC__)
    fedisableexcept(FE_ALL_EXCEPT);
#endif
}

int run_event_loop() {
    if (!posix::headless::any_window_open()) {
        return 0;
    }
    posix::headless::set_loop_running(true);
    while (!posix::headless::quit_requested() && posix::headless::any_window_open()) {
        take_messages(nullptr);
    }
    posix::headless::set_loop_running(false);
    return 0;
}

void take_messages_until(bool (*done)()) {
    while (!done()) {
        take_messages(done);
    }
}

void wake_ui_thread() {
    // Under the lock, so that a UI thread between its look at done() and its wait still sees it.
    std::lock_guard lock(requests_mutex);
    requests_changed.notify_all();
}

void end_program(int exit_code) {
    if (on_ui_thread() || !initialized) {
        run_end_sequence(exit_code);
    }
    {
        std::lock_guard lock(requests_mutex);
        requests.push_back(Request{true, exit_code, nullptr, nullptr, nullptr});
        requests_changed.notify_all();
    }
    // The UI thread ends the process while this thread waits; it never runs on.
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(24));
    }
}

void fatal_error(std::string_view text) {
    core::begin_fatal_error(text);
    std::fprintf(stderr, "错误: %.*s\n", static_cast<int>(text.size()), text.data());
    end_program(-1);
}

void call_on_ui_thread(void (*task)(void*), void* context) {
    if (on_ui_thread() || !initialized) {
        if (!core::events_dropped()) {
            task(context);
        }
        return;
    }
    bool done = false;
    std::unique_lock lock(requests_mutex);
    requests.push_back(Request{false, 0, task, context, &done});
    requests_changed.notify_all();
    requests_changed.wait(lock, [&] { return done; });
}

std::string run_directory() {
    return run_dir;
}

std::string executable_path() {
    return exe_path;
}

bool on_ui_thread() {
    return initialized && std::this_thread::get_id() == ui_thread;
}

}  // namespace zr::platform
