// The build-time settings (CMake cache variables, written into the generated zr_settings.h), read
// here and nowhere else, and handed down from start-up as values: the windows' link, the package's
// source, the installation's trusted keys.
#pragma once

#include <string_view>

#include "ui/update_window.h"
#include "ui/window_defs.h"

namespace zr::app {

struct BuildValues {
    std::string_view updater_version;  // of the version record, "2.0.0.0"
    ui::Link link;
    ui::PackageSource package;
    std::string_view trusted_keys;  // minisign public keys separated by ';'
};

// This build's values. Any thread.
const BuildValues& build_values();

}  // namespace zr::app
