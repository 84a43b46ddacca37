// The run log of the real updater where it matters that it lands in the right file: the elevated
// helper writes with administrator rights, so its log is the run directory's or none, never one
// in the user's temporary folder, which the user can steer (a junction) and can force by holding
// the run directory's log open.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "../common/win_test_util.h"

namespace zr {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class HelperRunLog : public ::testing::Test {
  protected:
    void SetUp() override {
        const fs::path base = fs::path(wintest::this_exe_dir()) / L"helper-run-log";
        fs::remove_all(base);
        run_ = base / L"app";
        temp_ = base / L"temp";
        fs::create_directories(run_);
        fs::create_directories(temp_);
        fs::copy_file(wintest::windows_path(L"" ZR_UPDATER_EXE), run_ / L"zrupdater.exe");
        // The user's temporary folder as the helper's environment names it.
        ::SetEnvironmentVariableW(L"TMP", temp_.c_str());
        ::SetEnvironmentVariableW(L"TEMP", temp_.c_str());
    }

    // Starts the helper and ends it once its notice window is up: by then its log was opened.
    void run_helper_until_its_window() {
        auto child = wintest::spawn((run_ / L"zrupdater.exe").wstring(), {L"--elevated-helper"},
                                    run_.wstring());
        ASSERT_TRUE(child.has_value()) << ::GetLastError();
        const HWND window = wintest::wait_window(child->pid, L"", 20000);
        wintest::wait_exit(*child, 0);
        ASSERT_NE(window, nullptr) << "the helper showed no window";
    }

    fs::path run_;
    fs::path temp_;
};

TEST_F(HelperRunLog, GoesInTheRunDirectory) {
    run_helper_until_its_window();
    const std::string log = read(run_ / L"zrupdater.log");
    EXPECT_NE(log.find("started with --elevated-helper"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(temp_ / L"zrupdater.log"));
}

TEST_F(HelperRunLog, IsNoneWhenTheRunDirectorysLogCannotBeOpened) {
    // Held by another without sharing, as a user can hold it to force a fallback.
    const HANDLE held =
        ::CreateFileW((run_ / L"zrupdater.log").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    run_helper_until_its_window();
    ::CloseHandle(held);
    EXPECT_FALSE(fs::exists(temp_ / L"zrupdater.log"));
    EXPECT_EQ(fs::file_size(run_ / L"zrupdater.log"), 0u);
}

}  // namespace
}  // namespace zr
