// The installation: everything after the whole package has arrived. Runs on the download
// service's worker thread and ends the updater; in the product it does not return.
#pragma once

namespace zr::install {

void run_installation();

}  // namespace zr::install
