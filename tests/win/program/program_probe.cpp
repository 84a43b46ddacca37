// A small program for the program-services tests: each mode runs one way of starting or ending
// in a process of its own and writes what it saw (UTF-8) into the file named by argv[2].
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "app/startup.h"
#include "platform/program.h"
#include "platform/toolkit.h"
#include "platform/win32/wide.h"
#include "state/installation_thread.h"
#include "state/update_state.h"
#include "ui/window_defs.h"

// Mode "nomem" makes the allocation of the task record fail, as it would without memory;
// "nomem-for-good" every allocation after it too, as when memory has run out.
std::atomic<bool> fail_record_allocation{false};
std::atomic<bool> memory_stays_gone{false};
std::atomic<bool> memory_gone{false};

void* operator new(std::size_t size) {
    if (memory_gone) {
        throw std::bad_alloc();
    }
    if (fail_record_allocation && size == sizeof(zr::download::TaskParam)) {
        memory_gone = memory_stays_gone.load();
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size != 0 ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

std::wstring out_path;

void append(const std::string& line) {
    FILE* f = ::_wfopen(out_path.c_str(), L"ab");
    if (f != nullptr) {
        std::fputs((line + "\n").c_str(), f);
        std::fclose(f);
    }
}

int hook_runs = 0;
void probe_hook() {
    ++hook_runs;
    append("hook " + std::to_string(hook_runs) +
           (zr::platform::on_ui_thread() ? " ui" : " other-thread"));
}

void state_hook() {
    append(std::string("update_open=") +
           (zr::toolkit::is_window_open(zr::ui::kUpdateWindow) ? "1" : "0"));
}

// As the end-of-task handler starts it.
void start_installation() {
    zr::state::InstallationStart start;
    if (!start || !start.start(zr::state::Package{"zrvideo.zip", 1000, true})) {
        append("no installation");
    }
}

std::string current_directory() {
    wchar_t dir[MAX_PATH * 4];
    const DWORD n = ::GetCurrentDirectoryW(MAX_PATH * 4, dir);
    return zr::win32::narrow(std::wstring_view(dir, n));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        return 2;
    }
    const std::wstring mode = argv[1];
    out_path = argv[2];
    namespace platform = zr::platform;

    if (mode == L"record") {
        // Stands in for a web browser: keeps the arguments it was started with.
        std::string line;
        for (int i = 3; i < argc; ++i) {
            line += (i > 3 ? " " : "") + zr::win32::narrow(argv[i]);
        }
        append(line);
        return 0;
    }
    if (mode == L"nomem" || mode == L"nomem-for-good") {
        memory_stays_gone = mode == L"nomem-for-good";
        fail_record_allocation = true;
        zr::app::run_updater();
    }
    if (mode == L"rundir") {
        platform::initialize_platform();
        append(platform::run_directory());
        append(current_directory());
        return 0;
    }
    if (mode == L"hooks") {
        platform::initialize_platform();
        platform::register_exit_hook(probe_hook);
        platform::register_exit_hook(probe_hook);
        platform::end_program(7);
    }
    if (mode == L"fatal") {
        platform::initialize_platform();
        platform::register_exit_hook(probe_hook);
        platform::fatal_error("探针的致命错误");
    }
    if (mode == L"end-during-fatal") {
        platform::initialize_platform();
        platform::register_exit_hook(probe_hook);
        std::thread worker([] {
            ::Sleep(300);
            platform::end_program(0);
        });
        worker.detach();
        platform::fatal_error("探针的致命错误");
    }
    if (mode == L"end-inside-end") {
        platform::initialize_platform();
        // A hook that takes messages while a second end request comes from another thread.
        platform::register_exit_hook([] {
            std::thread([] { platform::end_program(9); }).detach();
            const DWORD start = ::GetTickCount();
            while (::GetTickCount() - start < 500) {
                MSG msg;
                while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                    ::DispatchMessageW(&msg);
                }
                ::Sleep(10);
            }
            append("hook done");
        });
        platform::end_program(4);
    }
    if (mode == L"end-from-thread") {
        platform::initialize_platform();
        platform::register_exit_hook(probe_hook);
        std::thread worker([] {
            ::Sleep(300);
            append("worker ends");
            platform::end_program(5);
        });
        worker.detach();
        // The end request must be taken inside this box's modal loop.
        ::MessageBoxW(nullptr, L"等待结束请求", L"探针", MB_OK);
        append("message box returned");
        return 3;
    }
    if (mode == L"end-waits-for-installation") {
        // The end that start-up runs once both windows are closed, while an installation runs:
        // messages go on being taken until the installation ends the program itself.
        platform::initialize_platform();
        platform::register_exit_hook(probe_hook);
        zr::state::create_update_state();
        zr::state::set_installation([](const zr::state::Package&) {
            append("installing");
            ::Sleep(300);
            platform::call_on_ui_thread(
                [](void*) { append(platform::on_ui_thread() ? "call taken ui" : "call taken"); },
                nullptr);
            append("installation ends");
            platform::end_program(8);
        });
        start_installation();
        zr::state::wait_for_installation();
        append("wait returned");
        platform::end_program(0);
    }
    if (mode == L"last-window-closed-during-installation") {
        // The last window closed while the installation runs: the event loop ends, the end waits.
        platform::initialize_platform(zr::app::windows_of_this_build());
        platform::register_exit_hook(probe_hook);
        platform::load_start_window();
        // No update window: on a loaded machine the notice window's first tick could come before
        // the installation closes it.
        zr::toolkit::set_timer_period(zr::ui::kNoticeTimer1, 0);
        zr::state::create_update_state();
        zr::state::set_installation([](const zr::state::Package&) {
            platform::call_on_ui_thread(
                [](void*) { zr::toolkit::close_window(zr::ui::kNoticeWindow); }, nullptr);
            ::Sleep(300);
            platform::call_on_ui_thread([](void*) { append("box answered"); }, nullptr);
            platform::end_program(0);
        });
        start_installation();
        const int code = platform::run_event_loop();
        append("loop " + std::to_string(code));
        zr::state::wait_for_installation();
        append("wait returned");
        platform::end_program(code);
    }
    if (mode == L"installation-returns") {
        platform::initialize_platform();
        platform::register_exit_hook(probe_hook);
        zr::state::create_update_state();
        zr::state::set_installation([](const zr::state::Package&) {
            ::Sleep(300);
            append("installation returns");
        });
        start_installation();
        zr::state::wait_for_installation();
        platform::end_program(4);
    }
    if (mode == L"notice-early") {
        platform::initialize_platform(zr::app::windows_of_this_build());
        zr::state::create_update_state();
        platform::register_exit_hook(zr::state::exit_hook);
        platform::register_exit_hook(state_hook);
        platform::load_start_window();
        // Queued ahead of the first tick, which only comes when the queue is empty.
        const auto* notice = zr::toolkit::find_window_def(zr::ui::kNoticeWindow);
        ::PostMessageW(::FindWindowW(nullptr, zr::win32::widen(notice->title).c_str()), WM_CLOSE, 0,
                       0);
        const int code = platform::run_event_loop();
        append("loop " + std::to_string(code));
        platform::end_program(code);
    }
    return 2;
}
