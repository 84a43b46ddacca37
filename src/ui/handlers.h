// The four handlers that the window definitions bind; all run on the UI thread.
#pragma once

namespace zr::ui {

void on_notice_created();  // notice window, creation event
void on_notice_tick();     // "时钟1", tick event
void on_update_created();  // update window, creation event
void on_update_tick();     // "时钟", tick event

}  // namespace zr::ui
