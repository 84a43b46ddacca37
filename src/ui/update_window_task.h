// The start of the update's one task: through the system's proxy, and not at all while the run
// directory's rights show the failure.
#pragma once

#include <optional>

#include "download/proxy_rules.h"

namespace zr::ui {

// Adds the task of the task record, its `proxy` set from the user's Internet settings: at
// once, or, where they ask for auto-detection or a configuration script, from the UI thread once
// the look-up on a thread of its own has answered (kProxyLookupLimitMs at most). UI thread; never
// waits.
void start_download_task();

// The proxy choice for the task once it was made, for the run's report. UI thread.
const std::optional<download::ProxyChoice>& proxy_choice();

}  // namespace zr::ui
