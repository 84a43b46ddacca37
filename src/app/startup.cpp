#include "app/startup.h"

#include <new>

#include "app/update_state.h"
#include "platform/program.h"
#include "ui/window_defs.h"

namespace zr::app {

int start_up() {
    platform::initialize_platform(ui::window_definitions());
    platform::reset_floating_point_environment();
    create_update_state();
    platform::register_exit_hook(exit_hook);
    platform::load_start_window();
    platform::run_event_loop();
    return 0;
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
