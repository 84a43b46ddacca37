// The update window's handlers: the creation handler starts the one download of the run, the tick
// shows its progress once a second, and the download event handler installs a complete package.
#include "ui/update_window.h"

#include <cmath>
#include <string>

#include "download/download.h"
#include "download/task_param.h"
#include "install/installation.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/program.h"
#include "platform/run_log.h"
#include "platform/toolkit.h"
#include "state/start_mode.h"
#include "state/update_state.h"
#include "ui/handlers.h"
#include "ui/update_window_task.h"
#include "ui/window_defs.h"
#include "zr_settings.h"

namespace zr::ui {

namespace {

constexpr double kProgressScale = 100.0;
// The bar stores at most this; clamping before the conversion keeps it defined for any count.
constexpr double kPositionMax = toolkit::kProgressPositionMax;

}  // namespace

int progress_position(std::int32_t bytes, double package_size) {
    if (!(package_size > 0.0)) {
        return 0;
    }
    // The small addend keeps a true half such as 99.5 from landing just below it.
    const double p = static_cast<double>(bytes) / package_size * kProgressScale + 1e-12;
    if (!(p > 0.0)) {
        return 0;
    }
    if (p >= kPositionMax) {
        return toolkit::kProgressPositionMax;
    }
    const double whole = std::floor(p);
    return static_cast<int>(whole) + (p - whole >= 0.5 ? 1 : 0);
}

bool package_complete(double package_size, std::int32_t bytes) {
    return package_size > 0.0 && static_cast<double>(bytes) >= package_size;
}

void on_update_created() {
    state::set_package_name(kPackageName);
    const std::string path =
        platform::run_directory() + platform::kSeparator + state::package_name();
    // A package left over from an earlier run; if it can't go, the service writes the new one
    // under the next free name.
    static_cast<void>(platform::delete_file(path));
    // The build's whole URL: by default http://<server host>/soft/zrvideo.zip, or https.
    const std::string address = settings::kServerUrl;

    download::TaskParam& param = state::settings();
    param.flags = download::kFlagDownload;
    param.url = address;
    param.tlsPins = settings::kTlsPins;
    param.stopWait = 1000;
    param.connectionCount = 1;
    param.localPath = path;
    param.connectTimeout = 5000;
    param.sendTimeout = 5000;
    param.receiveTimeout = 10000;
    param.receiveChunk = 10240;
    param.eventHandler = &on_download_event;

    // Through the system's proxy; where a look-up is needed the task starts when it answers.
    start_download_task();
}

void on_update_tick() {
    const std::int32_t bytes = download::bytes_done(state::download_object());
    toolkit::set_progress_position(kUpdateProgressBar1,
                                   progress_position(bytes, state::package_size()));
}

std::int32_t on_download_event(std::int32_t code, std::uintptr_t, std::int32_t first, std::int32_t,
                               std::uintptr_t) noexcept {
    switch (code) {
        case download::kEventSize:
            state::set_package_size(static_cast<double>(first));
            try {
                runlog::write("package size " + std::to_string(first) + " bytes");
            } catch (...) {
            }
            break;
        case download::kEventEndOfTask: {
            // Held before the download object is read: from here the end of the program, and
            // the exit hook that releases the object, waits until the installation ends it. Once
            // the end has begun there is nothing to install for.
            const platform::EndHold hold;
            if (!hold) {
                break;
            }
            // The event carries no verdict; the task still exists here, so the count is its own.
            const std::int32_t received = download::bytes_done(state::download_object());
            const bool complete = package_complete(state::package_size(), received);
            try {
                runlog::write(
                    "download ended with " + std::to_string(received) + " of " +
                    std::to_string(static_cast<std::int64_t>(state::package_size())) +
                    " bytes: " + (complete ? "the package is complete" : "nothing is installed"));
            } catch (...) {
            }
            if (complete) {
                try {
                    // The elevated helper leaves the restart to the instance that waits for it,
                    // so that the application never runs elevated.
                    const bool start_application = !state::application_start_left_to_parent();
                    install::run_installation(state::package_name(), start_application);
                } catch (...) {
                    // Nothing was reported; the windows stay open with their fallback link.
                }
            }
            break;
        }
        default:
            break;
    }
    return 0;
}

}  // namespace zr::ui
