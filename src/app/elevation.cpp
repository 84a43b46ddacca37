#include "app/elevation.h"

#include "app/command_line.h"
#include "install/install_sequence.h"
#include "platform/elevation.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/program.h"
#include "state/update_state.h"

namespace zr::app {
namespace {

// What start-up found at its one look; UI thread.
RunDirectoryRights rights_found;

std::string application_command_line(const std::string& run_dir) {
    return "\"" + run_dir + platform::kSeparator + install::kApplicationExe + "\"";
}

}  // namespace

Status SystemElevation::check_write_access(const std::string& dir) {
    return platform::check_write_access(dir);
}
bool SystemElevation::is_access_denied(const Status& status) {
    return platform::is_access_denied(status);
}
bool SystemElevation::elevated() {
    return platform::process_elevated();
}
Status SystemElevation::run_elevated_helper(std::string_view argument, std::uint32_t& exit_code) {
    return platform::run_elevated_copy(argument, exit_code);
}
bool SystemElevation::start_application(const std::string& command_line) {
    // As the installation starts it: shown normally, not waited for.
    return platform::start_process(command_line, false, platform::WindowMode::kShowNormal);
}

RunDirectoryRights settle_rights(state::StartMode mode, const std::string& run_dir,
                                 ElevationSystem& system) {
    RunDirectoryRights r;
    r.mode = mode;
    r.write_check = system.check_write_access(run_dir);
    if (r.write_check.ok()) {
        return r;
    }
    // Any other failure is left to the update itself, which meets it as it always did.
    r.denied = system.is_access_denied(r.write_check);
    if (!r.denied) {
        return r;
    }
    if (mode == state::StartMode::kElevatedHelper) {
        r.step = RightsStep::kShowFailure;
        return r;
    }
    r.elevated = system.elevated();
    if (r.elevated) {
        r.step = RightsStep::kShowFailure;
        return r;
    }
    r.asked = true;
    r.helper = system.run_elevated_helper(start_argument(state::StartMode::kElevatedHelper),
                                          r.helper_exit_code);
    if (!r.helper.ok()) {
        r.step = RightsStep::kShowFailure;
        return r;
    }
    if (r.helper_exit_code == kHelperInstalled) {
        r.application_started = system.start_application(application_command_line(run_dir));
    }
    r.step = RightsStep::kHandedOver;
    return r;
}

RightsStep settle_run_directory_rights(ElevationSystem& system) {
    rights_found = settle_rights(state::start_mode(), platform::run_directory(), system);
    state::set_download_allowed(rights_found.step != RightsStep::kShowFailure);
    return rights_found.step;
}

RightsStep settle_run_directory_rights() {
    SystemElevation system;
    return settle_run_directory_rights(system);
}

const RunDirectoryRights& run_directory_rights() {
    return rights_found;
}

std::string describe(const RunDirectoryRights& r) {
    std::string text = r.mode == state::StartMode::kElevatedHelper ? "elevated helper; " : "";
    if (r.write_check.ok()) {
        return text + "the run directory is writable";
    }
    text += "the run directory is not writable: " + r.write_check.message();
    if (!r.denied) {
        return text + "; not for lack of rights, so the update runs as always";
    }
    if (r.mode == state::StartMode::kElevatedHelper) {
        return text + "; the elevated helper cannot write either";
    }
    if (r.elevated) {
        return text + "; already elevated";
    }
    if (!r.helper.ok()) {
        return text + "; the elevated helper did not run: " + r.helper.message();
    }
    text += "; the elevated helper ended with " + std::to_string(r.helper_exit_code);
    if (r.helper_exit_code != kHelperInstalled) {
        return text + ", nothing installed";
    }
    return text + (r.application_started ? ", application started"
                                         : ", the application could not be started");
}

int exit_code_when_windows_closed() {
    return state::start_mode() == state::StartMode::kElevatedHelper ? kHelperNothingInstalled : 0;
}

}  // namespace zr::app
