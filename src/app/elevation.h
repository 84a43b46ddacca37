// The run directory's rights at start-up. A folder that needs administrator rights (such as
// "C:\Program Files (x86)") is updated by an elevated copy of the updater, the helper, while this
// instance shows no window, waits for it, and then starts the application itself, so that the
// application never runs elevated. Declined or still not writable: the windows show the failure.
// The outcome that the windows act on is kept in the state (state::download_allowed()).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "state/start_mode.h"

namespace zr::app {

// What the decision needs from the system; the product binds it to the platform, tests stand in.
class ElevationSystem {
  public:
    virtual ~ElevationSystem() = default;
    virtual Status check_write_access(const std::string& dir) = 0;
    virtual bool is_access_denied(const Status& status) = 0;
    virtual bool elevated() = 0;
    // Starts the helper with the one argument and waits for its end.
    virtual Status run_elevated_helper(std::string_view argument, std::uint32_t& exit_code) = 0;
    virtual bool start_application(const std::string& command_line) = 0;
};

// The platform's services, as the product uses them.
class SystemElevation : public ElevationSystem {
  public:
    Status check_write_access(const std::string& dir) override;
    bool is_access_denied(const Status& status) override;
    bool elevated() override;
    Status run_elevated_helper(std::string_view argument, std::uint32_t& exit_code) override;
    bool start_application(const std::string& command_line) override;
};

// How start-up goes on.
enum class RightsStep : std::uint8_t {
    kUpdate,       // the update as always (the helper: without the application's start)
    kShowFailure,  // the windows as on a failed download: no task, the bar at 0, the link
    kHandedOver,   // the helper has run; this instance ends
};

// The helper's exit code tells the waiting instance whether the installation ran, which ends the
// updater with 0 where the application would have been started. A helper whose windows were
// closed instead installed nothing, and nothing is started.
inline constexpr std::uint32_t kHelperInstalled = 0;
inline constexpr int kHelperNothingInstalled = 1;

// What start-up found and did, kept for the run's report.
struct RunDirectoryRights {
    state::StartMode mode = state::StartMode::kUpdate;
    Status write_check;   // creating and deleting a file in the run directory
    bool denied = false;  // it failed for lack of rights
    bool elevated = false;
    bool asked = false;  // the helper was started, or its start was tried
    Status helper;       // its start: kCancelled when the consent prompt was declined
    std::uint32_t helper_exit_code = 0;
    bool application_started = false;
    RightsStep step = RightsStep::kUpdate;
};

// The decision itself. An instance that is elevated, or is the helper, never asks again.
RunDirectoryRights settle_rights(state::StartMode mode, const std::string& run_dir,
                                 ElevationSystem& system);

// Start-up's step before the notice window, once the start mode is known: the decision for the
// run directory, the outcome kept, and whether the download may start put in the state. UI
// thread.
RightsStep settle_run_directory_rights(ElevationSystem& system);
RightsStep settle_run_directory_rights();

// What start-up found (UI thread, after settle_run_directory_rights).
const RunDirectoryRights& run_directory_rights();

// One line in plain words for the report: "writable", "declined: ...".
std::string describe(const RunDirectoryRights& rights);

// Start-up's result once both windows were closed: 0, and kHelperNothingInstalled in the helper.
int exit_code_when_windows_closed();

}  // namespace zr::app
