#include "app/startup.h"

#include <new>

#include "app/elevation.h"
#include "app/start_mode.h"
#include "app/update_state.h"
#include "install/installation.h"
#include "platform/elevation.h"
#include "platform/program.h"
#include "ui/window_defs.h"

namespace zr::app {
namespace {

// At start-up a held file is not waited for long: the installation tries again after Taskkill.
constexpr std::chrono::milliseconds kStartUpBusyLimit{1000};
constexpr std::chrono::milliseconds kRepairBusyLimit{10000};

}  // namespace

int start_up() {
    platform::initialize_platform(ui::window_definitions());
    // The one look at the command line: our own starts, each with its one argument.
    set_start_mode(start_mode_from(platform::command_line()));
    // Started by the system at logon while an installation ran: put right what it left, no
    // window.
    if (start_mode() == StartMode::kRepair) {
        install::repair_run_directory(kRepairBusyLimit);
        return 0;
    }
    platform::reset_floating_point_environment();
    create_update_state();
    platform::register_exit_hook(exit_hook);
    // A folder that needs administrator rights is updated by an elevated helper, which this
    // instance has waited for and followed with the application's start.
    if (settle_run_directory_rights() == RightsStep::kHandedOver) {
        return 0;
    }
    platform::load_start_window();
    // What a cut-off installation left (and a replaced updater that was still running) is put
    // right before the download begins; the notice window is already on screen meanwhile.
    install::repair_run_directory(kStartUpBusyLimit);
    platform::run_event_loop();
    return exit_code_when_windows_closed();
}

void run_updater() noexcept {
    try {
        platform::end_program(start_up());
    } catch (const std::bad_alloc&) {
        platform::fatal_error("内存不足");
    } catch (...) {
        platform::fatal_error("程序内部错误");
    }
}

}  // namespace zr::app
