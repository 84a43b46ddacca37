// The start of the update's one task: through the user's proxy, and not at all while the run
// directory's rights show the failure.
#pragma once

namespace zr::ui {

// Adds the task of the task record, its `proxy` the first way of the user's proxy route for
// the package's address: at once, or, where the settings ask for auto-detection or a
// configuration script, from the UI thread once the download's look-up has answered
// (download::kProxyLookupLimitMs at most). UI thread; never waits.
void start_download_task();

}  // namespace zr::ui
