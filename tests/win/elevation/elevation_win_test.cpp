// The elevated helper under Wine, for real: the first instance starts unelevated (as Explorer
// starts programs under UAC), is refused the run directory, starts itself again with "runas",
// shows no window, waits, and starts the application itself, unelevated. Wine grants "runas"
// without a prompt (and, in Wine 8, without elevation). The probe runs the product's decision and
// platform with one stand-in: the write check's result (see elevation_flow_probe.cpp).
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "../common/win_test_util.h"
#include "limited_start.h"
#include "platform/win32/wide.h"

namespace zr::wintest {
namespace {

constexpr DWORD kTimeout = 30000;

std::vector<std::string> lines_of(const std::wstring& path) {
    const std::string text = win32::narrow(read_utf16_of_utf8_file(path));
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.rfind(prefix, 0) == 0;
}

class ElevationFlowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = this_exe_dir() + L"\\flow_" +
               win32::widen(::testing::UnitTest::GetInstance()->current_test_info()->name());
        remove_dir();
        ASSERT_TRUE(::CreateDirectoryW(dir_.c_str(), nullptr));
        const std::wstring probe = this_exe_dir() + L"\\elevation_flow_probe.exe";
        ASSERT_TRUE(::CopyFileW(probe.c_str(), (dir_ + L"\\zrupdater.exe").c_str(), FALSE));
        ASSERT_TRUE(::CopyFileW(probe.c_str(), (dir_ + L"\\Zelvar视频助手.exe").c_str(), FALSE));
    }
    void TearDown() override { remove_dir(); }

    void remove_dir() {
        for (const wchar_t* name : {L"zrupdater.exe", L"Zelvar视频助手.exe", L"flow.log",
                                    L"deny.txt", L"helper-exit.txt"}) {
            ::DeleteFileW((dir_ + L"\\" + name).c_str());
        }
        ::RemoveDirectoryW(dir_.c_str());
    }
    void put(const wchar_t* name, const std::string& text) {
        HANDLE h = ::CreateFileW((dir_ + L"\\" + name).c_str(), GENERIC_WRITE, 0, nullptr,
                                 CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        ::CloseHandle(h);
    }

    // Starts the updater probe from elsewhere, un-elevated unless told; its exit code.
    std::optional<DWORD> run(bool limited = true) {
        auto started = start_with_token(dir_ + L"\\zrupdater.exe", {}, this_exe_dir(), limited);
        if (!started) {
            ADD_FAILURE() << "cannot start the probe: " << ::GetLastError();
            return std::nullopt;
        }
        Child child{started->process, started->pid};
        return wait_exit(child, kTimeout);
    }
    std::vector<std::string> log() { return lines_of(dir_ + L"\\flow.log"); }

    std::wstring dir_;
};

TEST_F(ElevationFlowTest, HelperUpdatesAndTheFirstInstanceStartsTheApplicationUnelevated) {
    put(L"deny.txt", "parent");
    put(L"helper-exit.txt", "0");
    EXPECT_EQ(run(), 0u);
    // The application is not waited for; its line may come after the first instance's end.
    std::vector<std::string> lines;
    pump_until(
        [&] {
            lines = log();
            return lines.size() >= 7;
        },
        kTimeout);
    ASSERT_EQ(lines.size(), 7u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(starts_with(lines[0], "start ")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" elevated=0 args")) << "un-elevated, no argument: " << lines[0];
    // The helper: another process with exactly one argument; the update as always. (Wine 8
    // starts a "runas" process with its starter's token, so it is no more elevated here.)
    EXPECT_TRUE(starts_with(lines[1], "start ")) << lines[1];
    EXPECT_TRUE(lines[1].ends_with(" args [--elevated-helper]")) << lines[1];
    EXPECT_NE(lines[0].substr(0, lines[0].find(" elevated")),
              lines[1].substr(0, lines[1].find(" elevated")));
    EXPECT_TRUE(starts_with(lines[2], "helper step=update asked=0")) << lines[2];
    EXPECT_EQ(lines[3], "helper ends 0");
    // Only then the first instance goes on: the application, un-elevated, and its own end.
    const std::vector<std::string> rest(lines.begin() + 4, lines.end());
    EXPECT_EQ(std::count(rest.begin(), rest.end(), "app elevated=0"), 1)
        << ::testing::PrintToString(rest);
    EXPECT_EQ(std::count(rest.begin(), rest.end(), "first ends"), 1);
    const auto outcome = std::find_if(rest.begin(), rest.end(), [](const std::string& l) {
        return starts_with(l, "first step=handed-over asked=1 exit=0 app=1 | ");
    });
    ASSERT_NE(outcome, rest.end()) << ::testing::PrintToString(rest);
    EXPECT_NE(outcome->find("os error 5"), std::string::npos) << *outcome;
    EXPECT_NE(outcome->find("application started"), std::string::npos) << *outcome;
}

TEST_F(ElevationFlowTest, HelperThatInstalledNothingLeavesTheApplicationAlone) {
    put(L"deny.txt", "parent");
    put(L"helper-exit.txt", "1");
    EXPECT_EQ(run(), 0u);
    const auto lines = log();
    ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[3], "helper ends 1");
    EXPECT_TRUE(starts_with(lines[4], "first step=handed-over asked=1 exit=1 app=0 | "))
        << lines[4];
    EXPECT_EQ(lines[5], "first ends");
}

TEST_F(ElevationFlowTest, HelperThatStillCannotWriteShowsTheFailureAndNeverAsksAgain) {
    put(L"deny.txt", "all");
    put(L"helper-exit.txt", "0");
    EXPECT_EQ(run(), 0u);
    const auto lines = log();
    ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(starts_with(lines[2], "helper step=show-failure asked=0 ")) << lines[2];
    EXPECT_NE(lines[2].find("the elevated helper cannot write either"), std::string::npos);
    EXPECT_EQ(lines[3], "helper ends");
    EXPECT_TRUE(starts_with(lines[4], "first step=handed-over asked=1 exit=1 app=0")) << lines[4];
    EXPECT_EQ(lines[5], "first ends");
}

TEST_F(ElevationFlowTest, ElevatedInstanceShowsTheFailureWithoutAsking) {
    put(L"deny.txt", "parent");
    put(L"helper-exit.txt", "0");
    EXPECT_EQ(run(false), 1u);  // Wine starts programs elevated
    const auto lines = log();
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_NE(lines[0].find(" elevated=1 args"), std::string::npos) << lines[0];
    EXPECT_TRUE(starts_with(lines[1], "first step=show-failure asked=0 ")) << lines[1];
    EXPECT_NE(lines[1].find("already elevated"), std::string::npos) << lines[1];
}

TEST_F(ElevationFlowTest, WritableFolderIsUpdatedWithoutAsking) {
    put(L"deny.txt", "none");
    EXPECT_EQ(run(), 0u);
    const auto lines = log();
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(starts_with(lines[1], "first step=update asked=0 ")) << lines[1];
    EXPECT_NE(lines[1].find("the run directory is writable"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace zr::wintest
