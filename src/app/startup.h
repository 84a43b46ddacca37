// Start-up: from the platform's process start to the end of the event loop.
#pragma once

#include <span>

#include "download/delta_source.h"
#include "install/installation.h"
#include "platform/toolkit.h"

namespace zr::app {

// Called once on the main thread; returns 0 when the event loop has ended. The caller then ends
// the program with that code.
int start_up();

// The whole program as the process entry runs it: start-up, then the end with its result. No
// exception leaves it; running out of memory is a fatal error.
[[noreturn]] void run_updater() noexcept;

// Steps of start_up() of their own, which the tests' probes run as the product does.

// The two windows with this build's values: the link of the notice window, the package that the
// update window fetches. For initialize_platform(); UI thread.
std::span<const toolkit::WindowDef> windows_of_this_build();

// The reader of the package that the last installation kept (install::kKeptPackage in the run
// directory), which the download calls on its connection thread, with the keys that the
// installation trusts; nothing when the values keep no package.
download::DeltaSourceMaker kept_package_reader(const install::InstallationValues& values);

// Start-up steps 3 and 4: the update state, the installation that its thread runs, the exit hook.
void create_update_state();

// Step 6: the event loop until both windows are closed, then the installation if one runs,
// which ends the run itself. Returns start-up's result. UI thread.
int run_until_the_windows_close();

}  // namespace zr::app
