// The build-time settings (CMake cache variables, written into the generated zr_settings.h), read
// here and nowhere else, and handed down from start-up as values: the windows' link, the package's
// source, the installation's trusted keys and whether it keeps the package.
#pragma once

#include <string_view>

#include "install/installation.h"
#include "ui/update_window.h"
#include "ui/window_defs.h"

namespace zr::app {

struct BuildValues {
    std::string_view updater_version;  // of the version record, "2.0.0.0"
    ui::Link link;
    ui::PackageSource package;
    install::InstallationValues installation;
};

// This build's values. Any thread.
const BuildValues& build_values();

}  // namespace zr::app
