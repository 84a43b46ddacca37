// The update state: the process-wide variables of the update that start-up, the windows and the
// download's events share (the start mode beside them, in start_mode.h). The task record and
// the download object exist from start-up until the exit hook has run.
#pragma once

#include "download/download.h"
#include "download/task_param.h"

namespace zr::state {

// Empty ("") until the update window exists, then the constant "zrvideo.zip". Never owns storage.
const char* package_name();
void set_package_name(const char* constant);

// The record of the download task (TaskParam), which the update window fills and add_task()
// copies.
download::TaskParam& task_record();
download::Download& download_object();

// Written by the worker thread, read by the UI thread; always as a whole.
double package_size();
void set_package_size(double bytes);

// The update's task may start: true unless start-up found that the run directory can't take the
// package, and the windows show the failure instead. Set before the windows open; UI thread.
bool download_allowed();
void set_download_allowed(bool allowed);

// Start-up step 3: the task record with its defaults, then the empty download object; from
// here an installation may start.
void create_update_state();
// The exit hook: closes the installation's start (state/installation_thread.h), releases the
// record, tears the download down, releases the object.
void exit_hook();

}  // namespace zr::state
