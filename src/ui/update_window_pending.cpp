// PENDING: placeholder until the update window's handlers land; they do nothing.
#include "ui/handlers.h"

namespace zr::ui {

void on_update_created() {}
void on_update_tick() {}

}  // namespace zr::ui
