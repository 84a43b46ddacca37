// The installation: everything after the whole package has arrived. Runs on the installation's
// own thread (state/installation_thread.h) and ends the updater; in the product it does not
// return. Also the repair of an installation that was cut off, which start-up and the repair run
// do.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace zr::install {

// What the build decides for every installation.
struct InstallationValues {
    std::string_view trusted_keys;  // minisign public keys separated by ';'
    bool keep_previous = true;      // the checked package stays as kKeptPackage for the next run
};

// Installs the package of that name in the run directory if one of the trusted keys signed it,
// then starts the application again unless start_application is false (the elevated helper
// leaves that to the instance that waits for it).
void run_installation(std::string_view package_name, bool start_application,
                      const InstallationValues& values);

// The one argument that makes the updater only repair a cut-off installation and end, without a
// window: the run that the system starts at the next logon while an installation runs.
inline constexpr std::string_view kRepairArgument = "/repair";

// Our own value under the user's RunOnce key, one per journal of a run directory: two copies of
// the application in two folders don't take each other's repair, nor do two installations in
// one folder (the first to end would let go of the other's).
inline std::string repair_value_name(const std::string& run_directory, const std::string& journal) {
    std::uint32_t h = 2166136261u;  // FNV-1a over the path with its letters folded
    for (char c : run_directory) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    }
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(h));
    return std::string("ZrupdaterRepair-") + hex + "-" + journal;
}

// Puts right what a cut-off installation left in the run directory; each journal's repair at
// the next logon is registered again first and let go once that journal is done, so that it
// stays until a repair succeeds. True when nothing is left.
bool repair_run_directory(std::chrono::milliseconds busy_limit);

}  // namespace zr::install
