// Program services under Wine, each case in a process of its own (program_probe.exe or the
// updater itself), since they end processes.
#include <windows.h>

#include <gtest/gtest.h>

#include <float.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../../status_assert.h"
#include "../common/win_test_util.h"
#include "install/installation.h"
#include "install/journal.h"
#include "platform/program.h"
#include "platform/run_once.h"
#include "platform/win32/wide.h"

namespace zr::wintest {
namespace {

constexpr DWORD kTimeout = 20000;
const std::wstring kNoticeTitle = L"《Zelvar视频助手》升级程序";
const std::wstring kUpdateTitle = L"《Zelvar视频助手》正在更新中....";

std::wstring probe() {
    return this_exe_dir() + L"\\program_probe.exe";
}

class ProbeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        out_ = this_exe_dir() + L"\\probe_" +
               win32::widen(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
               L".txt";
        ::DeleteFileW(out_.c_str());
    }
    void TearDown() override { ::DeleteFileW(out_.c_str()); }

    // Runs the probe in mode; the exit code, or nothing when it did not end in time.
    std::optional<DWORD> run(const std::wstring& mode, const std::wstring& exe = probe()) {
        auto child = spawn(exe, {mode, out_});
        if (!child) {
            ADD_FAILURE() << "cannot start " << win32::narrow(exe);
            return std::nullopt;
        }
        return wait_exit(*child, kTimeout);
    }
    std::wstring output() const { return read_utf16_of_utf8_file(out_); }

