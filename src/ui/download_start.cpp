#include "ui/download_start.h"

#include <string>

#include "download/download.h"
#include "download/url.h"
#include "platform/run_log.h"
#include "state/update_state.h"

namespace zr::ui {

void start_download_task() {
    if (!state::download_allowed()) {
        runlog::write("no download: the run directory can't take the package");
        return;  // the windows show the failure
    }
    const download::TaskParam& param = state::task_record();
    // A task that can't start raises no event: the bar stays at 0 and nothing is installed.
    if (download::add_task(state::download_object(), param)) {
        runlog::write("download of " + download::address_for_log(param.url) + " to " +
                      param.localPath + " started");
    } else {
        runlog::write("the download could not be started: the address or the package path (" +
                      param.localPath + ") is not usable");
    }
}

}  // namespace zr::ui
