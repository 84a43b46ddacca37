#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "../../status_assert.h"
#include "install/install_sequence.h"
#include "install/journal.h"
#include "install/test_seam.h"
#include "install/zip_format.h"
#include "platform/fault.h"
#include "platform/message_box.h"
#include "platform/run_log.h"
#include "support.h"
#include "tools/package_maker.h"

namespace zr::install {
namespace {

using namespace zr::test;
using namespace zr::pack;  // signed packages made as the maker makes them

// Records every platform call of the sequence; files are real, in a scratch run directory.
class RecordingSteps final : public InstallSteps {
  public:
    explicit RecordingSteps(std::string run) : run_(std::move(run)) {}
    std::vector<std::string> calls;
    std::optional<FileVersion> version;
    std::string system = "/sys32";

    std::string run_directory() override { return run_; }
    std::string system_directory() override { return system; }
    platform::ProgramEnd run_program(const std::string& program, const std::string& line,
                                     platform::WindowMode mode, unsigned limit) override {
        calls.push_back("run " + program + " | " + line + " | " +
                        std::to_string(static_cast<int>(mode)) + " | " + std::to_string(limit));
        return {.started = true, .ended = true, .exit_code = 128};
    }
    bool start_process(const std::string& line, bool wait, platform::WindowMode mode) override {
        calls.push_back("start " + line + " | " + (wait ? "wait" : "nowait") + " | " +
                        std::to_string(static_cast<int>(mode)));
        return true;
    }
    std::optional<FileVersion> file_version(const std::string& path) override {
        calls.push_back("version " + path);
        return version;
    }
    bool delete_file(const std::string& path) override {
        calls.push_back("delete " + path);
        std::error_code ec;
        return fs::remove(path, ec);
    }
    void message_box(const std::string& text, const std::string& title, unsigned style) override {
        calls.push_back("box " + text + " | " + title + " | " + std::to_string(style));
    }
    bool keep_package(const std::string& package, const std::string& kept) override {
        calls.push_back("keep " + package + " as " + kept);
        return InstallSteps::keep_package(package, kept);
    }
    // The registrations as the system would hold them, by journal.
    std::set<std::string> registered;
    void repair_at_logon(const std::string& journal, bool on) override {
        calls.push_back(on ? "repair on" : "repair off");
        if (on) {
            registered.insert(journal);
        } else {
            registered.erase(journal);
        }
    }
    void end_program(int code) override { calls.push_back("end " + std::to_string(code)); }

