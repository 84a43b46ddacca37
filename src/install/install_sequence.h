// The installation's steps in their order, over a seam of the platform operations that they
// call: the product binds it to the system, tests record it.
#pragma once

#include <optional>
#include <string>

#include "install/extraction.h"
#include "install/package_check.h"
#include "platform/error.h"
#include "platform/file_version.h"
#include "platform/process.h"

namespace zr::install {

inline constexpr char kApplicationExe[] = "Zelvar视频助手.exe";
// The checked package of the last successful installation, hidden in the run directory, from
// which a later update can take what did not change. Deleting it is always safe.
inline constexpr char kKeptPackage[] = "zrvideo.prev.zip";
inline constexpr char kLegacyExes[2][16] = {"video.exe", "zrvideo.exe"};
inline constexpr char kSuccessText[] = "更新成功！确定后返回程序！";
inline constexpr char kSuccessTitle[] = "恭喜";
inline constexpr char kFailureText[] = "更新失败！确定后返回程序！";
inline constexpr char kFailureTitle[] = "错误";
inline constexpr unsigned kTaskkillLimitMs = 10000;

class InstallSteps {
  public:
    virtual ~InstallSteps() = default;
    virtual std::string run_directory() = 0;
    virtual std::string system_directory() = 0;
    virtual platform::ProgramEnd run_program(const std::string& program,
                                             const std::string& command_line,
                                             platform::WindowMode window_mode,
                                             unsigned limit_ms) = 0;
    virtual bool start_process(const std::string& command_line, bool wait,
                               platform::WindowMode window_mode) = 0;
    virtual std::optional<platform::FileVersion> file_version(const std::string& path) = 0;
    virtual bool delete_file(const std::string& path) = 0;
    // Renames the package to `kept`, replacing a file of that name, and hides it.
    virtual bool keep_package(const std::string& package, const std::string& kept);
    virtual void message_box(const std::string& text, const std::string& title, unsigned style) = 0;
    // On while the installation's journal of that name exists: a run cut off in between is
    // repaired at the next logon even when nobody starts the updater.
    virtual void repair_at_logon(const std::string& journal, bool on) = 0;
    // Does not return in the product.
    virtual void end_program(int exit_code) = 0;
};

struct InstallConfig {
    std::string package_name;  // in the run directory
    std::string trusted_keys;  // minisign public keys separated by ';'
    ExtractOptions extract;
    bool start_application = true;
    // After a successful installation the package is kept as kKeptPackage instead of deleted.
    bool keep_previous = false;
};

// Checks the package and unpacks those same bytes, read through one handle that keeps writers
// out, into the destination. The check runs beside the staging, which writes at most
// kUncheckedBudget bytes before the check's verdict; nothing is moved into place before it has
// passed. Ok only when the package was authentic and every entry is in place.
Status install_package(const std::string& package_path, const std::string& destination,
                       const std::vector<PublicKey>& trusted,
                       std::optional<platform::FileVersion> installed, ExtractOptions options,
                       CheckResult* result = nullptr);

// Puts right what cut-off runs left in the run directory, and lets go of each one's repair at
// the next logon once its journal is done. again: each journal found is registered anew before
// anything else (the repair run at logon, whose value the system deleted before it started it),
// so that a repair that can't finish comes back at the next logon. found: whether there was any.
Status repair_cut_off_runs(InstallSteps& steps, const std::string& run_directory,
                           std::chrono::milliseconds busy_limit, bool again, bool* found = nullptr);

// Taskkill, what a cut-off run left put right, check and unpack, the package kept or deleted,
// the two legacy deletions, the message box, the restart, the end. Over a journal that can't be
// finished nothing is installed.
void run_installation(InstallSteps& steps, const InstallConfig& config) noexcept;

}  // namespace zr::install
