// The start of the update's one download: not at all while the run directory's rights show the
// failure, and in the run log either way.
#pragma once

namespace zr::ui {

// Adds the task of the task record at once; the service asks the user's proxy for each of
// its requests (TaskParam::systemProxy). UI thread; never waits.
void start_download_task();

}  // namespace zr::ui
