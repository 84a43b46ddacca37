#include "app/startup.h"

#include <new>
#include <string>

#include "app/build_values.h"
#include "app/command_line.h"
#include "app/elevation.h"
#include "install/delta.h"
#include "install/install_sequence.h"
#include "install/installation.h"
#include "platform/elevation.h"
#include "platform/file_version.h"
#include "platform/log_file.h"
#include "platform/paths.h"
#include "platform/program.h"
#include "platform/run_log.h"
#include "state/installation_thread.h"
#include "state/start_mode.h"
#include "state/update_state.h"
#include "ui/update_window.h"
#include "ui/window_defs.h"

namespace zr::app {
namespace {

// At start-up a held file is not waited for long: the installation tries again after Taskkill.
constexpr std::chrono::milliseconds kStartUpBusyLimit{1000};
constexpr std::chrono::milliseconds kRepairBusyLimit{10000};

// The block's head: what the maker needs to read the rest. Cheap enough to come before the
// notice window; the application's version is read once the window is on screen.
void open_run_log() {
    const std::string run_dir = platform::run_directory();
    // An elevated run (the helper above all) writes with administrator rights, and the user's
    // temporary folder is the user's to steer: its log is in the run directory or nowhere.
    const bool elevated =
        state::start_mode() == state::StartMode::kElevatedHelper || platform::process_elevated();
    runlog::open(run_dir, elevated ? std::string() : platform::temp_directory());
    const std::string_view argument = start_argument(state::start_mode());
    runlog::write("zrupdater " + std::string(build_values().updater_version) +
                  (argument.empty() ? "" : " started with " + std::string(argument)) + " on " +
                  platform::system_description());
    runlog::write("run directory " + run_dir);
}

void log_installed_version() {
    const std::string application =
        platform::run_directory() + platform::kSeparator + install::kApplicationExe;
    const auto version = platform::file_version(application);
    runlog::write(version ? "installed application " + install::version_text(*version)
                          : "no installed application with a version at " + application);
}

// The installation thread's work: the product's installation ends the run.
void install(const state::Package& package) {
    install::run_installation(package.name, package.start_application, build_values().installation);
}

}  // namespace

download::DeltaSourceMaker kept_package_reader(const install::InstallationValues& values) {
    if (!values.keep_previous) {
        return {};
    }
    return [keys = values.trusted_keys]() -> std::unique_ptr<download::DeltaSource> {
        std::vector<install::PublicKey> trusted;
        if (!install::parse_public_keys(keys, trusted).ok()) {
            return nullptr;
        }
        return install::make_delta_source(
            platform::run_directory() + platform::kSeparator + install::kKeptPackage,
            std::move(trusted));
    };
}

std::span<const toolkit::WindowDef> windows_of_this_build() {
    ui::PackageSource source = build_values().package;
    source.kept_package = kept_package_reader(build_values().installation);
    ui::set_package_source(std::move(source));
    return ui::window_definitions(build_values().link);
}

void create_update_state() {
    state::create_update_state();
    state::set_installation(install);
    platform::register_exit_hook(state::exit_hook);
}

int run_until_the_windows_close() {
    platform::run_event_loop();
    // Closing both windows ends the loop, not an installation under way.
    state::wait_for_installation();
    return exit_code_when_windows_closed();
}

int start_up() {
    platform::initialize_platform(windows_of_this_build());
    // The one look at the command line: our own starts, each with its one argument.
    state::set_start_mode(start_mode_from(platform::command_line()));
    open_run_log();
    // Started by the system at logon while an installation ran: put right what it left, no
    // window.
    if (state::start_mode() == state::StartMode::kRepair) {
        install::repair_run_directory(kRepairBusyLimit);
        return 0;
    }
    platform::reset_floating_point_environment();
    create_update_state();
    // A folder that needs administrator rights is updated by an elevated helper, which this
    // instance has waited for and followed with the application's start; its block says so too.
    const RightsStep step = settle_run_directory_rights();
    runlog::write(describe(run_directory_rights()));
    if (step == RightsStep::kHandedOver) {
        return 0;
    }
    platform::load_start_window();
    log_installed_version();
    // What a cut-off installation left (and a replaced updater that was still running) is put
    // right before the download begins; the notice window is already on screen meanwhile.
    install::repair_run_directory(kStartUpBusyLimit);
    return run_until_the_windows_close();
}

void run_updater() noexcept {
    try {
        platform::end_program(start_up());
    } catch (const std::bad_alloc&) {
        platform::fatal_error("内存不足");
    } catch (...) {
        platform::fatal_error("程序内部错误");
    }
}

}  // namespace zr::app
