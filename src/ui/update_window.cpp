// The update window's handlers: the creation handler starts the one download of the run, the tick
// shows its progress once a second, and the download event handler hands a complete package to
// the installation.
#include "ui/update_window.h"

#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "download/download.h"
#include "download/task_param.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/program.h"
#include "platform/run_log.h"
#include "platform/toolkit.h"
#include "state/installation_thread.h"
#include "state/start_mode.h"
#include "state/update_state.h"
#include "ui/download_start.h"
#include "ui/handlers.h"
#include "ui/window_defs.h"

namespace zr::ui {

namespace {

constexpr double kProgressScale = 100.0;
// The bar stores at most this; clamping before the conversion keeps it defined for any count.
constexpr double kPositionMax = toolkit::kProgressPositionMax;

PackageSource package_source;  // UI thread

std::string package_path() {
    return platform::run_directory() + platform::kSeparator + state::package_name();
}

// The name in the run directory of the file that the task wrote: the package's own, or the one
// that automatic renaming gave it beside a stale package that could not be deleted. Nothing for a
// file anywhere else, which the installation must never open.
std::optional<std::string> written_package_name() {
    const std::optional<std::string> target = download::target_path(state::download_object());
    const std::string folder = platform::run_directory() + platform::kSeparator;
    if (!target || target->size() <= folder.size() ||
        target->compare(0, folder.size(), folder) != 0 ||
        target->find_first_of("/\\", folder.size()) != std::string::npos) {
        return std::nullopt;
    }
    return target->substr(folder.size());
}

// The end-of-task event carries no verdict: the completion test counts for itself, while the
// task still exists, and a whole package goes to the installation thread.
void hand_over_a_complete_package() {
    // Taken before the download object is read: the exit hook releases it only once no
    // installation can start any more, and then there is nothing to install for.
    state::InstallationStart start;
    if (!start) {
        return;
    }
    const std::int32_t received = download::bytes_done(state::download_object());
    const bool complete = package_complete(state::package_size(), received);
    runlog::write_made([&] {
        return "download ended with " + std::to_string(received) + " of " +
               std::to_string(static_cast<std::int64_t>(state::package_size())) +
               " bytes: " + (complete ? "the package is complete" : "nothing is installed");
    });
    if (!complete) {
        return;
    }
    const std::optional<std::string> written = written_package_name();
    if (!written) {
        runlog::write("the package was not written in the run directory: nothing is installed");
        return;
    }
    if (*written != state::package_name()) {
        runlog::write_made([&] {
            return "the package was written as " + *written + " beside the " +
                   state::package_name() + " of an earlier run, which is left alone";
        });
    }
    // The elevated helper leaves the restart to the instance that waits for it, so that the
    // application never runs elevated.
    start.start(state::Package{*written, received, !state::application_start_left_to_parent()});
}

}  // namespace

void set_package_source(PackageSource source) {
    package_source = std::move(source);
}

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
    const std::string path = package_path();
    // A package left over from an earlier run. One that can't go (read-only, held open) stays as
    // it is: the service writes the new one under the next free name, and that is the one
    // installed.
    if (const Status deleted = platform::delete_file(path);
        !deleted.ok() && platform::path_kind(path) != platform::PathKind::kNone) {
        runlog::write_made([&] {
            return path + " of an earlier run could not be deleted: " + deleted.message() +
                   "; it is left alone";
        });
    }
    download::TaskParam& param = state::task_record();
    param.flags = download::kFlagDownload;
    // The build's whole URL: by default http://<server host>/soft/zrvideo.zip, or https.
    param.url = package_source.url;
    param.tlsPins = package_source.tls_pins;
    param.stopWait = 1000;
    param.connectionCount = 1;
    param.localPath = path;
    download::use_updater_limits(param);
    param.eventHandler = &on_download_event;
    param.keptPackage = package_source.kept_package;
    // Each request through the user's proxy for its address, which the connection looks up.
    param.systemProxy = true;

    start_download_task();
}

void on_update_tick() {
    // Once the installation has the package the task is gone, but the bar goes on showing what
    // arrived until the run ends.
    const std::optional<std::int32_t> installing = state::bytes_being_installed();
    const std::int32_t bytes =
        installing ? *installing : download::bytes_done(state::download_object());
    toolkit::set_progress_position(kUpdateProgressBar1,
                                   progress_position(bytes, state::package_size()));
}

std::int32_t on_download_event(std::int32_t code, std::uintptr_t, std::int32_t first, std::int32_t,
                               std::uintptr_t) noexcept {
    switch (code) {
        case download::kEventSize:
            state::set_package_size(static_cast<double>(first));
            runlog::write_made([&] { return "package size " + std::to_string(first) + " bytes"; });
            break;
        case download::kEventEndOfTask:
            try {
                hand_over_a_complete_package();
            } catch (...) {
                // Nothing was installed; the windows stay open with their fallback link.
            }
            break;
        default:
            break;
    }
    return 0;
}

}  // namespace zr::ui
