// How this process was started, as start-up read it from the command line (app/command_line.h),
// for the windows and the installation to act on.
#pragma once

#include <cstdint>

namespace zr::state {

enum class StartMode : std::uint8_t {
    kUpdate,          // the usual start, whatever else the command line holds
    kElevatedHelper,  // started elevated by an instance that could not write the run directory;
                      // updates as always but leaves the application's start to that instance
    kRepair,          // started by the system at logon while an installation ran: repairs the
                      // run directory and ends, without a window
};

// The mode of this process, found once at start-up; kUpdate until then. Any thread.
StartMode start_mode();
void set_start_mode(StartMode mode);

// The helper leaves the application's start to the instance that waits for it. Any thread.
bool application_start_left_to_parent();

}  // namespace zr::state