    std::wstring out_;
};

TEST_F(ProbeTest, ExitHookRegisteredTwiceRunsOnceOnTheUiThread) {
    EXPECT_EQ(run(L"hooks"), 7u);
    EXPECT_EQ(output(), L"hook 1 ui\n");
}

TEST_F(ProbeTest, FatalErrorShowsAnOwnerlessBoxAndExitsMinusOneWithoutHooks) {
    auto child = spawn(probe(), {L"fatal", out_});
    ASSERT_TRUE(child);
    HWND box = wait_window(child->pid, L"错误", kTimeout, L"#32770");
    ASSERT_NE(box, nullptr) << "no error box";
    EXPECT_EQ(::GetWindow(box, GW_OWNER), nullptr);
    EXPECT_EQ(window_text(::GetDlgItem(box, 0xFFFF)), L"探针的致命错误");
    ::PostMessageW(box, WM_COMMAND, IDOK, 0);
    EXPECT_EQ(wait_exit(*child, kTimeout), 0xFFFFFFFFu);
    EXPECT_EQ(output(), L"");
}

TEST_F(ProbeTest, AnEndRequestDuringTheFatalErrorBoxStillEndsWithMinusOneWithoutHooks) {
    EXPECT_EQ(run(L"end-during-fatal"), 0xFFFFFFFFu);
    EXPECT_EQ(output(), L"");
}

TEST_F(ProbeTest, ASecondEndRequestDuringTheEndSequenceWaitsForTheFirst) {
    EXPECT_EQ(run(L"end-inside-end"), 4u);
    EXPECT_EQ(output(), L"hook done\n");
}

// Also when memory stays gone: the run log's lines are dropped then, they never end the program
// before its box.
TEST_F(ProbeTest, NoMemoryForTheTaskRecordIsFatalBeforeAnyWindow) {
    for (const wchar_t* mode : {L"nomem", L"nomem-for-good"}) {
        SCOPED_TRACE(win32::narrow(mode));
        auto child = spawn(probe(), {mode, out_});
        ASSERT_TRUE(child);
        HWND box = wait_window(child->pid, L"错误", kTimeout, L"#32770");
        ASSERT_NE(box, nullptr) << "no error box";
        EXPECT_EQ(window_text(::GetDlgItem(box, 0xFFFF)), L"内存不足");
        EXPECT_TRUE(windows_of(child->pid, kNoticeTitle).empty());
        ::PostMessageW(box, WM_COMMAND, IDOK, 0);
        EXPECT_EQ(wait_exit(*child, kTimeout), 0xFFFFFFFFu);
    }
}

TEST_F(ProbeTest, EndRequestFromAnotherThreadIsTakenInsideAMessageBox) {
    EXPECT_EQ(run(L"end-from-thread"), 5u);
    // The worker never runs on, the box never returns, the hook runs on the UI thread.
    EXPECT_EQ(output(), L"worker ends\nhook 1 ui\n");
}

// The end that start-up runs once both windows are closed waits for the installation thread,
// taking messages meanwhile; the installation's own end runs the hooks once.
TEST_F(ProbeTest, TheEndWaitsForTheInstallationThread) {
    struct Case {
        const wchar_t* mode;
        DWORD exit_code;
        const wchar_t* output;
    };
    const Case cases[] = {
        {L"end-waits-for-installation", 8,
         L"installing\ncall taken ui\ninstallation ends\nhook 1 ui\n"},
        {L"last-window-closed-during-installation", 0, L"loop 0\nbox answered\nhook 1 ui\n"},
        {L"installation-returns", 4, L"installation returns\nhook 1 ui\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(win32::narrow(c.mode));
        ::DeleteFileW(out_.c_str());
        EXPECT_EQ(run(c.mode), c.exit_code);
        EXPECT_EQ(output(), c.output);
    }
}

TEST_F(ProbeTest, NoticeClosedBeforeItsFirstTickOpensNoUpdateWindowAndExitsZero) {
    EXPECT_EQ(run(L"notice-early"), 0u);
    EXPECT_EQ(output(), L"loop 0\nupdate_open=0\n");
}

// The run directory and the current directory for a copy of the probe placed in dir.
struct RunDir {
    std::wstring run_directory;
    std::wstring current;
};
RunDir run_dir_of_copy(const std::wstring& dir, const std::wstring& out) {
    const std::wstring exe = dir + L"\\探针.exe";
    EXPECT_TRUE(::CopyFileW(probe().c_str(), exe.c_str(), FALSE)) << ::GetLastError();
    ::DeleteFileW(out.c_str());
    auto child = spawn(exe, {L"rundir", out}, this_exe_dir());
    EXPECT_TRUE(child);
    if (!child) {
        return {};
    }
    EXPECT_EQ(wait_exit(*child, kTimeout), 0u);
    ::DeleteFileW(exe.c_str());
    const std::wstring text = read_utf16_of_utf8_file(out);
    const size_t nl = text.find(L'\n');
    if (nl == std::wstring::npos) {
        ADD_FAILURE() << "no output";
        return {};
    }
    return {text.substr(0, nl), text.substr(nl + 1, text.size() - nl - 2)};
}

TEST_F(ProbeTest, RunDirectoryIsTheFolderEvenWhenAGbkTrailByteIsABackslash) {
    // "乗" is 0x81 0x5C in code page 936: a byte-wise split would cut the name in two.
    const std::wstring dir = this_exe_dir() + L"\\更新乗目录";
    ::CreateDirectoryW(dir.c_str(), nullptr);
    const RunDir got = run_dir_of_copy(dir, out_);
    EXPECT_EQ(got.run_directory, dir);
    EXPECT_EQ(got.current, dir);
    ::RemoveDirectoryW(dir.c_str());
}

TEST_F(ProbeTest, RunDirectoryInADriveRootIsTheBareDrive) {
    // Drive D: is a folder of ours, linked into the prefix's dosdevices for this test.
    wchar_t prefix[1024];
    const DWORD n = ::GetEnvironmentVariableW(L"WINEPREFIX", prefix, 1024);
    ASSERT_GT(n, 0u) << "needs WINEPREFIX";
    const std::wstring root_win = this_exe_dir() + L"\\drive_d";
    ::CreateDirectoryW(root_win.c_str(), nullptr);
    const std::wstring root_unix = L"" ZR_TEST_UNIX_DIR L"/drive_d";
    const std::wstring link = std::wstring(prefix, n) + L"/dosdevices/d:";
    auto ln = spawn(L"C:\\windows\\system32\\start.exe",
                    {L"/wait", L"/unix", L"/bin/ln", L"-sfn", root_unix, link});
    ASSERT_TRUE(ln);
    ASSERT_EQ(wait_exit(*ln, kTimeout), 0u);
    ASSERT_TRUE(
        pump_until([] { return ::GetFileAttributesW(L"D:\\") != INVALID_FILE_ATTRIBUTES; }, 5000));

    const RunDir got = run_dir_of_copy(L"D:", out_);
    EXPECT_EQ(got.run_directory, L"D:");
    EXPECT_EQ(got.current, L"D:\\");
    auto rm = spawn(L"C:\\windows\\system32\\start.exe", {L"/wait", L"/unix", L"/bin/rm", link});
    if (rm) {
        wait_exit(*rm, kTimeout);
    }
}

TEST(FloatingPoint, ResetMasksEveryExceptionAndRoundsToNearest) {
    unsigned int control = 0;
    _controlfp_s(&control, _RC_DOWN, _MCW_RC);
    _controlfp_s(&control, 0, _EM_ZERODIVIDE | _EM_INVALID);
    platform::reset_floating_point_environment();
    _controlfp_s(&control, 0, 0);
    EXPECT_EQ(control & _MCW_EM, static_cast<unsigned>(_MCW_EM));
    EXPECT_EQ(control & _MCW_RC, static_cast<unsigned>(_RC_NEAR));
    volatile double zero = 0.0;
    EXPECT_TRUE(std::isinf(1.0 / zero));
    EXPECT_TRUE(std::isnan(zero / zero));
    EXPECT_EQ(std::nearbyint(2.5), 2.0);
}

// The executable's resources and imports, read from the built file.
TEST(Executable, VersionManifestIconAndOnlySystemDlls) {
    const std::wstring exe = windows_path(L"" ZR_UPDATER_EXE);
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(exe.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::string info(size, '\0');
    ASSERT_TRUE(::GetFileVersionInfoW(exe.c_str(), 0, size, info.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00020000u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00020000u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0u);

    HMODULE image = ::LoadLibraryExW(exe.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
    ASSERT_NE(image, nullptr);
    HRSRC res = ::FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(res, nullptr);
    const std::string manifest(static_cast<const char*>(::LockResource(::LoadResource(image, res))),
                               ::SizeofResource(image, res));
    EXPECT_NE(manifest.find("Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""),
              std::string::npos);
    EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos);
    EXPECT_NE(manifest.find("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"), std::string::npos);
    EXPECT_NE(::FindResourceW(image, MAKEINTRESOURCEW(1), RT_GROUP_ICON), nullptr);

    // Statically linked: every imported DLL is one of the system's.
    auto* base = reinterpret_cast<const BYTE*>(image);
    auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
    EXPECT_EQ(nt->FileHeader.Machine, IMAGE_FILE_MACHINE_I386);
    EXPECT_EQ(nt->OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
    const auto& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    // Not secur32 and crypt32 (SChannel and its certificate checks, for https), which are loaded
    // at the first https connection rather than before the notice window.
    const std::vector<std::string> system = {"kernel32.dll", "user32.dll", "gdi32.dll",
                                             "advapi32.dll", "msvcrt.dll", "shell32.dll",
                                             "comctl32.dll", "ws2_32.dll", "version.dll"};
    int imports = 0;
    for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress);
         d->Name != 0; ++d, ++imports) {
        std::string name = reinterpret_cast<const char*>(base + d->Name);
        for (char& c : name) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        EXPECT_NE(std::find(system.begin(), system.end(), name), system.end()) << name;
    }
    EXPECT_GT(imports, 0);
    ::FreeLibrary(image);
}

// The updater itself: both windows, Escape closing one, the second close ending with 0.
TEST(Updater, EscapeClosesOneWindowAndTheSecondCloseEndsWithZero) {
    // From a run directory of its own: the update window works in it.
    const std::wstring dir = this_exe_dir() + L"\\updater_run";
    ::CreateDirectoryW(dir.c_str(), nullptr);
    const std::wstring exe = dir + L"\\zrupdater.exe";
    ASSERT_TRUE(::CopyFileW(windows_path(L"" ZR_UPDATER_EXE).c_str(), exe.c_str(), FALSE));
    auto child = spawn(exe, {}, dir);
    ASSERT_TRUE(child);
    HWND notice = wait_window(child->pid, kNoticeTitle, kTimeout);
    HWND update = wait_window(child->pid, kUpdateTitle, kTimeout);
    ASSERT_NE(notice, nullptr);
    ASSERT_NE(update, nullptr);
    EXPECT_EQ(windows_of(child->pid, kUpdateTitle).size(), 1u);

    ::PostMessageW(update, WM_KEYDOWN, VK_ESCAPE, 0);
    EXPECT_TRUE(pump_until([&] { return !::IsWindow(update); }, kTimeout));
    pump_for(300);
    EXPECT_TRUE(::IsWindow(notice));
    EXPECT_EQ(::WaitForSingleObject(child->process, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    ::PostMessageW(notice, WM_KEYDOWN, VK_ESCAPE, 0);
    EXPECT_EQ(wait_exit(*child, kTimeout), 0u);
}

}  // namespace
}  // namespace zr::wintest

namespace zr::wintest {
namespace {

std::string read_text(const std::wstring& path) {
    return win32::narrow(read_utf16_of_utf8_file(path));
}

// Registered for the next logon while an installation ran: the one argument makes the updater
// put right what the cut-off run left, with no window, and end with 0. Anything else on the
// command line is not looked at.
TEST(Updater, TheRepairArgumentRepairsACutOffInstallationWithoutAWindow) {
    const std::wstring dir = this_exe_dir() + L"\\repair_run";
    ::CreateDirectoryW(dir.c_str(), nullptr);
    const std::wstring exe = dir + L"\\zrupdater.exe";
    ASSERT_TRUE(::CopyFileW(windows_path(L"" ZR_UPDATER_EXE).c_str(), exe.c_str(), FALSE));
    auto put = [&](const wchar_t* name, const char* text) {
        HANDLE h = ::CreateFileW((dir + L"\\" + name).c_str(), GENERIC_WRITE, 0, nullptr,
                                 CREATE_ALWAYS, 0, nullptr);
        DWORD n = 0;
        ::WriteFile(h, text, static_cast<DWORD>(std::strlen(text)), &n, nullptr);
        ::CloseHandle(h);
    };
    // Cut off after its first move: the new file placed, the old one aside.
    put(L"a.txt", "new a");
    put(L"~zr3.old", "old a");
    install::JournalWriter w;
    ASSERT_TRUE(is_ok(w.create(win32::narrow(dir) + "\\~zr4.journal")));
    ASSERT_TRUE(is_ok(w.write_staging({}, {{"a.txt", "~zr1.new", {}, 0}})));
    ASSERT_TRUE(is_ok(w.write_commit({{"a.txt", "~zr1.new", "~zr3.old", FILE_ATTRIBUTE_NORMAL}})));
    ASSERT_TRUE(is_ok(w.close()));
    const std::string value = install::repair_value_name(win32::narrow(dir), "~zr4.journal");
    ASSERT_TRUE(is_ok(platform::set_run_once(value, "\"" + win32::narrow(exe) + "\" /repair")));

    auto child = spawn(exe, {L"/repair"}, this_exe_dir());
    ASSERT_TRUE(child);
    bool window_seen = false;
    for (int i = 0; i < 200 && ::WaitForSingleObject(child->process, 20) == WAIT_TIMEOUT; ++i) {
        window_seen |= !windows_of(child->pid, kNoticeTitle).empty();
    }
    EXPECT_EQ(wait_exit(*child, kTimeout), 0u);
    EXPECT_FALSE(window_seen);
    EXPECT_EQ(read_text(dir + L"\\a.txt"), "old a");
    EXPECT_EQ(::GetFileAttributesW((dir + L"\\~zr3.old").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(::GetFileAttributesW((dir + L"\\~zr4.journal").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_FALSE(platform::run_once(value).has_value());

    // The argument with anything beside it is no repair run: the updater starts as always.
    auto normal = spawn(exe, {L"/repair", L"now"}, dir);
    ASSERT_TRUE(normal);
    HWND notice = wait_window(normal->pid, kNoticeTitle, kTimeout);
    HWND update = wait_window(normal->pid, kUpdateTitle, kTimeout);
    ASSERT_NE(notice, nullptr);
    ASSERT_NE(update, nullptr);
    ::PostMessageW(update, WM_KEYDOWN, VK_ESCAPE, 0);
    EXPECT_TRUE(pump_until([&] { return !::IsWindow(update); }, kTimeout));
    ::PostMessageW(notice, WM_KEYDOWN, VK_ESCAPE, 0);
    EXPECT_EQ(wait_exit(*normal, kTimeout), 0u);
}

std::string bytes_of_file(const std::wstring& path) {
    std::ifstream in(path.c_str(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Cut off after a package's new updater had taken the old one's place: the repair at the next
// logon is that new updater, run from that place. It puts the old one back all the same (it can
// rename itself, not delete itself), and the next run removes the image the first ran from.
// With nothing left to repair, a repair run just ends.
TEST(Updater, TheRepairRunFromTheNewUpdaterPutsTheOldOneBack) {
    const std::wstring dir = this_exe_dir() + L"\\repair_self_run";
    ::CreateDirectoryW(dir.c_str(), nullptr);
    for (const wchar_t* left : {L"zrupdater.exe", L"~zr1.new", L"~zr3.old", L"~zr4.journal"}) {
        ::DeleteFileW((dir + L"\\" + left).c_str());  // by an earlier run of the test
    }
    const std::string image = bytes_of_file(windows_path(L"" ZR_UPDATER_EXE));
    ASSERT_FALSE(image.empty());
    auto put = [&](const wchar_t* name, const std::string& bytes) {
        std::ofstream out((dir + L"\\" + name).c_str(), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    };
    // The same program twice, told apart by bytes after the image, which Windows never loads.
    put(L"zrupdater.exe", image + "new updater");
    put(L"~zr3.old", image + "old updater");
    install::JournalWriter w;
    ASSERT_TRUE(is_ok(w.create(win32::narrow(dir) + "\\~zr4.journal")));
    ASSERT_TRUE(is_ok(w.write_staging({}, {{"zrupdater.exe", "~zr1.new", {}, 0}})));
    ASSERT_TRUE(
        is_ok(w.write_commit({{"zrupdater.exe", "~zr1.new", "~zr3.old", FILE_ATTRIBUTE_NORMAL}})));
    ASSERT_TRUE(is_ok(w.close()));
    const std::string value = install::repair_value_name(win32::narrow(dir), "~zr4.journal");
    ASSERT_TRUE(is_ok(
        platform::set_run_once(value, "\"" + win32::narrow(dir) + "\\zrupdater.exe\" /repair")));
    const std::wstring exe = dir + L"\\zrupdater.exe";
    for (int run = 0; run < 3; ++run) {
        auto child = spawn(exe, {L"/repair"}, this_exe_dir());
        ASSERT_TRUE(child);
        // The first one waits out, as for any held file, the deletion of the image it runs from.
        EXPECT_EQ(wait_exit(*child, 3 * kTimeout), 0u) << "run " << run;
        EXPECT_TRUE(bytes_of_file(exe) == image + "old updater") << "the old updater, run " << run;
        const bool left =
            ::GetFileAttributesW((dir + L"\\~zr4.journal").c_str()) != INVALID_FILE_ATTRIBUTES;
        // The first run leaves the image it ran from, under its staged name, for the next one.
        EXPECT_EQ(left, run == 0) << "run " << run;
        EXPECT_EQ(platform::run_once(value).has_value(), run == 0) << "run " << run;
    }
    EXPECT_EQ(::GetFileAttributesW((dir + L"\\~zr1.new").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(::GetFileAttributesW((dir + L"\\~zr3.old").c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
}  // namespace zr::wintest
