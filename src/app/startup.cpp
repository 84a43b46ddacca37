#include "app/startup.h"

#include <new>

#include "app/elevation.h"
#include "app/update_state.h"
#include "install/extraction.h"
#include "platform/program.h"
#include "ui/window_defs.h"

namespace zr::app {

int start_up() {
    platform::initialize_platform(ui::window_definitions());
    platform::reset_floating_point_environment();
    create_update_state();
    platform::register_exit_hook(exit_hook);
    // A folder that needs administrator rights is updated by an elevated helper, which this
    // instance has waited for and followed with the application's start.
    if (settle_run_directory_rights() == RightsStep::kHandedOver) {
        return 0;
    }
    platform::load_start_window();
    // A replaced updater that was still running when it was renamed aside can go now; the
    // notice window is already on screen, so nobody waits for this.
    install::remove_leftovers(platform::run_directory());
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