  private:
    std::string run_;
};

class Sequence : public ::testing::Test {
  public:
    void SetUp() override {
        run = tmp.path() / "run dir with blanks";
        write_file(tmp.path() / "src" / "Zelvar视频助手.exe", "new app");
        write_file(tmp.path() / "src" / "video.exe", "legacy in the package");
        // 7z flags the non-ASCII names as UTF-8 (Info-ZIP on Linux would not).
        sh("cd " + quote(tmp.path() / "src") +
           " && 7z a -tzip -mcu=on ../unsigned.zip . >/dev/null");
        write_file(run / "Zelvar视频助手.exe", "old app");
        write_file(run / "zrvideo.exe", "legacy");
        config.package_name = "zrvideo.zip";
        config.trusted_keys = public_key("test.pub");
    }
    void place_package(const std::string& comment, const std::string& key = "test.key") {
        Bytes pkg = read_file(tmp.path() / "unsigned.zip");
        ASSERT_TRUE(
            is_ok(embed_signature(pkg, minisign(tmp.path() / "unsigned.zip", comment, key))));
        write_file(run / "zrvideo.zip", pkg);
    }
    // staged: the package could be read, so a journal was made (and the repair at the next logon
    // registered) for the time of the staging and commit.
    std::vector<std::string> expected(bool success, bool staged = true) const {
        const std::string r = run.string();
        const std::string box =
            success ? std::string("box ") + kSuccessText + " | " + kSuccessTitle + " | 0"
                    : std::string("box ") + kFailureText + " | " + kFailureTitle + " | 16";
        std::vector<std::string> calls = {
            "run /sys32/taskkill.exe | \"/sys32/taskkill.exe\" /f /im Zelvar视频助手.exe | 1 | "
            "10000",
            "version " + r + "/Zelvar视频助手.exe",
            "delete " + r + "/zrvideo.zip",
            "delete " + r + "/video.exe",
            "delete " + r + "/zrvideo.exe",
            box,
            "start \"" + r + "/Zelvar视频助手.exe\" | nowait | 2",
            "end 0"};
        if (staged) {
            calls.insert(calls.begin() + 2, {"repair on", "repair off"});
        }
        return calls;
    }
    TempDir tmp;
    fs::path run;
    InstallConfig config;
};

TEST_F(Sequence, SignedPackageInTheOrderOfTheSteps) {
    place_package("version=2.1.0.0");
    RecordingSteps steps(run.string());
    run_installation(steps, config);
    EXPECT_EQ(steps.calls, expected(true));
    EXPECT_EQ(read_file(run / "Zelvar视频助手.exe"), bytes_of("new app"));
    // The package, and the legacy executables even when the package brought one, are gone.
    const Snapshot s = snapshot(run);
    EXPECT_EQ(s.items.size(), 1u) << describe(s);
}

TEST_F(Sequence, FailedCheckSaysSoAndStillRestarts) {
    struct Case {
        const char* name;
        std::function<void(Sequence&)> prepare;
        std::optional<FileVersion> installed;
        bool staged;
    };
    const Case cases[] = {
        {"no package", [](Sequence&) {}, std::nullopt, false},
        {"untrusted key", [](Sequence& t) { t.place_package("version=2.1.0.0", "other.key"); },
         std::nullopt, true},
        {"downgrade", [](Sequence& t) { t.place_package("version=1.0.0.0"); },
         FileVersion{2, 0, 0, 0}, true},
    };
    for (const Case& c : cases) {
        write_file(run / "Zelvar视频助手.exe", "old app");
        c.prepare(*this);
        RecordingSteps steps(run.string());
        steps.version = c.installed;
        run_installation(steps, config);
        EXPECT_EQ(steps.calls, expected(false, c.staged)) << c.name;
        EXPECT_EQ(read_file(run / "Zelvar视频助手.exe"), bytes_of("old app")) << c.name;
        EXPECT_FALSE(fs::exists(run / "zrvideo.zip")) << c.name;
    }
}

TEST_F(Sequence, NoTrustedKeyInstallsNothing) {
    place_package("version=2.1.0.0");
    config.trusted_keys = "";
    RecordingSteps steps(run.string());
    run_installation(steps, config);
    std::vector<std::string> want = expected(false, false);
    want.erase(want.begin() + 1);  // with no key there is nothing to compare a version with
    EXPECT_EQ(steps.calls, want);
    EXPECT_EQ(read_file(run / "Zelvar视频助手.exe"), bytes_of("old app"));
}

TEST_F(Sequence, NoSystemDirectoryRunsNoTaskkill) {
    place_package("version=2.1.0.0");
    RecordingSteps steps(run.string());
    steps.system = "";
    run_installation(steps, config);
    std::vector<std::string> want = expected(true);
    want.erase(want.begin());
    EXPECT_EQ(steps.calls, want);
    EXPECT_EQ(read_file(run / "Zelvar视频助手.exe"), bytes_of("new app"));
}

TEST_F(Sequence, TheElevatedHelperLeavesTheApplicationsStartToItsParent) {
    place_package("version=2.1.0.0");
    config.start_application = false;
    RecordingSteps steps(run.string());
    run_installation(steps, config);
    std::vector<std::string> want = expected(true);
    want.erase(want.end() - 2);  // no start
    EXPECT_EQ(steps.calls, want);
    EXPECT_EQ(read_file(run / "Zelvar视频助手.exe"), bytes_of("new app"));
}

// The run log tells what the installation did and, where it failed, exactly which rule.
TEST_F(Sequence, TheRunLogNamesEveryStepAndTheRuleThatFailed) {
    struct Case {
        const char* name;
        std::function<void(Sequence&)> prepare;
        std::optional<FileVersion> installed;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"signed",
         [](Sequence& t) { t.place_package("version=2.1.0.0"); },
         FileVersion{2, 0, 0, 0},
         {"Taskkill ended with exit code 128", "bytes", "package check passed: key id ",
          ", package version 2.1.0.0, installed 2.0.0.0", "unpacked 2 entries", "deleted ",
          "/zrvideo.zip", "box shown: " + std::string(kSuccessText), "box closed",
          "started " + (tmp.path() / "run dir with blanks").string() + "/Zelvar视频助手.exe"}},
        {"untrusted key",
         [](Sequence& t) { t.place_package("version=2.1.0.0", "other.key"); },
         std::nullopt,
         {"package check failed: signature rejected: signature: key id ",
          "is not one of the trusted keys; nothing was unpacked",
          "box shown: " + std::string(kFailureText)}},
        {"downgrade",
         [](Sequence& t) { t.place_package("version=1.0.0.0"); },
         FileVersion{2, 0, 0, 0},
         {"package check failed: version rejected: package version 1.0.0.0 is below the "
          "installed 2.0.0.0"}},
        {"no package",
         [](Sequence&) {},
         std::nullopt,
         {"package " + (tmp.path() / "run dir with blanks").string() +
              "/zrvideo.zip could not be read: ",
          "(os error 2)", "not deleted (missing or in use) ",
          "box shown: " + std::string(kFailureText)}},
        {"no usable key",
         [](Sequence& t) {
             t.place_package("version=2.1.0.0");
             t.config.trusted_keys = "RWQ not a key";
         },
         std::nullopt,
         {"package check failed: the trusted keys: ", "not a minisign public key",
          "nothing was unpacked", "box shown: " + std::string(kFailureText)}},
    };
    for (const Case& c : cases) {
        write_file(run / "Zelvar视频助手.exe", "old app");
        config.trusted_keys = public_key("test.pub");
        c.prepare(*this);
        const fs::path logs = tmp.path() / ("log " + std::string(c.name));
        fs::create_directories(logs);
        ASSERT_FALSE(runlog::open(logs.string(), "").empty());
        RecordingSteps steps(run.string());
        steps.version = c.installed;
        run_installation(steps, config);
        runlog::close();
        const Bytes raw = read_file(logs / runlog::kFileName);
        const std::string log(raw.begin(), raw.end());
        std::size_t at = 0;
        for (const std::string& line : c.lines) {
            const std::size_t found = log.find(line, at);
            EXPECT_NE(found, std::string::npos) << c.name << ": no \"" << line << "\" in order in\n"
                                                << log;
            if (found != std::string::npos) {
                at = found + line.size();
            }
        }
    }
}

// The disk goes away at the first move: neither the commit nor its roll-back can finish. The log
// must not claim the run directory as it was; the journal stays and the next start puts it back.
TEST_F(Sequence, ARollBackThatCannotFinishIsNotLoggedAsDone) {
    place_package("version=2.1.0.0");
    const fs::path logs = tmp.path() / "log";
    fs::create_directories(logs);
    ASSERT_FALSE(runlog::open(logs.string(), "").empty());
    testing::set_phase_hook([](testing::Phase phase) {
        if (phase == testing::Phase::kCommit) {
            fault::arm_from(1);
        }
    });
    RecordingSteps steps(run.string());
    run_installation(steps, config);
    fault::disarm();
    testing::set_phase_hook(nullptr);
    runlog::close();
    const Bytes raw = read_file(logs / runlog::kFileName);
    const std::string log(raw.begin(), raw.end());
    EXPECT_NE(log.find("putting the files in place failed: "), std::string::npos) << log;
    EXPECT_EQ(log.find("put back as it was"), std::string::npos) << log;
    EXPECT_NE(log.find("the journal stays, and the next start finishes putting it back"),
              std::string::npos)
        << log;
    EXPECT_EQ(steps.calls.back(), "end 0");

    bool journal = false;
    for (const auto& e : fs::directory_iterator(run)) {
        journal = journal || e.path().extension() == ".journal";
    }
    EXPECT_TRUE(journal) << describe(snapshot(run));
    ASSERT_TRUE(is_ok(recover(run.string(), std::chrono::milliseconds(0))));
    EXPECT_EQ(read_file(run / "Zelvar视频助手.exe"), bytes_of("old app"));
    EXPECT_EQ(snapshot(run).items.size(), 1u) << describe(snapshot(run));
}

// A cut-off run whose journal can't be finished (here a folder stands where its file must go
// back): nothing is installed over it, and the journal and what it needs stay for the next try.
TEST_F(Sequence, NothingIsInstalledOverAJournalThatCannotBeFinished) {
    place_package("version=2.1.0.0");
    ASSERT_NO_FATAL_FAILURE(write_stuck_journal(run));
    RecordingSteps steps(run.string());
    run_installation(steps, config);
    std::vector<std::string> want = expected(false, false);
    want.erase(want.begin() + 1);  // no package check: nothing to compare a version with
    EXPECT_EQ(steps.calls, want);
    EXPECT_EQ(read_file(run / "Zelvar视频助手.exe"), bytes_of("old app"));
    EXPECT_EQ(read_file(run / "~zr3.old"), bytes_of("old a"));
    EXPECT_TRUE(fs::exists(run / "~zr4.journal"));
}

// The run log of one run_installation, from a scratch folder of its own.
std::string logged_run(InstallSteps& steps, const InstallConfig& config, const fs::path& logs) {
    fs::create_directories(logs);
    EXPECT_FALSE(runlog::open(logs.string(), "").empty());
    run_installation(steps, config);
    runlog::close();
    const Bytes raw = read_file(logs / runlog::kFileName);
    return std::string(raw.begin(), raw.end());
}

// A run directory that can't be listed can't be looked at for a journal of a cut-off run:
// nothing is installed over what might be one.
TEST_F(Sequence, NothingIsInstalledWhenTheRunDirectoryCannotBeListed) {
    place_package("version=2.1.0.0");
    RecordingSteps steps(run.string());
    std::string log;
    {
        fault::Scope scope(1);  // the first file call is the look for journals
        log = logged_run(steps, config, tmp.path() / "log");
    }
    std::vector<std::string> want = expected(false, false);
    want.erase(want.begin() + 1);  // no package check: nothing to compare a version with
    EXPECT_EQ(steps.calls, want);
    EXPECT_EQ(read_file(run / "Zelvar视频助手.exe"), bytes_of("old app"));
    EXPECT_NE(log.find("an earlier installation that was cut off could not be put right: "
                       "i/o error: listing "),
              std::string::npos)
        << log;
}

// The renames are made durable before the committed mark; where a folder's flush is refused the
// log says that the file system can't promise it, and the installation goes on.
TEST_F(Sequence, AFolderThatCannotBeFlushedIsSaidInTheLog) {
    place_package("version=2.1.0.0");
    testing::set_phase_hook([](testing::Phase phase) {
        if (phase == testing::Phase::kMoved) {
            fault::arm(1);
        }
    });
    RecordingSteps steps(run.string());
    const std::string log = logged_run(steps, config, tmp.path() / "log");
    fault::disarm();
    testing::set_phase_hook(nullptr);
    EXPECT_EQ(steps.calls, expected(true));
    EXPECT_EQ(read_file(run / "Zelvar视频助手.exe"), bytes_of("new app"));
    EXPECT_NE(log.find("the run directory's file system (0x"), std::string::npos) << log;
    EXPECT_NE(log.find(") can't promise that the renames reach the disk before the journal's "
                       "committed mark"),
              std::string::npos)
        << log;
}

// The checked package of a successful installation is kept, hidden, as zrvideo.prev.zip in the
// run directory, in place of the one before; a refused one is never kept and leaves the one
// kept before; with keeping off the package goes as always, and so does one a keeping build left.
TEST_F(Sequence, OnlyAPackageThatWasInstalledIsKept) {
    const fs::path kept = run / kKeptPackage;
    config.keep_previous = true;
    write_file(kept, "the package of the release before");
    place_package("version=2.1.0.0");
    const Bytes installed = read_file(run / "zrvideo.zip");
    {
        RecordingSteps steps(run.string());
        const std::string log = logged_run(steps, config, tmp.path() / "log1");
        std::vector<std::string> want = expected(true);
        want[4] = "keep " + (run / "zrvideo.zip").string() + " as " + kept.string();
        EXPECT_EQ(steps.calls, want);
        EXPECT_EQ(read_file(kept), installed);
        EXPECT_NE(log.find("kept the package as " + kept.string()), std::string::npos) << log;
    }
    for (const char* refused : {"other.key", "test.key"}) {
        SCOPED_TRACE(refused);
        // Signed by a stranger; then genuine but for a version below the installed one.
        place_package(refused == std::string("test.key") ? "version=1.0.0.0" : "version=2.2.0.0",
                      refused);
        RecordingSteps steps(run.string());
        steps.version = FileVersion{2, 1, 0, 0};
        run_installation(steps, config);
        EXPECT_EQ(steps.calls, expected(false));
        EXPECT_FALSE(fs::exists(run / "zrvideo.zip"));
        EXPECT_EQ(read_file(kept), installed);
    }
    config.keep_previous = false;
    place_package("version=2.1.0.0");
    RecordingSteps steps(run.string());
    run_installation(steps, config);
    std::vector<std::string> want = expected(true);
    want.insert(want.begin() + 5, "delete " + kept.string());
    EXPECT_EQ(steps.calls, want);
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_FALSE(fs::exists(run / "zrvideo.zip"));
}

// The repair run at logon: the system deleted its value before it started it. Every journal it
// finds is registered again before anything is walked, and only those it finishes are let go,
// so that one it can't finish is repaired at the next logon too.
TEST_F(Sequence, TheRepairAtLogonStaysUntilItsJournalIsDone) {
    ASSERT_NO_FATAL_FAILURE(write_stuck_journal(run));
    write_file(run / "~zr8.new", "staged");
    JournalWriter done;
    ASSERT_TRUE(is_ok(done.create((run / "~zr9.journal").string())));
    ASSERT_TRUE(is_ok(done.write_staging({}, {{"b.txt", "~zr8.new", {}, 0}})));
    ASSERT_TRUE(is_ok(done.close()));
    RecordingSteps steps(run.string());
    bool found = false;
    const Status repaired =
        repair_cut_off_runs(steps, run.string(), std::chrono::milliseconds(0), true, &found);
    EXPECT_FALSE(repaired.ok());
    EXPECT_TRUE(found);
    EXPECT_EQ(steps.calls, (std::vector<std::string>{"repair on", "repair on", "repair off"}));
    EXPECT_EQ(steps.registered, (std::set<std::string>{"~zr4.journal"}));
    EXPECT_FALSE(fs::exists(run / "~zr8.new"));
    // Once the way is clear, the next repair finishes it and lets it go.
    fs::remove_all(run / "a.txt");
    EXPECT_TRUE(repair_cut_off_runs(steps, run.string(), std::chrono::milliseconds(0), true).ok());
    EXPECT_TRUE(steps.registered.empty());
    EXPECT_EQ(read_file(run / "a.txt"), bytes_of("old a"));
}

// Bytes on disk below root, as the file system counts its blocks.
std::uint64_t disk_usage(const fs::path& root) {
    std::uint64_t total = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            total += static_cast<std::uint64_t>(st.st_blocks) * 512;
        }
    }
    return total;
}

