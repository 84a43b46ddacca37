// The start-up decision for the run directory's rights with the real platform (token, "runas",
// the wait, the application's start), except that the write check is told what to find by
// deny.txt in the run directory: "parent" (only the instance that is not the helper is refused),
// "all" or "none". Under Wine no folder can be writable for an elevated process alone.
//
// As zrupdater.exe: logs its start and outcome to flow.log; the helper ends after a moment with
// the code in helper-exit.txt (0: as after the installation). As "Zelvar视频助手.exe": the
// stand-in application, which logs its start and whether it runs elevated.
#include <windows.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "app/command_line.h"
#include "app/elevation.h"
#include "platform/elevation.h"
#include "platform/program.h"
#include "platform/win32/wide.h"
#include "state/start_mode.h"

namespace {

using namespace zr;

std::string run_dir;

std::string read_text(const std::string& name) {
    std::ifstream in(win32::widen(run_dir + "\\" + name).c_str(), std::ios::binary);
    std::string s(std::istreambuf_iterator<char>(in), {});
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) {
        s.pop_back();
    }
    return s;
}

// One line appended at a time: the file's order is the order of the processes' steps.
void log_line(const std::string& line) {
    const std::wstring path = win32::widen(run_dir + "\\flow.log");
    HANDLE h = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return;
    }
    const std::string text = line + "\n";
    DWORD written = 0;
    ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    ::CloseHandle(h);
}

const char* step_name(app::RightsStep step) {
    switch (step) {
        case app::RightsStep::kUpdate:
            return "update";
        case app::RightsStep::kShowFailure:
            return "show-failure";
        case app::RightsStep::kHandedOver:
            return "handed-over";
    }
    return "?";
}

class ProbeSystem final : public app::SystemElevation {
  public:
    Status check_write_access(const std::string& dir) override {
        const std::string deny = read_text("deny.txt");
        const bool helper = state::start_mode() == state::StartMode::kElevatedHelper;
        if (deny == "all" || (deny == "parent" && !helper)) {
            return Status(ErrorKind::kIo, "creating and deleting a file in " + dir,
                          ERROR_ACCESS_DENIED);
        }
        return SystemElevation::check_write_access(dir);
    }
};

}  // namespace

int wmain(int, wchar_t**) {
    platform::initialize_platform();
    run_dir = platform::run_directory();
    wchar_t self[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::wstring name = std::wstring(self, n).substr(std::wstring(self, n).rfind(L'\\') + 1);
    if (name == L"Zelvar视频助手.exe") {
        log_line(std::string("app elevated=") + (platform::process_elevated() ? "1" : "0"));
        return 0;
    }

    const std::vector<std::string> args = app::split_command_line(platform::command_line());
    std::string listed;
    for (std::size_t i = 1; i < args.size(); ++i) {
        listed += " [" + args[i] + "]";
    }
    log_line("start pid=" + std::to_string(::GetCurrentProcessId()) +
             " elevated=" + (platform::process_elevated() ? "1" : "0") + " args" + listed);
    state::set_start_mode(app::start_mode_from(platform::command_line()));
    ProbeSystem system;
    const app::RightsStep step = app::settle_run_directory_rights(system);
    const app::RunDirectoryRights& r = app::run_directory_rights();
    const bool helper = state::start_mode() == state::StartMode::kElevatedHelper;
    log_line(std::string(helper ? "helper" : "first") + " step=" + step_name(step) +
             " asked=" + (r.asked ? "1" : "0") + " exit=" + std::to_string(r.helper_exit_code) +
             " app=" + (r.application_started ? "1" : "0") + " | " + app::describe(r));
    if (helper && step == app::RightsStep::kUpdate) {
        // The update takes its time; the first instance must wait for all of it.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const int code = std::stoi(read_text("helper-exit.txt"));
        log_line("helper ends " + std::to_string(code));
        return code;
    }
    log_line(std::string(helper ? "helper" : "first") + " ends");
    return step == app::RightsStep::kShowFailure ? app::kHelperNothingInstalled : 0;
}
