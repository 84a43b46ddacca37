// The installation: everything after the whole package has arrived. Runs on the download
// service's worker thread and ends the updater; in the product it does not return. Also the
// repair of an installation that was cut off, which start-up and the repair run do.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace zr::install {

void run_installation();

// The one argument that makes the updater only repair a cut-off installation and end, without a
// window: the run that the system starts at the next logon while an installation runs.
inline constexpr std::string_view kRepairArgument = "/repair";
bool is_repair_run(const std::vector<std::string>& arguments);

// Puts right what a cut-off installation left in the run directory, and once nothing is left,
// lets go of the repair at the next logon. True when nothing is left.
bool repair_run_directory(std::chrono::milliseconds busy_limit);

}  // namespace zr::install
