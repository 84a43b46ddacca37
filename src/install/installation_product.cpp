// The installation as the product runs it: the steps bound to the platform and the program's
// services. Kept apart so that the sequence can be tested without them.
#include "app/update_state.h"
#include "install/install_sequence.h"
#include "install/installation.h"
#include "platform/file_version.h"
#include "platform/files.h"
#include "platform/message_box.h"
#include "platform/process.h"
#include "platform/program.h"
#include "zr_settings.h"

namespace zr::install {
namespace {

class SystemSteps final : public InstallSteps {
  public:
    std::string run_directory() override { return platform::run_directory(); }
    std::string package_name() override { return app::package_name(); }
    std::string system_directory() override { return platform::system_directory(); }
    bool run_program(const std::string& program, const std::string& command_line, int window_mode,
                     unsigned limit_ms) override {
        return platform::run_program(program, command_line, window_mode, limit_ms);
    }
    bool start_process(const std::string& command_line, bool wait, int window_mode) override {
        return platform::start_process(command_line, wait, window_mode);
    }
    std::optional<platform::FileVersion> file_version(const std::string& path) override {
        return platform::file_version(path);
    }
    bool delete_file(const std::string& path) override { return platform::delete_file(path).ok(); }
    void message_box(const std::string& text, const std::string& title, unsigned style) override {
        platform::message_box(text, title, style);
    }
    void end_program(int exit_code) override { platform::end_program(exit_code); }
};

}  // namespace

void run_installation() {
    SystemSteps steps;
    InstallConfig config;
    config.trusted_keys = settings::kTrustedKeys;
    install::run_installation(steps, config);
}

}  // namespace zr::install
