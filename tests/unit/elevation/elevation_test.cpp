// The start mode from the command line, and the decision at start-up for a run directory that
// can't be written, through a stand-in for the system that records every call.
#include "app/elevation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "platform/elevation.h"
#include "platform/paths.h"
#include "state/start_mode.h"
#include "state/update_state.h"

namespace zr::app {
namespace {

using state::StartMode;

// Each row pairs a raw command line with the arguments it must split into. The program name comes
// first and follows a simpler rule than the rest, so the rows cover the two parts separately.
TEST(CommandLine, SplitByTheSystemsRules) {
    struct Case {
        const char* line;
        std::vector<std::string> args;
    };
    // Shown without C++ escaping, `\"a\"` yields `"a"`, because a backslash before a quote makes
    // it literal. In `\\"a b"` the two backslashes before the quote become one and the quote still
    // opens, giving `\a b`. Backslashes not followed by a quote stay as they are, so `a\\b` keeps
    // both. A doubled quote inside quotes gives one literal quote. An empty line still gives one
    // empty argument, and trailing blanks add none.
    const Case cases[] = {
        {"", {""}},
        {"zrupdater.exe", {"zrupdater.exe"}},
        {"\"C:\\Program Files (x86)\\Zelvar\\zrupdater.exe\"",
         {"C:\\Program Files (x86)\\Zelvar\\zrupdater.exe"}},
        {"\"C:\\dir\\\" a", {"C:\\dir\\", "a"}},  // the program name knows no escapes
        {"x.exe  a\tb  ", {"x.exe", "a", "b"}},
        {"x.exe \"a b\" c", {"x.exe", "a b", "c"}},
        {"x.exe a\"b c\"d", {"x.exe", "ab cd"}},
        {"x.exe \\\"a\\\"", {"x.exe", "\"a\""}},
        {"x.exe \\\\\"a b\"", {"x.exe", "\\a b"}},
        {"x.exe a\\\\b", {"x.exe", "a\\\\b"}},
        {"x.exe \"a\"\"b\"", {"x.exe", "a\"b"}},
        {"x.exe \"\"", {"x.exe", ""}},
        {"x.exe \"unclosed arg", {"x.exe", "unclosed arg"}},
    };
    for (const Case& c : cases) {
        // Puts the row's line into the failure message; without it a failed comparison would not
        // tell which row it came from.
        SCOPED_TRACE(c.line);
        EXPECT_EQ(split_command_line(c.line), c.args);
    }
}

TEST(StartModeFromCommandLine, OnlyARecognisedArgumentAloneChangesTheStart) {
    struct Case {
        const char* line;
        StartMode mode;
    };
    // The special modes need exactly one argument after the program name, matched whole and
    // case-sensitively. Quotes around the argument and trailing blanks don't count as a
    // difference, but quotes that join it to another word do. Everything else, including an empty
    // line or two valid arguments together, falls back to the usual update and is not an error.
    const Case cases[] = {
        {"", StartMode::kUpdate},
        {"\"C:\\Program Files\\Zelvar\\zrupdater.exe\"", StartMode::kUpdate},
        {"\"C:\\Program Files\\Zelvar\\zrupdater.exe\" --elevated-helper",
         StartMode::kElevatedHelper},
        {"zrupdater.exe \"--elevated-helper\"", StartMode::kElevatedHelper},
        {"zrupdater.exe --elevated-helper ", StartMode::kElevatedHelper},
        {"zrupdater.exe --elevated-helper x", StartMode::kUpdate},
        {"zrupdater.exe x --elevated-helper", StartMode::kUpdate},
        {"zrupdater.exe --elevated-helperx", StartMode::kUpdate},
        {"zrupdater.exe --ELEVATED-HELPER", StartMode::kUpdate},
        {"zrupdater.exe /elevated-helper", StartMode::kUpdate},
        {"zrupdater.exe \"--elevated-helper x\"", StartMode::kUpdate},
        {"--elevated-helper", StartMode::kUpdate},  // that is the program's name
        {"\"C:\\Program Files\\Zelvar\\zrupdater.exe\" /repair", StartMode::kRepair},
        {"zrupdater.exe /repair now", StartMode::kUpdate},
        {"zrupdater.exe /REPAIR", StartMode::kUpdate},
        {"zrupdater.exe --elevated-helper /repair", StartMode::kUpdate},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(start_mode_from(c.line), c.mode);
    }
    // The reverse direction: these strings must stay the ones accepted above, since a process
    // launched with one of them has to recognise its mode from it. The usual start has no
    // argument, hence the empty string.
    EXPECT_EQ(start_argument(StartMode::kElevatedHelper), "--elevated-helper");
    EXPECT_EQ(start_argument(StartMode::kRepair), "/repair");
    EXPECT_EQ(start_argument(StartMode::kUpdate), "");
}

// Windows error codes. The fake's is_access_denied matches the first alone, so the other two stand
// for failures that are not about rights.
constexpr std::uint32_t kAccessDenied = 5;
constexpr std::uint32_t kDiskFull = 112;
constexpr std::uint32_t kCancelled = 1223;

// The system as a table row: what each call gives; every call is recorded.
struct FakeSystem final : ElevationSystem {
    std::uint32_t write_error = 0;  // 0: writable
    bool is_elevated = false;
    // A default Status is a success, so a test that leaves this alone gets a helper that ran.
    Status helper_start;  // ok: the helper ran
    // Reported only when helper_start is ok.
    std::uint32_t helper_exit = kHelperInstalled;
    bool app_starts = true;

