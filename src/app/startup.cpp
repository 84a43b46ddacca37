#include "app/startup.h"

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

}  // namespace zr::app
