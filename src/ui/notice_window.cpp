// The notice window: a tenth of a second after it is shown it opens the update window, then it
// stays open and passive.
#include "platform/toolkit.h"
#include "ui/handlers.h"
#include "ui/window_defs.h"

namespace zr::ui {

void on_notice_created() {
    toolkit::set_timer_period(kNoticeTimer1, 100);
}

void on_notice_tick() {
    // Stopped before the load, which dispatches messages: no second tick can come.
    toolkit::set_timer_period(kNoticeTimer1, 0);
    toolkit::load_window(kUpdateWindow);
}

}  // namespace zr::ui
