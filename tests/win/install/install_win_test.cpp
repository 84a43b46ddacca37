#include <windows.h>

#include <atomic>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "../../status_assert.h"
#include "../../unit/install/support.h"
#include "install/extraction.h"
#include "install/install_sequence.h"
#include "install/journal.h"
#include "install/test_seam.h"
#include "platform/fault.h"
#include "platform/file_version.h"
#include "platform/files.h"
#include "platform/message_box.h"
#include "platform/process.h"
#include "platform/run_once.h"
#include "platform/win32/wide.h"

namespace zr::install {
namespace {

using namespace zr::test;

// Build paths are Unix paths; Wine sees the host's root as drive Z:.
fs::path host(const char* unix_path) {
    // With the drive put in front and the slashes turned, "/b/pkg" becomes "Z:\b\pkg".
    std::string s = std::string("Z:") + unix_path;
    for (char& c : s) {
        if (c == '/') {
            c = '\\';
        }
    }
    return fs::path(win32::widen(s));
}
fs::path u8(std::string_view utf8) {
    return fs::path(win32::widen(utf8));
}
std::string utf8(const fs::path& p) {
    return win32::narrow(p.wstring());
}

// A process started and owned by the test. An application is waited for until it takes input;
// one without a message loop, such as file_holder, Wine would wait for until it ends.
struct Child {
    PROCESS_INFORMATION pi{};
    explicit Child(const fs::path& exe, const std::wstring& args = L"", bool until_idle = true) {
        // The quotes keep a path with a space, such as "run dir", together as the program name,
        // since CreateProcessW gets no separate application name. It may also write into the
        // command line, which is why the line is a mutable string of our own.
        std::wstring line = L"\"" + exe.wstring() + L"\" " + args;
        STARTUPINFOW si{};
        si.cb = sizeof si;
        EXPECT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                   nullptr, &si, &pi));
        if (until_idle) {
            WaitForInputIdle(pi.hProcess, 2000);
        }
    }
    // A process handle is signalled once the process has ended, so the default of 0 ms only asks
    // and a larger value waits.
    bool ended(DWORD ms = 0) const { return WaitForSingleObject(pi.hProcess, ms) == WAIT_OBJECT_0; }
    ~Child() {
        // TerminateProcess returns before the process is gone. The wait lets go of its image and
        // open files, so that what follows the scope, a further recovery or the removal of the
        // folder, does not meet them still in use.
        if (!ended()) {
            TerminateProcess(pi.hProcess, 1);
            WaitForSingleObject(pi.hProcess, 5000);
        }
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
};

std::string log_of(const fs::path& folder) {
    const Bytes b = read_file(folder / "standin.log");
    return std::string(b.begin(), b.end());
}

// Whether another process keeps p open without sharing it.
bool held(const fs::path& p) {
    // This open shares reading, writing and deleting, so a sharing violation comes from the other
    // side's share mode. A missing file fails with another error and counts as not held.
    HANDLE h = CreateFileW(p.wstring().c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return GetLastError() == ERROR_SHARING_VIOLATION;
    }
    CloseHandle(h);
    return false;
}

// file_holder holding path for ms milliseconds.
std::wstring hold(const fs::path& path, int ms) {
    return L"\"" + path.wstring() + L"\" " + std::to_wstring(ms);
}

// Asks every 20 ms, so the default 5000 ms makes 250 tries, and once more after the last sleep. A
// limit under 20 ms leaves just that final try.
bool wait_for(const std::function<bool()>& done, int ms = 5000) {
    for (int i = 0; i < ms / 20; ++i) {
        if (done()) {
            return true;
        }
        Sleep(20);
    }
    return done();
}

class Win : public ::testing::Test {
  protected:
    fs::path run() const { return tmp.path() / "run"; }
    // The stand-in 2.0 as run/zrupdater.exe, and p.zip holding 2.1 under that name: its bytes.
    Bytes place_updater_and_its_successor() {
        fs::create_directories(run());
        fs::copy_file(host(ZR_STANDIN_V20), run() / "zrupdater.exe");
        const Bytes v21 = read_file(host(ZR_STANDIN_V21));
        ZipBuilder b;
        b.add("zrupdater.exe",
              std::string_view(reinterpret_cast<const char*>(v21.data()), v21.size()));
        write_file(tmp.path() / "p.zip", b.build());
        return v21;
    }
    int extract(const ZipBuilder& b, std::chrono::milliseconds busy = std::chrono::seconds(10),
                Status* why = nullptr) {
        write_file(tmp.path() / "p.zip", b.build());
        ExtractOptions options;
        options.busy_limit = busy;
        return extract_archive(utf8(tmp.path() / "p.zip"), utf8(run()) + "\\", why, options);
    }
    TempDir tmp;
};

TEST_F(Win, PackageHandleKeepsWritersRenamersAndDeletersOut) {
    write_file(tmp.path() / "pkg.zip", "bytes");
    platform::File f;
    ASSERT_TRUE(is_ok(platform::File::open_read(utf8(tmp.path() / "pkg.zip"), f)));
    const std::wstring p = (tmp.path() / "pkg.zip").wstring();
    HANDLE w = CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(w, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(DeleteFileW(p.c_str()));
    EXPECT_FALSE(MoveFileW(p.c_str(), (p + L".x").c_str()));
    std::uint8_t buf[5];
    ASSERT_TRUE(is_ok(f.read_at(0, buf)));
    EXPECT_EQ(std::string(buf, buf + 5), "bytes");
}

TEST_F(Win, GbkAndUtf8NamesUnpackUnderTheirNames) {
    // The three names cover both ways a ZIP entry can spell them: raw GBK bytes with the UTF-8
    // flag bit 0x800 clear, and UTF-8 bytes with it set. Reading either in the other encoding
    // would create the file under a garbled name and the lookups below would find nothing.
    ZipBuilder b;
    b.add("\xca\xd3\xc6\xb5.txt", "gbk", 0);                         // "视频.txt" in GBK, no flag
    b.add("\xe8\xaf\xb4\xe6\x98\x8e.txt", "utf8", 0).flags = 0x800;  // "说明.txt", flagged
    b.add("Zelvar\xca\xd3\xc6\xb5\xd6\xfa\xca\xd6.exe", "app", 0);   // the application's name
    ASSERT_EQ(extract(b), 1);
    EXPECT_EQ(read_file(run() / u8("视频.txt")), bytes_of("gbk"));
    EXPECT_EQ(read_file(run() / u8("说明.txt")), bytes_of("utf8"));
    EXPECT_EQ(read_file(run() / u8("Zelvar视频助手.exe")), bytes_of("app"));
}

TEST_F(Win, ReadOnlyHiddenTargetIsReplacedWithNormalAttributes) {
    write_file(run() / "ro.txt", "old");
    const std::wstring target = (run() / "ro.txt").wstring();
    // Windows refuses to delete or overwrite a read-only file, so the replacement works only if
    // the extraction deals with the attribute first.
    ASSERT_TRUE(SetFileAttributesW(
        target.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    ZipBuilder b;
    b.add("ro.txt", "new");
    // The low byte of an entry's external attributes holds DOS attributes. They must not reach the
    // unpacked file, or the next update would meet a read-only target of our own making.
    b.add("archived_ro.txt", "x").external = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN;
    ASSERT_EQ(extract(b), 1);
    EXPECT_EQ(read_file(run() / "ro.txt"), bytes_of("new"));
    for (const char* name : {"ro.txt", "archived_ro.txt"}) {
        const DWORD a = GetFileAttributesW((run() / name).wstring().c_str());
        EXPECT_EQ(a & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM), 0u)
            << name;
    }
}

TEST_F(Win, DosTimeIsTakenAsUtc) {
    ZipBuilder b;
    auto& e = b.add("t.txt", "t");
    // The year counts from 1980 and the seconds are stored in steps of two, so these fields mean
    // 2021-03-04 05:06:08: the final 4 in the time stands for 8 seconds.
    e.dos_date = static_cast<std::uint16_t>(((2021 - 1980) << 9) | (3 << 5) | 4);
    e.dos_time = static_cast<std::uint16_t>((5 << 11) | (6 << 5) | 4);
    ASSERT_EQ(extract(b), 1);
    FILETIME want{}, got{};
    // DosDateTimeToFileTime applies no time zone. Equality with the file's stored UTC time
    // therefore shows that the extraction did not shift the value by the local offset either.
    ASSERT_TRUE(DosDateTimeToFileTime(e.dos_date, e.dos_time, &want));
    HANDLE h = CreateFileW((run() / "t.txt").wstring().c_str(), GENERIC_READ, FILE_SHARE_READ,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    GetFileTime(h, nullptr, nullptr, &got);
    CloseHandle(h);
    EXPECT_EQ(CompareFileTime(&want, &got), 0);
}

TEST_F(Win, FileHeldOpenByAnotherProcessRollsEverythingBack) {
    write_file(run() / "a.txt", "old a");
    write_file(run() / "held.dll", "old held");
    const Snapshot before = snapshot(run());
    // The hold of 4000 ms must outlast the busy limit of 300 ms given below, so that the retries
    // run out while the file is still taken. Waiting until held() sees the lock keeps the
    // extraction from getting there before the holder.
    Child holder(host(ZR_FILE_HOLDER), hold(run() / "held.dll", 4000), false);
    ASSERT_TRUE(wait_for([&] { return held(run() / "held.dll"); }));
    ZipBuilder b;
    b.add("a.txt", "new a");
    b.folder("newdir/");
    b.add("newdir/n.txt", "n");
    b.add("held.dll", "new held");
    Status why;
    // The other entries, a replaced a.txt and a new folder with a file in it, are there so that
    // the failure has something to undo. The snapshot must not show a trace of them.
    EXPECT_EQ(extract(b, std::chrono::milliseconds(300), &why), 0);
    EXPECT_TRUE(platform::is_busy(why)) << why.message();
    ASSERT_TRUE(holder.ended(10000));  // the held file can be read again
    EXPECT_EQ(snapshot(run()), before) << describe(snapshot(run()));
}

TEST_F(Win, BriefHoldIsWaitedOut) {
    write_file(run() / "held.dll", "old held");
    // Here the hold of 700 ms ends well inside the 10 second limit, the reverse of the test
    // before: the same obstacle must now cost time and not the installation.
    Child holder(host(ZR_FILE_HOLDER), hold(run() / "held.dll", 700), false);
    ASSERT_TRUE(wait_for([&] { return held(run() / "held.dll"); }));
    ZipBuilder b;
    b.add("held.dll", "new held");
    Status why;
    EXPECT_EQ(extract(b, std::chrono::seconds(10), &why), 1) << why.message();
    EXPECT_EQ(read_file(run() / "held.dll"), bytes_of("new held"));
}

TEST_F(Win, RunningExecutableIsRenamedAsideAndReplaced) {
    const Bytes v21 = place_updater_and_its_successor();
    Child running(run() / "zrupdater.exe");
    ASSERT_FALSE(running.ended());
    ExtractOptions options;
    bool repair_registered = false;
    options.repair_at_logon = [&](const std::string&, bool on) { repair_registered = on; };
    Status why;
    ASSERT_EQ(extract_archive(utf8(tmp.path() / "p.zip"), utf8(run()), &why, options), 1)
        << why.message();
    EXPECT_EQ(read_file(run() / "zrupdater.exe"), v21);
    EXPECT_EQ(platform::file_version(utf8(run() / "zrupdater.exe")),
              (platform::FileVersion{2, 1, 0, 0}));
    EXPECT_FALSE(running.ended());
    // The old image stays beside it until it no longer runs, named in the committed journal that
    // stays for the next start, and the repair at the next logon stays with it.
    std::vector<std::string> ours;
    for (const auto& e : fs::directory_iterator(run())) {
        const std::string name = utf8(e.path().filename());
        if (name.starts_with("~zr")) {
            ours.push_back(name);
        }
    }
    ASSERT_EQ(ours.size(), 2u);
    std::sort(ours.begin(), ours.end(), [](const std::string& x, const std::string& y) {
        return x.ends_with(kAsideSuffix) > y.ends_with(kAsideSuffix);
    });
    EXPECT_TRUE(is_own_name(ours[0], kAsideSuffix)) << ours[0];
    EXPECT_TRUE(is_own_name(ours[1], kJournalSuffix)) << ours[1];
    EXPECT_TRUE(repair_registered);
    EXPECT_FALSE(recover(utf8(run()), std::chrono::milliseconds(0)).ok()) << "the image still runs";
    TerminateProcess(running.pi.hProcess, 0);
    WaitForSingleObject(running.pi.hProcess, 5000);
    // The next start removes exactly that.
    EXPECT_TRUE(is_ok(recover(utf8(run()), std::chrono::milliseconds(0))));
    const Snapshot s = snapshot(run());
    EXPECT_EQ(s.items.size(), 2u) << describe(s);  // zrupdater.exe and the stand-in's log
}

// Cut off after a package's new updater took the place of the old one: the next start runs the
// new image from that very place, and its recovery must still put the old one back (the running
// image can be renamed, not deleted), or every later installation would be refused over a journal
// that never ends. The image it runs from goes once it no longer runs.
TEST_F(Win, RecoveryByTheNewUpdaterItselfPutsTheOldOneBack) {
    fs::create_directories(run());
    const Bytes v20 = read_file(host(ZR_STANDIN_V20));
    fs::copy_file(host(ZR_STANDIN_V20), run() / "~zr3.old");
    fs::copy_file(host(ZR_STANDIN_V21), run() / "zrupdater.exe");
    write_file(run() / "a.txt", "old a");
    write_file(run() / "~zr2.new", "new a");
    JournalWriter w;
    ASSERT_TRUE(is_ok(w.create(utf8(run() / "~zr4.journal"))));
    ASSERT_TRUE(is_ok(
        w.write_staging({}, {{"zrupdater.exe", "~zr1.new", {}, 0}, {"a.txt", "~zr2.new", {}, 0}})));
    ASSERT_TRUE(
        is_ok(w.write_commit({{"zrupdater.exe", "~zr1.new", "~zr3.old", FILE_ATTRIBUTE_NORMAL},
                              {"a.txt", "~zr2.new", "~zr5.old", FILE_ATTRIBUTE_NORMAL}})));
    ASSERT_TRUE(is_ok(w.close()));
    {
        Child running(run() / "zrupdater.exe");
        ASSERT_FALSE(running.ended());
        EXPECT_FALSE(recover(utf8(run()), std::chrono::milliseconds(200)).ok())
            << "the image it runs from stays until it ends";
        EXPECT_TRUE(read_file(run() / "zrupdater.exe") == v20) << "the old updater is back";
        EXPECT_EQ(read_file(run() / "a.txt"), bytes_of("old a"));
        EXPECT_TRUE(fs::exists(run() / "~zr4.journal"));
        EXPECT_FALSE(running.ended());
    }
    EXPECT_TRUE(is_ok(recover(utf8(run()), std::chrono::milliseconds(0))));
    const Snapshot s = snapshot(run());
    EXPECT_EQ(s.items.size(), 3u) << describe(s);  // zrupdater.exe, a.txt and the stand-in's log
    EXPECT_TRUE(read_file(run() / "zrupdater.exe") == v20);
}

// A package's new updater replaces the running one while another process (a scanner) holds the
// new copy: the running image moves aside only once the new copy is free, and the two moves run
// back to back, so that zrupdater.exe, which the repair at logon and the next start need, is
// never missing for longer than that.
std::unique_ptr<Child> scanner;
fs::path scanned_run;

TEST_F(Win, TheRunningUpdaterIsNotMissingWhileAScannerHoldsItsNewCopy) {
    const Bytes v21 = place_updater_and_its_successor();
    Child running(run() / "zrupdater.exe");
    ASSERT_FALSE(running.ended());
    scanned_run = run();
    testing::set_phase_hook([](testing::Phase phase) {
        if (phase != testing::Phase::kCommit) {
            return;
        }
        for (const auto& e : fs::directory_iterator(scanned_run)) {
            if (is_own_name(utf8(e.path().filename()), kStagedSuffix)) {
                scanner = std::make_unique<Child>(host(ZR_FILE_HOLDER), hold(e.path(), 800), false);
                EXPECT_TRUE(wait_for([&] { return held(e.path()); }));
            }
        }
    });
    std::atomic<bool> done{false};
    LARGE_INTEGER frequency{};
    QueryPerformanceFrequency(&frequency);
    double longest_gap_ms = 0;
    std::thread watch([&] {
        const std::wstring path = (run() / "zrupdater.exe").wstring();
        LARGE_INTEGER gone_at{};
        bool gone = false;
        while (!done) {
            LARGE_INTEGER now{};
            QueryPerformanceCounter(&now);
            const bool there = GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
            if (!there && !gone) {
                gone = true;
                gone_at = now;
            } else if (there && gone) {
                gone = false;
                longest_gap_ms =
                    std::max(longest_gap_ms,
                             1000.0 * (now.QuadPart - gone_at.QuadPart) / frequency.QuadPart);
            }
        }
    });
    ExtractOptions options;
    Status why;
    const int result = extract_archive(utf8(tmp.path() / "p.zip"), utf8(run()), &why, options);
    done = true;
    watch.join();
    testing::set_phase_hook(nullptr);
    ASSERT_TRUE(scanner) << "no staged copy was held";
    EXPECT_TRUE(scanner->ended(5000));
    scanner.reset();
    ASSERT_EQ(result, 1) << why.message();
    EXPECT_EQ(read_file(run() / "zrupdater.exe"), v21);
    EXPECT_LT(longest_gap_ms, 200.0) << "zrupdater.exe was missing while its new copy was held";
    std::printf("longest time without zrupdater.exe: %.3f ms\n", longest_gap_ms);
}

// Renames reach the disk with the folder's own flush where the file system keeps no log of them;
// the folder's file system is named for the log.
TEST(WinPlatform, FoldersAreFlushedAndTheirFileSystemNamed) {
    TempDir tmp;
    platform::FileSystem fs;
    const Status named = platform::file_system_of(utf8(tmp.path()), fs);
    ASSERT_TRUE(named.ok()) << named.message();
    EXPECT_FALSE(fs.name.empty());
    EXPECT_EQ(fs.logs_renames, fs.name == "NTFS" || fs.name == "ReFS") << fs.name;
    const Status flushed = platform::flush_folder(utf8(tmp.path()));
    EXPECT_TRUE(flushed.ok()) << flushed.message();
    EXPECT_FALSE(platform::flush_folder(utf8(tmp.path() / "missing")).ok());
    std::printf("the scratch folder's file system: %s\n", fs.name.c_str());
}

TEST(WinPlatform, FileVersionAndProcessStart) {
    EXPECT_EQ(platform::file_version(utf8(host(ZR_STANDIN_V20))),
              (platform::FileVersion{2, 0, 0, 0}));
    TempDir tmp;
    write_file(tmp.path() / "plain.txt", "no resource");
    EXPECT_FALSE(platform::file_version(utf8(tmp.path() / "plain.txt")));
    EXPECT_FALSE(platform::file_version(utf8(tmp.path() / "missing.exe")));
    EXPECT_FALSE(platform::start_process("\"" + utf8(tmp.path() / "missing.exe") + "\"", false));
    // wait = true returns once the process has ended.
    const auto start = GetTickCount();
    EXPECT_TRUE(platform::start_process(
        "\"" + utf8(host(ZR_FILE_HOLDER)) + "\" " + utf8(hold(tmp.path() / "plain.txt", 300)), true,
        static_cast<platform::WindowMode>(9)));
    EXPECT_GE(GetTickCount() - start, 250u);
    EXPECT_NE(platform::system_directory().find("system32"), std::string::npos)
        << platform::system_directory();
}

// The test's own run-once value, so that it never touches a real updater's.
constexpr char kTestRepairValue[] = "ZrupdaterRepairTest";

// The steps bound to the real platform, except the end of the program, which is recorded.
class WineSteps final : public InstallSteps {
  public:
    explicit WineSteps(std::string run) : run_(std::move(run)) {}
    std::vector<std::string> calls;
    std::vector<std::string> repairs;
    std::string run_directory() override { return run_; }
    std::string system_directory() override { return platform::system_directory(); }
    platform::ProgramEnd run_program(const std::string& program, const std::string& line,
                                     platform::WindowMode mode, unsigned limit) override {
        const platform::ProgramEnd end = platform::run_program(program, line, mode, limit);
        calls.push_back(std::string("taskkill ") + (end.ended ? "ended" : "failed"));
        return end;
    }
    bool start_process(const std::string& line, bool wait, platform::WindowMode mode) override {
        calls.push_back("start " + line);
        return platform::start_process(line, wait, mode);
    }
    std::optional<platform::FileVersion> file_version(const std::string& path) override {
        return platform::file_version(path);
    }
    bool delete_file(const std::string& path) override { return platform::delete_file(path).ok(); }
    void message_box(const std::string& text, const std::string& title, unsigned style) override {
        calls.push_back("box " + title);
        platform::message_box(text, title, style);
    }
    void repair_at_logon(const std::string&, bool on) override {
        repairs.push_back(on ? "on" : "off");
        if (on) {
            EXPECT_TRUE(
                is_ok(platform::set_run_once(kTestRepairValue, "\"zrupdater.exe\" /repair")));
        } else {
            EXPECT_TRUE(is_ok(platform::remove_run_once(kTestRepairValue)));
        }
    }
    void end_program(int code) override { calls.push_back("end " + std::to_string(code)); }

  private:
    std::string run_;
};

// What the system's run-once list held for the test when the first move was about to happen.
std::atomic<bool> repair_seen_at_commit{false};

// Finds this process's box by its title, reads its text and presses OK, as a user would. Only
// our own process's windows count: other suites may show boxes of the same title meanwhile.
struct BoxAnswerer {
    std::atomic<bool> stop{false};
    // Written by the thread without a lock, so they may be read only after thread has been joined,
    // as run_with does. Both stay empty if no box was found.
    std::wstring text, title;
    std::thread thread;

    struct Search {
        HWND found = nullptr;
        std::wstring title;
    };
    // Called by EnumWindows for one top-level window after another: FALSE stops the search at a
    // match, TRUE goes on. A match is a visible window of this process with class #32770, the
    // class of dialogs and message boxes. Its title is handed back for the test to check.
    static BOOL CALLBACK visit(HWND w, LPARAM p) {
        auto* s = reinterpret_cast<Search*>(p);
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        wchar_t cls[16] = {}, title[64] = {};
        GetClassNameW(w, cls, 16);
        GetWindowTextW(w, title, 64);
        if (pid == GetCurrentProcessId() && std::wstring(cls) == L"#32770" && IsWindowVisible(w)) {
            s->found = w;
            s->title = title;
            return FALSE;
        }
        return TRUE;
    }
    static HWND find_box(std::wstring& title_out) {
        Search search;
        EnumWindows(visit, reinterpret_cast<LPARAM>(&search));
        title_out = search.title;
        return search.found;
    }

    BoxAnswerer() {
        thread = std::thread([this] {
            // 1500 rounds of 20 ms give up after about 30 seconds, so a box that does not appear
            // becomes a failed check on empty strings and not a test that hangs.
            for (int i = 0; i < 1500 && !stop; ++i) {
                std::wstring t;
                if (HWND box = find_box(t)) {
                    wchar_t buf[256] = {};
                    // The text of a message box is a static control with the id 0xffff.
                    GetDlgItemTextW(box, 0xffff, buf, 256);
                    text = buf;
                    title = t;
                    Sleep(100);
                    // Posting the command that the OK button would send closes the box.
                    // PostMessageW does not wait for the box's own thread, which is the one
                    // running the installation.
                    PostMessageW(box, WM_COMMAND, IDOK, 0);
                    return;
                }
                Sleep(20);
            }
        });
    }
    ~BoxAnswerer() {
        stop = true;
        // run_with has usually joined already, and a second join would throw. If it left early by
        // an exception the thread is still joinable, and destroying it in that state would end the
        // whole program.
        if (thread.joinable()) {
            thread.join();
        }
    }
};

class Installation : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(run);
        fs::copy_file(host(ZR_STANDIN_V20), app);
        write_file(run / "zrvideo.exe", "legacy");
        config.package_name = "zrvideo.zip";
        config.trusted_keys = public_key("test.pub");
    }
    void run_with(const char* package, std::vector<std::string>& calls, std::wstring& title,
                  std::wstring& text) {
        // copy_file throws if the target exists, so calling run_with again in one test relies on
        // the previous run having deleted its zrvideo.zip.
        fs::copy_file(host(ZR_PACKAGES) / package, run / "zrvideo.zip");
        Child running(app);  // the application that Taskkill must end
        ASSERT_FALSE(running.ended());
        WineSteps steps(utf8(run));
        // Cleared first, so that true can come only from the commit phase of this run and not from
        // an earlier test.
        repair_seen_at_commit = false;
        testing::set_phase_hook([](testing::Phase phase) {
            if (phase == testing::Phase::kCommit) {
                repair_seen_at_commit = platform::run_once(kTestRepairValue).has_value();
            }
        });
        {
            BoxAnswerer answer;
            run_installation(steps, config);
            // Waits until the box has been answered or the search has given up. Only then are
            // title and text complete.
            answer.thread.join();
            title = answer.title;
            text = answer.text;
        }
        // The hook outlives the call that set it, and a later recovery or extraction in this
        // process would run into it.
        testing::set_phase_hook(nullptr);
        EXPECT_TRUE(running.ended(5000)) << "Taskkill did not end the application";
        calls = steps.calls;
        repairs = steps.repairs;
        // Whatever became of the package, the repair at the next logon is gone at the end.
        EXPECT_FALSE(platform::run_once(kTestRepairValue).has_value());
    }
    std::vector<std::string> repairs;
    TempDir tmp;
    // Members are initialised in the order they are declared. run needs tmp and app needs run, so
    // these lines can't be moved. The space in "run dir" makes a missing quote in a command line
    // show up.
    fs::path run = tmp.path() / "run dir";
    fs::path app = run / u8("Zelvar视频助手.exe");
    InstallConfig config;
};

TEST_F(Installation, SignedPackageInstallsAndRestarts) {
    std::vector<std::string> calls;
    std::wstring title, text;
    run_with("signed.zip", calls, title, text);
    // Stops here if a step is missing, as the checks below index the list. The order is the point:
    // the application is ended before its files are replaced, and started again only after the box
    // has been answered.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0], "taskkill ended");
    EXPECT_EQ(calls[1], std::string("box ") + kSuccessTitle);
    EXPECT_EQ(calls[2], "start \"" + utf8(app) + "\"");
    EXPECT_EQ(calls[3], "end 0");
    // Registered in the system's run-once list from before the journal to after it.
    EXPECT_EQ(repairs, (std::vector<std::string>{"on", "off"}));
    // The list above shows that the repair was asked for and withdrawn. This shows that it was
    // really in the system's list when the moves began, the moment from which a cut-off needs it.
    EXPECT_TRUE(repair_seen_at_commit);
    EXPECT_EQ(title, L"恭喜");
    EXPECT_EQ(text, win32::widen(kSuccessText));
    EXPECT_EQ(platform::file_version(utf8(app)), (platform::FileVersion{2, 1, 0, 0}));
    EXPECT_TRUE(fs::exists(run / "bin" / "core.dll"));
    EXPECT_TRUE(fs::exists(run / u8("视频说明.txt")));
    EXPECT_FALSE(fs::exists(run / "zrvideo.zip"));
    EXPECT_FALSE(fs::exists(run / "video.exe"));
    EXPECT_FALSE(fs::exists(run / "zrvideo.exe"));
    // The stand-in logged its first start and the restart of the new version.
    EXPECT_TRUE(wait_for([&] { return log_of(run).find("started 2.1") != std::string::npos; }))
        << log_of(run);
    // No Child owns the restarted application, so it is ended by its name. Left running, it would
    // keep its image in use and the temporary folder could not be removed.
    _wsystem(L"taskkill /f /im Zelvar视频助手.exe >nul 2>nul");
}

// The checked package of a successful installation stays as zrvideo.prev.zip, hidden, replacing
// the one before (itself hidden and read-only here); a refused package is never kept.
TEST_F(Installation, TheInstalledPackageIsKeptHidden) {
    const fs::path kept = run / "zrvideo.prev.zip";
    write_file(kept, "the package of the release before");
    ASSERT_TRUE(SetFileAttributesW(kept.wstring().c_str(),
                                   FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
    config.keep_previous = true;
    std::vector<std::string> calls;
    std::wstring title, text;
    run_with("signed.zip", calls, title, text);
    EXPECT_EQ(title, L"恭喜");
    EXPECT_FALSE(fs::exists(run / "zrvideo.zip"));
    EXPECT_TRUE(read_file(kept) == read_file(host(ZR_PACKAGES) / "signed.zip"));
    const DWORD attributes = GetFileAttributesW(kept.wstring().c_str());
    EXPECT_NE(attributes & FILE_ATTRIBUTE_HIDDEN, 0u);
    EXPECT_EQ(attributes & FILE_ATTRIBUTE_READONLY, 0u);
    Sleep(300);
    _wsystem(L"taskkill /f /im Zelvar视频助手.exe >nul 2>nul");
    Sleep(300);
    run_with("other.zip", calls, title, text);
    EXPECT_EQ(title, L"错误");
    EXPECT_FALSE(fs::exists(run / "zrvideo.zip"));
    EXPECT_TRUE(read_file(kept) == read_file(host(ZR_PACKAGES) / "signed.zip"));
    Sleep(300);
    _wsystem(L"taskkill /f /im Zelvar视频助手.exe >nul 2>nul");
}

TEST_F(Installation, RefusedPackagesSayFailedAndLeaveTheApplication) {
    // The packages share one run directory, so each round also starts from whatever the refused
    // one before it left behind.
    for (const char* package : {"other.zip", "old.zip", "unsigned.zip"}) {
        SCOPED_TRACE(package);
        const Bytes before = read_file(app);
        std::vector<std::string> calls;
        std::wstring title, text;
        // old.zip is genuinely signed but version 1.0.0.0, below the installed 2.0.0.0.
        run_with(package, calls, title, text);
        EXPECT_EQ(title, L"错误");
        EXPECT_EQ(text, win32::widen(kFailureText));
        EXPECT_EQ(read_file(app), before);
        EXPECT_FALSE(fs::exists(run / "bin"));
        EXPECT_FALSE(fs::exists(run / "zrvideo.zip"));
        ASSERT_FALSE(calls.empty());
        // The program ends with 0 after a refusal too. The failure shows in the box, not in the
        // exit code.
        EXPECT_EQ(calls.back(), "end 0");
        Sleep(300);
        _wsystem(L"taskkill /f /im Zelvar视频助手.exe >nul 2>nul");
        Sleep(300);
    }
}

// A cut-off run whose journal can't be finished, because a file it must put back is held open:
// nothing is installed over it, and it stays with what it needs for the next try.
TEST_F(Installation, NothingIsInstalledOverAJournalThatAHeldFileKeepsOpen) {
    write_file(run / "~zr3.old", "old a");
    write_file(run / "a.txt", "new a");
    JournalWriter w;
    ASSERT_TRUE(is_ok(w.create(utf8(run / "~zr4.journal"))));
    ASSERT_TRUE(is_ok(w.write_staging({}, {{"a.txt", "~zr1.new", {}, 0}})));
    ASSERT_TRUE(is_ok(w.write_commit({{"a.txt", "~zr1.new", "~zr3.old", FILE_ATTRIBUTE_NORMAL}})));
    ASSERT_TRUE(is_ok(w.close()));
    Child holder(host(ZR_FILE_HOLDER), hold(run / "a.txt", 4000), false);
    ASSERT_TRUE(wait_for([&] { return held(run / "a.txt"); }));
    config.extract.busy_limit = std::chrono::milliseconds(300);
    std::vector<std::string> calls;
    std::wstring title, text;
    run_with("signed.zip", calls, title, text);
    EXPECT_EQ(title, L"错误");
    EXPECT_EQ(text, win32::widen(kFailureText));
    EXPECT_EQ(platform::file_version(utf8(app)), (platform::FileVersion{2, 0, 0, 0}));
    EXPECT_FALSE(fs::exists(run / "bin"));
    EXPECT_TRUE(repairs.empty()) << "no installation was begun";
    EXPECT_TRUE(fs::exists(run / "~zr4.journal"));
    EXPECT_EQ(read_file(run / "~zr3.old"), bytes_of("old a"));
    ASSERT_TRUE(holder.ended(10000));
    EXPECT_TRUE(is_ok(recover(utf8(run), std::chrono::milliseconds(0))));
    EXPECT_EQ(read_file(run / "a.txt"), bytes_of("old a"));
    EXPECT_FALSE(fs::exists(run / "~zr4.journal"));
    Sleep(300);
    _wsystem(L"taskkill /f /im Zelvar视频助手.exe >nul 2>nul");
}

// Two updaters that start at once find the same journal: the one that opened it first puts the
// files back alone, the other leaves it (a second walk would delete the old file just put back).
std::string second_recovery;
// Carries the folder into the phase hook, which captures nothing.
std::string second_run;

TEST_F(Win, ASecondRecoveryLeavesTheJournalToTheFirst) {
    write_file(run() / "~zr3.old", "old a");
    write_file(run() / "a.txt", "new a");
    write_file(run() / "n.txt", "new n");
    JournalWriter w;
    ASSERT_TRUE(is_ok(w.create(utf8(run() / "~zr4.journal"))));
    ASSERT_TRUE(
        is_ok(w.write_staging({}, {{"a.txt", "~zr1.new", {}, 0}, {"n.txt", "~zr2.new", {}, 0}})));
    ASSERT_TRUE(is_ok(w.write_commit(
        {{"a.txt", "~zr1.new", "~zr3.old", FILE_ATTRIBUTE_NORMAL}, {"n.txt", "~zr2.new", {}, 0}})));
    ASSERT_TRUE(is_ok(w.close()));
    second_recovery.clear();
    second_run = utf8(run());
    testing::set_phase_hook([](testing::Phase phase) {
        if (phase != testing::Phase::kRecovery || !second_recovery.empty()) {
            return;
        }
        second_recovery = "running";
        const Status recovered = recover(second_run, std::chrono::milliseconds(0));
        second_recovery = recovered.ok() ? "ok" : recovered.message();
    });
    const Status first = recover(utf8(run()), std::chrono::milliseconds(0));
    testing::set_phase_hook(nullptr);
    EXPECT_TRUE(first.ok()) << first.message();
    EXPECT_NE(second_recovery.find("~zr4.journal"), std::string::npos) << second_recovery;
    const Snapshot s = snapshot(run());
    EXPECT_EQ(s.items.size(), 1u) << describe(s);
    EXPECT_EQ(read_file(run() / "a.txt"), bytes_of("old a"));
}

// The installation in a child process ended by TerminateProcess at moments spread over the
// staging, the moves and the clean-up; the next start's recovery must leave exactly the old or
// exactly the new tree.
TEST(WinCutOff, EveryMomentEndsAsExactlyTheOldOrTheNewTree) {
    TempDir tmp;
    const fs::path old_tree = tmp.path() / "old", run = tmp.path() / "run";
    for (int d = 0; d < 4; ++d) {
        for (int f = 0; f < 50; ++f) {
            write_file(old_tree / ("d" + std::to_string(d)) / ("f" + std::to_string(f) + ".dat"),
                       "old " + std::to_string(d * 100 + f));
        }
    }
    write_file(old_tree / "~zrfoo", "the application's own");
    write_file(old_tree / "d1" / "~zr5.new", "the application's own too");
    SetFileAttributesW((old_tree / "d0" / "f0.dat").wstring().c_str(), FILE_ATTRIBUTE_READONLY);
    const Snapshot before = snapshot(old_tree);
    const fs::path package = host(ZR_PACKAGES) / "many.zip";
    const std::wstring keys = win32::widen(public_key("test.pub"));
    const fs::path out = tmp.path() / "out.txt";
    auto reset = [&] {
        if (fs::exists(run)) {
            for (const auto& e : fs::recursive_directory_iterator(run)) {
                SetFileAttributesW(e.path().wstring().c_str(), FILE_ATTRIBUTE_NORMAL);
            }
        }
        fs::remove_all(run);
        fs::copy(old_tree, run, fs::copy_options::recursive);
        SetFileAttributesW((run / "d0" / "f0.dat").wstring().c_str(), FILE_ATTRIBUTE_READONLY);
    };
    // The child's exit code, 9 when it ended itself as a kill would.
    auto run_child = [&](unsigned kill_at) {
        Child child(host(ZR_CUT_OFF_CHILD),
                    L"\"" + package.wstring() + L"\" \"" + run.wstring() + L"\" \"" + keys +
                        L"\" " + std::to_wstring(kill_at) + L" \"" + out.wstring() + L"\"");
        EXPECT_TRUE(child.ended(60000));
        DWORD code = 0;
        GetExitCodeProcess(child.pi.hProcess, &code);
        return code;
    };
    reset();
    ASSERT_EQ(run_child(0), 0u);
    const Snapshot after = snapshot(run);
    ASSERT_NE(after, before);
    std::map<std::string, unsigned> phase;
    unsigned calls = 0;
    {
        const Bytes b = read_file(out);
        std::istringstream lines(std::string(b.begin(), b.end()));
        std::string word, name;
        unsigned value = 0;
        while (lines >> word) {
            if (word == "phase" && lines >> name >> value) {
                phase[name] = value;
            } else if (word == "calls" && lines >> value) {
                calls = value;
            }
        }
    }
    ASSERT_TRUE(phase.count("staging") && phase.count("commit") && phase.count("moved"));
    // A few moments in each phase, and the journal's creation.
    std::vector<unsigned> moments = {phase["staging"] - 3, phase["staging"] - 1};
    const unsigned bounds[] = {phase["staging"], phase["commit"], phase["moved"], calls};
    for (int i = 0; i < 3; ++i) {
        for (unsigned k = 0; k < 4; ++k) {
            moments.push_back(bounds[i] + (bounds[i + 1] - bounds[i]) * k / 4 + 1);
        }
    }
    int killed = 0, old_trees = 0, new_trees = 0;
    bool is_old = false;
    for (unsigned n : moments) {
        SCOPED_TRACE("ended before call " + std::to_string(n) + " of " + std::to_string(calls));
        if (!is_old) {
            reset();
        }
        killed += run_child(n) == 9;
        const Status recovered = recover(utf8(run), std::chrono::milliseconds(0));
        EXPECT_TRUE(recovered.ok()) << recovered.message();
        const Snapshot got = snapshot(run);
        is_old = got == before;
        old_trees += is_old;
        new_trees += got == after;
        EXPECT_TRUE(is_old || got == after) << describe(got);
    }
    EXPECT_EQ(killed, static_cast<int>(moments.size()));
    EXPECT_GT(old_trees, 0);
    EXPECT_GT(new_trees, 0);
}

// The replayed-signature bomb in the 32-bit build: the genuine signature of a real package on
// entries that inflate to 3 GiB; the check is held back as a slow hash would be. At most the
// budget is written before the verdict, and the run directory stays as it was.
TEST(WinBudget, ReplayedSignatureOnABombWritesNoMoreThanTheBudget) {
    TempDir tmp;
    const Bytes signed_pkg = read_file(host(ZR_PACKAGES) / "signed.zip");
    ZipArchive real;
    const MemorySource real_source(signed_pkg);
    ASSERT_TRUE(is_ok(read_archive(real_source, real)));
    std::uint32_t crc = 0;
    const Bytes zeros = deflated_gib_of_zeros(crc);
    ZipBuilder b;
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
        auto& e = b.add(name, "");
        e.raw_payload = zeros;
        e.crc_override = crc;
        e.usize_override = 1u << 30;
    }
    b.comment = real.comment;
    write_file(tmp.path() / "zrvideo.zip", b.build());
    const fs::path run = tmp.path() / "run";
    write_file(run / "a.bin", "old a");
    const Snapshot before = snapshot(run);
    std::vector<PublicKey> keys;
    ASSERT_TRUE(is_ok(parse_public_keys(public_key("test.pub"), keys)));
    testing::set_phase_hook([](testing::Phase phase) {
        if (phase == testing::Phase::kCheck) {
            Sleep(2000);
        }
    });
    const std::uint64_t written_before = fault::bytes_written();
    const Status installed =
        install_package(utf8(tmp.path() / "zrvideo.zip"), utf8(run), keys, std::nullopt, {});
    const std::uint64_t written = fault::bytes_written() - written_before;
    testing::set_phase_hook(nullptr);
    EXPECT_FALSE(installed.ok());
    EXPECT_EQ(installed.kind(), ErrorKind::kSignature) << installed.message();
    EXPECT_LE(written, kUncheckedBudget + 64 * 1024);
    EXPECT_GE(written, kUncheckedBudget / 2) << "the staging ran while the check was held back";
    EXPECT_EQ(snapshot(run), before) << describe(snapshot(run));
}

}  // namespace
}  // namespace zr::install

namespace zr::install {
namespace {

// The Win32 backend under fault injection: each countable call in turn fails once, and the run
// directory is then exactly as before or exactly installed.
TEST(WinFaults, FailingAnyFileCallLeavesEitherBeforeOrAfter) {
    TempDir tmp;
    const fs::path run = tmp.path() / "run";
    auto reset = [&] {
        if (fs::exists(run)) {
            for (const auto& e : fs::recursive_directory_iterator(run)) {
                SetFileAttributesW(e.path().wstring().c_str(), FILE_ATTRIBUTE_NORMAL);
            }
        }
        fs::remove_all(run);
        write_file(run / "a.txt", "old a");
        write_file(run / "sub" / "b.txt", "old b");
        SetFileAttributesW((run / "a.txt").wstring().c_str(), FILE_ATTRIBUTE_READONLY);
    };
    ZipBuilder b;
    b.add("a.txt", "new a");
    b.folder("sub/");
    b.add("sub/b.txt", "new b");
    b.folder("new/");
    b.add("new/c.txt", "new c");
    // The archive replaces two files and adds a folder with a third, so that the failing call can
    // fall on a replacement, a new folder or a new file.
    write_file(tmp.path() / "p.zip", b.build());
    const std::string archive = utf8(tmp.path() / "p.zip");
    reset();
    const Snapshot before = snapshot(run);
    ASSERT_EQ(extract_archive(archive, utf8(run)), 1);
    const Snapshot after = snapshot(run);
    int failures = 0;
    // n is the number of the call that fails. If a run makes 60 calls, n = 61 hits nothing, seen
    // is 60 and the loop ends there; 200 is the upper limit.
    for (unsigned n = 1; n < 200; ++n) {
        reset();
        int result = 0;
        unsigned seen = 0;
        {
            // The scope ends before the snapshot is taken, so the injected failure can't hit the
            // test's own file access. The count is read while it is still open.
            fault::Scope scope(n);
            result = extract_archive(archive, utf8(run));
            seen = fault::calls();
        }
        Snapshot got = snapshot(run);
        // A failed call during the clean-up leaves the installation valid but may leave a "~zr"
        // file behind for the next start. These are taken out before the comparison with the
        // installed tree.
        std::erase_if(got.items, [](const auto& kv) {
            return fs::path(kv.first).filename().string().starts_with("~zr");
        });
        std::erase_if(got.modes, [](const auto& kv) {
            return fs::path(kv.first).filename().string().starts_with("~zr");
        });
        if (result == 1) {
            EXPECT_EQ(got, after) << "call " << n;
            if (seen < n) {
                break;
            }
        } else {
            ++failures;
            // After a failure the full snapshot is compared, so here a leftover "~zr" file is an
            // error as well.
            EXPECT_EQ(snapshot(run), before) << "call " << n << "\n" << describe(snapshot(run));
            EXPECT_NE(
                GetFileAttributesW((run / "a.txt").wstring().c_str()) & FILE_ATTRIBUTE_READONLY, 0u)
                << "call " << n << ": the replaced file's attributes were not put back";
        }
    }
    // Guards against an injection that no longer reaches the file calls: the first run would then
    // succeed with a low count and end the loop without having tested anything.
    EXPECT_GT(failures, 10);
}

}  // namespace
}  // namespace zr::install
