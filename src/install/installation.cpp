// The installation as the product runs it: the steps bound to the platform and the program's
// services. Kept apart so that the sequence can be tested without them.
#include "install/installation.h"
#include "install/extraction.h"
#include "install/install_sequence.h"
#include "platform/file_version.h"
#include "platform/files.h"
#include "platform/message_box.h"
#include "platform/process.h"
#include "platform/program.h"
#include "platform/run_log.h"
#include "platform/run_once.h"

namespace zr::install {
namespace {

class SystemSteps final : public InstallSteps {
  public:
    std::string run_directory() override { return platform::run_directory(); }
    std::string system_directory() override { return platform::system_directory(); }
    platform::ProgramEnd run_program(const std::string& program, const std::string& command_line,
                                     platform::WindowMode window_mode, unsigned limit_ms) override {
        return platform::run_program(program, command_line, window_mode, limit_ms);
    }
    bool start_process(const std::string& command_line, bool wait,
                       platform::WindowMode window_mode) override {
        return platform::start_process(command_line, wait, window_mode);
    }
    std::optional<platform::FileVersion> file_version(const std::string& path) override {
        return platform::file_version(path);
    }
    bool delete_file(const std::string& path) override { return platform::delete_file(path).ok(); }
    void message_box(const std::string& text, const std::string& title, unsigned style) override {
        platform::message_box(text, title, style);
    }
    void repair_at_logon(const std::string& journal, bool on) override {
        const std::string name = repair_value_name(platform::run_directory(), journal);
        const Status done =
            on ? platform::set_run_once(name, "\"" + platform::executable_path() + "\" " +
                                                  std::string(kRepairArgument))
               : platform::remove_run_once(name);
        if (!done.ok()) {
            runlog::write("the repair at the next logon: " + done.message());
        }
    }
    void end_program(int exit_code) override { platform::end_program(exit_code); }
};

}  // namespace

bool repair_run_directory(std::chrono::milliseconds busy_limit) {
    SystemSteps steps;
    bool found = false;
    const Status repaired =
        repair_cut_off_runs(steps, platform::run_directory(), busy_limit, true, &found);
    if (!repaired.ok()) {
        runlog::write("an installation that was cut off could not be put right yet: " +
                      repaired.message() + "; the next start and the next logon try again");
        return false;
    }
    if (found) {
        runlog::write("what an earlier installation left unfinished was put right");
    }
    return true;
}

void run_installation(std::string_view package_name, bool start_application,
                      const InstallationValues& values) {
    SystemSteps steps;
    InstallConfig config;
    config.package_name = package_name;
    config.trusted_keys = values.trusted_keys;
    config.start_application = start_application;
    config.keep_previous = values.keep_previous;
    install::run_installation(steps, config);
}

}  // namespace zr::install