    // Kept in call order, so a test can check which calls were made, their sequence, and that
    // nothing further was asked. is_access_denied adds no entry, as it merely inspects a status.
    std::vector<std::string> calls;

    Status check_write_access(const std::string& dir) override {
        calls.push_back("check " + dir);
        return write_error == 0 ? Status()
                                : Status(ErrorKind::kIo, "creating a file in " + dir, write_error);
    }
    bool is_access_denied(const Status& status) override {
        return !status.ok() && status.error().os_code == kAccessDenied;
    }
    bool elevated() override {
        calls.push_back("elevated?");
        return is_elevated;
    }
    Status run_elevated_helper(std::string_view argument, std::uint32_t& exit_code) override {
        calls.push_back("runas " + std::string(argument));
        exit_code = helper_start.ok() ? helper_exit : 0;
        return helper_start;
    }
    bool start_application(const std::string& command_line) override {
        calls.push_back("start " + command_line);
        return app_starts;
    }
};

// Runs settle_rights over the situations it tells apart. The longest path is the write check, the
// question about elevation, the helper, then the application; the other rows stop somewhere along
// it.
TEST(RunDirectoryRights, TheDecisionForEachSituation) {
    const std::string dir = "C:\\Program Files (x86)\\Zelvar";
    const std::string check = "check " + dir;
    const std::string runas = "runas --elevated-helper";
    // The path is quoted because the folder contains spaces. The separator comes from the
    // platform, so the expectation holds wherever the test is built.
    const std::string start = "start \"" + dir + platform::kSeparator + "Zelvar视频助手.exe\"";
    struct Case {
        const char* name;
        StartMode mode;
        std::uint32_t write_error;
        bool elevated;
        Status helper_start;
        std::uint32_t helper_exit;
        RightsStep step;
        std::vector<std::string> calls;
        const char* reason;
    };
    // A full disk is not a matter of rights, so the update goes on and no helper is asked for. A
    // process started as the helper stops right after a denied check, without asking whether it is
    // elevated, which keeps a helper from launching another. Once a helper has run, the step is
    // kHandedOver whatever its exit code, but the application is started for kHelperInstalled and
    // not for 1 or 0xFFFFFFFF. The latter is printed unsigned, as 4294967295.
    const Case cases[] = {
        {"writable",
         StartMode::kUpdate,
         0,
         false,
         {},
         0,
         RightsStep::kUpdate,
         {check},
         "the run directory is writable"},
        {"writable helper",
         StartMode::kElevatedHelper,
         0,
         true,
         {},
         0,
         RightsStep::kUpdate,
         {check},
         "elevated helper; the run directory is writable"},
        {"other failure",
         StartMode::kUpdate,
         kDiskFull,
         false,
         {},
         0,
         RightsStep::kUpdate,
         {check},
         "the run directory is not writable: i/o error: creating a file in C:\\Program Files "
         "(x86)\\Zelvar (os error 112); not for lack of rights, so the update runs as always"},
        {"already elevated",
         StartMode::kUpdate,
         kAccessDenied,
         true,
         {},
         0,
         RightsStep::kShowFailure,
         {check, "elevated?"},
         "the run directory is not writable: i/o error: creating a file in C:\\Program Files "
         "(x86)\\Zelvar (os error 5); already elevated"},
        {"helper still can't write",
         StartMode::kElevatedHelper,
         kAccessDenied,
         true,
         {},
         0,
         RightsStep::kShowFailure,
         {check},
         "elevated helper; the run directory is not writable: i/o error: creating a file in "
         "C:\\Program Files (x86)\\Zelvar (os error 5); the elevated helper cannot write either"},
        {"declined",
         StartMode::kUpdate,
         kAccessDenied,
         false,
         Status(ErrorKind::kCancelled, "the consent prompt was declined", kCancelled),
         0,
         RightsStep::kShowFailure,
         {check, "elevated?", runas},
         "the run directory is not writable: i/o error: creating a file in C:\\Program Files "
         "(x86)\\Zelvar (os error 5); the elevated helper did not run: cancelled: the consent "
         "prompt was declined (os error 1223)"},
        {"helper did not start",
         StartMode::kUpdate,
         kAccessDenied,
         false,
         Status(ErrorKind::kIo, "starting the elevated helper", 2),
         0,
         RightsStep::kShowFailure,
         {check, "elevated?", runas},
         "the run directory is not writable: i/o error: creating a file in C:\\Program Files "
         "(x86)\\Zelvar (os error 5); the elevated helper did not run: i/o error: starting the "
         "elevated helper (os error 2)"},
        {"helper installed",
         StartMode::kUpdate,
         kAccessDenied,
         false,
         {},
         kHelperInstalled,
         RightsStep::kHandedOver,
         {check, "elevated?", runas, start},
         "the run directory is not writable: i/o error: creating a file in C:\\Program Files "
         "(x86)\\Zelvar (os error 5); the elevated helper ended with 0, application started"},
        {"helper's windows closed",
         StartMode::kUpdate,
         kAccessDenied,
         false,
         {},
         static_cast<std::uint32_t>(kHelperNothingInstalled),
         RightsStep::kHandedOver,
         {check, "elevated?", runas},
         "the run directory is not writable: i/o error: creating a file in C:\\Program Files "
         "(x86)\\Zelvar (os error 5); the elevated helper ended with 1, nothing installed"},
        {"helper's fatal error",
         StartMode::kUpdate,
         kAccessDenied,
         false,
         {},
         0xFFFFFFFFu,
         RightsStep::kHandedOver,
         {check, "elevated?", runas},
         "the run directory is not writable: i/o error: creating a file in C:\\Program Files "
         "(x86)\\Zelvar (os error 5); the elevated helper ended with 4294967295, nothing "
         "installed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fake for each row, so that the recorded calls start empty.
        FakeSystem system;
        system.write_error = c.write_error;
        system.is_elevated = c.elevated;
        system.helper_start = c.helper_start;
        system.helper_exit = c.helper_exit;
        const RunDirectoryRights r = settle_rights(c.mode, dir, system);
        EXPECT_EQ(r.step, c.step);
        // Compares the whole list, so an extra, absent or reordered call fails the row.
        EXPECT_EQ(system.calls, c.calls);
        EXPECT_EQ(r.write_check.ok(), c.write_error == 0);
        // Rows in which the helper is never run leave helper_start at its default, so the result's
        // helper status must be a success there too.
        EXPECT_EQ(r.helper.kind(), c.helper_start.kind());
        EXPECT_EQ(describe(r), c.reason);
    }
}

// The helper starts and reports an installation by the fake's defaults, so the decision gets as
// far as starting the application, which then fails. The step stays kHandedOver: the failure shows
// in application_started and in the description.
TEST(RunDirectoryRights, AnApplicationThatWillNotStartIsSaid) {
    FakeSystem system;
    system.write_error = kAccessDenied;
    system.app_starts = false;
    const RunDirectoryRights r = settle_rights(StartMode::kUpdate, "D:", system);
    EXPECT_EQ(r.step, RightsStep::kHandedOver);
    EXPECT_FALSE(r.application_started);
    EXPECT_NE(describe(r).find("the application could not be started"), std::string::npos);
    // The separator is turned into a string first because adding a char to a string literal would
    // move the pointer and not append.
    EXPECT_EQ(system.calls.back(),
              "start \"D:" + std::string(1, platform::kSeparator) + "Zelvar视频助手.exe\"");
}

// Start-up's step as the product runs it: the mode kept for the installation and the windows.
TEST(RunDirectoryRights, StartUpKeepsTheModeAndTheOutcome) {
    struct Case {
        std::uint32_t write_error;
        bool download;
    };
    // The permitted case runs first, so the second one also shows that a denied check replaces the
    // outcome kept from the run before.
    for (const Case c : {Case{0, true}, Case{kAccessDenied, false}}) {
        FakeSystem system;
        system.write_error = c.write_error;
        // With elevation already in place, the denied case ends at kShowFailure without running a
        // helper.
        system.is_elevated = true;
        // Natively the command line is empty: the usual start.
        const RightsStep step = settle_run_directory_rights(system);
        EXPECT_EQ(step, c.download ? RightsStep::kUpdate : RightsStep::kShowFailure);
        EXPECT_EQ(state::start_mode(), StartMode::kUpdate);
        EXPECT_EQ(state::download_allowed(), c.download);
        // The outcome is also kept for later callers, and must agree with the step just returned.
        EXPECT_EQ(run_directory_rights().step, step);
        EXPECT_FALSE(state::application_start_left_to_parent());
        EXPECT_EQ(exit_code_when_windows_closed(), 0);
    }
    // In helper mode the process that launched the helper starts the application. Closing the
    // windows must then give kHelperNothingInstalled, because an exit code of 0 would make the
    // parent start the application as if an installation had taken place.
    state::set_start_mode(StartMode::kElevatedHelper);
    EXPECT_TRUE(state::application_start_left_to_parent());
    EXPECT_EQ(exit_code_when_windows_closed(), kHelperNothingInstalled);
    // The mode is shared by the whole process, so it is put back for tests that run later.
    state::set_start_mode(StartMode::kUpdate);
}

// Uses the real platform check on a real folder, where the tests above use the fake.
TEST(WriteCheck, CreatesAndDeletesAFileInTheFolder) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / "zr-write-check";
    // Files left by an interrupted run would make the emptiness check below fail.
    fs::remove_all(dir);
    fs::create_directories(dir);
    EXPECT_TRUE(platform::check_write_access(dir.string()).ok());
    EXPECT_TRUE(fs::is_empty(dir));  // nothing left behind
    const Status missing = platform::check_write_access((dir / "missing").string());
    EXPECT_FALSE(missing.ok());
    // This distinction decides the path in settle_rights: a folder that doesn't exist must count
    // as an ordinary failure, which does not lead to the elevated helper.
    EXPECT_FALSE(platform::is_access_denied(missing));  // not a matter of rights
    EXPECT_FALSE(platform::check_write_access("").ok());
    fs::remove_all(dir);
}

}  // namespace
}  // namespace zr::app
