#include "state/start_mode.h"

#include <atomic>

namespace zr::state {
namespace {

std::atomic<StartMode> mode_of_process{StartMode::kUpdate};

}  // namespace

StartMode start_mode() {
    return mode_of_process.load();
}

void set_start_mode(StartMode mode) {
    mode_of_process.store(mode);
}

bool application_start_left_to_parent() {
    return start_mode() == StartMode::kElevatedHelper;
}

}  // namespace zr::state