// Someone on the network replays the genuine signature of a real package on an archive of
// their own whose entries inflate to 3 GiB. Its key id, trusted comment and global signature all
// check out; only the end of the hash tells. The check is held back here, as a slow hash of a
// big archive would be: the staging must stop at the budget until the verdict comes, then undo.
TEST_F(Sequence, ReplayedSignatureOnABombWritesNoMoreThanTheBudget) {
    const std::string genuine = minisign(tmp.path() / "unsigned.zip", "version=2.1.0.0");
    std::uint32_t crc = 0;
    const Bytes zeros = deflated_gib_of_zeros(crc);
    ZipBuilder b;
    for (const char* name : {"Zelvar视频助手.exe", "a.bin", "b.bin"}) {
        auto& e = b.add(name, "");
        e.raw_payload = zeros;
        e.crc_override = crc;
        e.usize_override = 1u << 30;
        e.flags = zip::kFlagUtf8;
    }
    b.comment = genuine;
    write_file(run / "zrvideo.zip", b.build());
    write_file(run / "Zelvar视频助手.exe", "old app");
    // What the installation leaves of the run directory after a refused package: the package
    // and the legacy executable are deleted either way.
    const Snapshot before = [&] {
        Snapshot s = snapshot(run);
        for (const char* gone : {"zrvideo.zip", "zrvideo.exe"}) {
            s.items.erase(gone);
            s.modes.erase(gone);
        }
        return s;
    }();

    testing::set_phase_hook([](testing::Phase phase) {
        if (phase == testing::Phase::kCheck) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        }
    });
    std::atomic<bool> done{false};
    std::uint64_t peak = 0;
    std::thread watch([&] {
        while (!done) {
            peak = std::max(peak, disk_usage(run));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const std::uint64_t package_size = fs::file_size(run / "zrvideo.zip");
    const std::uint64_t written_before = fault::bytes_written();
    RecordingSteps steps(run.string());
    run_installation(steps, config);
    const std::uint64_t written = fault::bytes_written() - written_before;
    done = true;
    watch.join();
    testing::set_phase_hook(nullptr);

    EXPECT_EQ(steps.calls, expected(false));
    EXPECT_EQ(snapshot(run), before) << describe(snapshot(run));
    // The journal's few lines besides the budget's unpacked bytes.
    EXPECT_LE(written, kUncheckedBudget + 64 * 1024);
    EXPECT_GE(written, kUncheckedBudget / 2) << "the staging ran while the check was held back";
    EXPECT_LE(peak, package_size + kUncheckedBudget + (1u << 20));
    std::printf("written before the verdict: %llu bytes; peak on disk %llu bytes (package %llu)\n",
                static_cast<unsigned long long>(written), static_cast<unsigned long long>(peak),
                static_cast<unsigned long long>(package_size));
}

}  // namespace
}  // namespace zr::install
