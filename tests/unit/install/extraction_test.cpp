#include <sys/stat.h>

#include <gtest/gtest.h>

#include <set>

#include "../../status_assert.h"
#include "install/extraction.h"
#include "install/journal.h"
#include "install/test_seam.h"
#include "install/zip_time.h"
#include "platform/fault.h"
#include "support.h"

namespace zr::install {
namespace {

using namespace zr::test;

class Extract : public ::testing::Test {
  protected:
    // The archive lies beside the run directory, not in it, so it never turns up in a snapshot of
    // the run directory.
    fs::path archive() const { return tmp.path() / "p.zip"; }
    fs::path run() const { return tmp.path() / "run"; }
    // Returns what extract_archive returns: 1 for success, 0 for a failed extraction. The
    // destination is passed with a trailing slash here, while tests that call extract_archive
    // themselves pass it without one, so both forms are covered.
    int extract(const ZipBuilder& b, Status* why = nullptr) {
        write_file(archive(), b.build());
        return extract_archive(archive().string(), run().string() + "/", why);
    }
    TempDir tmp;
};

TEST_F(Extract, MissingArchiveMakesNothing) {
    EXPECT_EQ(extract_archive((tmp.path() / "none.zip").string(), run().string()), 0);
    EXPECT_FALSE(fs::exists(run()));
}

TEST_F(Extract, DestinationIsMadeLevelByLevel) {
    ZipBuilder b;
    b.add("a.txt", "A");
    write_file(archive(), b.build());
    const fs::path deep = tmp.path() / "x" / "y" / "z";
    EXPECT_EQ(extract_archive(archive().string(), deep.string()), 1);
    EXPECT_EQ(read_file(deep / "a.txt"), bytes_of("A"));
}

TEST_F(Extract, FolderEntryBeforeItsFileMakesTheFolder) {
    ZipBuilder b;
    b.folder("bin/");
    b.add("bin/tool.dll", "tool");
    Status why;
    EXPECT_EQ(extract(b, &why), 1) << why.message();
    EXPECT_EQ(read_file(run() / "bin" / "tool.dll"), bytes_of("tool"));
}

TEST_F(Extract, FolderBitsAndTrailingSlashMakeFolders) {
    ZipBuilder b;
    // These two names have no trailing slash, so only the attributes tell a folder: 0x10 is the
    // MS-DOS directory bit, and 0x41ed in the upper half is the Unix mode 040755.
    b.folder("dos", 0x10);
    b.folder("unix", 0x41ed0000);
    b.folder("java/", 0);  // jar writes folder entries with no attributes
    b.add("java/A.class", "cafebabe");
    EXPECT_EQ(extract(b), 1);
    EXPECT_TRUE(fs::is_directory(run() / "dos"));
    EXPECT_TRUE(fs::is_directory(run() / "unix"));
    EXPECT_TRUE(fs::is_regular_file(run() / "java" / "A.class"));
}

TEST_F(Extract, FileWithoutItsFolderFailsAndNothingChanges) {
    write_file(run() / "old.txt", "old");
    const Snapshot before = snapshot(run());
    ZipBuilder b;
    b.add("old.txt", "new");
    b.folder("made/");
    b.add("made/ok.txt", "ok");
    // Parent folders inside the archive are not made implicitly, so this entry fails. By then the
    // entries before it have a replacement and a new folder to undo, which is what the snapshot
    // comparison checks.
    b.add("bin/tool.dll", "no folder entry for bin");
    b.add("late.txt", "after the failure");
    Status why;
    EXPECT_EQ(extract(b, &why), 0);
    EXPECT_NE(why.message().find("no folder"), std::string::npos) << why.message();
    EXPECT_EQ(snapshot(run()), before) << describe(snapshot(run()));
}

TEST_F(Extract, ReadOnlyTargetIsReplacedAndEverythingEndsWritable) {
    write_file(run() / "ro.txt", "old");
    fs::permissions(run() / "ro.txt", fs::perms::owner_read);
    ZipBuilder b;
    b.add("ro.txt", "new");
    b.add("stored_ro.txt", "x").external = 0x01;  // MS-DOS read-only bit
    EXPECT_EQ(extract(b), 1);
    EXPECT_EQ(read_file(run() / "ro.txt"), bytes_of("new"));
    for (const char* name : {"ro.txt", "stored_ro.txt"}) {
        const auto perms = fs::status(run() / name).permissions();
        EXPECT_NE(perms & fs::perms::owner_write, fs::perms::none) << name;
    }
}

TEST_F(Extract, NoTemporaryOrReplacedFileIsLeft) {
    write_file(run() / "a.txt", "old a");
    ZipBuilder b;
    b.add("a.txt", "new a");
    b.add("b.txt", "new b");
    EXPECT_EQ(extract(b), 1);
    const Snapshot s = snapshot(run());
    // Just a.txt and b.txt: a temporary, a set-aside old file or a journal left behind would raise
    // the count.
    EXPECT_EQ(s.items.size(), 2u) << describe(s);
}

TEST_F(Extract, EntryNamedLikeATemporaryDoesNotClash) {
    ZipBuilder b;
    b.add("a.txt", "A");
    // These names have the form of the extraction's own temporaries, so it must neither overwrite
    // them with its own data nor clear them away.
    b.add("~zr0.new", "looks like ours");
    b.add("~zr1.new", "also");
    EXPECT_EQ(extract(b), 1);
    EXPECT_EQ(read_file(run() / "a.txt"), bytes_of("A"));
    EXPECT_EQ(read_file(run() / "~zr0.new"), bytes_of("looks like ours"));
    EXPECT_EQ(read_file(run() / "~zr1.new"), bytes_of("also"));
}

TEST_F(Extract, LaterEntryOfTheSameNameWins) {
    ZipBuilder b;
    b.add("same.txt", "first");
    b.add("same.txt", "second");
    EXPECT_EQ(extract(b), 1);
    EXPECT_EQ(read_file(run() / "same.txt"), bytes_of("second"));
}

TEST_F(Extract, TimesFromDosDateAsUtcAndFromUt) {
    ZipBuilder b;
    auto& dos = b.add("dos.txt", "d");
    // A DOS date holds the years since 1980 from bit 9, the month from bit 5 and the day below, so
    // 2021 is stored as 41. The time counts seconds in steps of two, so 8 is stored as 4.
    dos.dos_date = static_cast<std::uint16_t>(((2021 - 1980) << 9) | (3 << 5) | 4);
    dos.dos_time = static_cast<std::uint16_t>((5 << 11) | (6 << 5) | (8 / 2));
    auto& ut = b.add("ut.txt", "u");
    // The header ID bytes spell "UT"; the length 9 is one flag byte and two 4-byte times, and flag
    // 3 says that both times are present.
    ut.local_extra = {0x55, 0x54, 9, 0, 3};  // UT with modification and access time
    ZipBuilder::u32(ut.local_extra, 1600000000);
    ZipBuilder::u32(ut.local_extra, 1600000100);
    EXPECT_EQ(extract(b), 1);
    struct stat st {};
    ASSERT_EQ(::stat((run() / "dos.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1614834368);  // 2021-03-04 05:06:08 UTC
    ASSERT_EQ(::stat((run() / "ut.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1600000000);
    EXPECT_EQ(st.st_atime, 1600000100);
}

TEST(ZipTime, DosDatesAsTheSystemConvertsThem) {
    // 0x21 is year 0, month 1, day 1, the earliest valid DOS date.
    EXPECT_EQ(dos_to_ticks(0x21, 0), unix_to_ticks(315532800));  // 1980-01-01
    EXPECT_FALSE(dos_to_ticks(0, 0));                            // month 0
    EXPECT_TRUE(
        dos_to_ticks(static_cast<std::uint16_t>((1 << 9) | (1 << 5) | 30), 0));  // 1981-01-30
    EXPECT_FALSE(
        dos_to_ticks(static_cast<std::uint16_t>((1 << 9) | (2 << 5) | 29), 0));  // 1981-02-29
    EXPECT_TRUE(
        dos_to_ticks(static_cast<std::uint16_t>((20 << 9) | (2 << 5) | 29), 0));  // 2000-02-29
    // Hour 24 fits in the five bits of the field but is no valid hour, so the conversion must
    // refuse it.
    EXPECT_FALSE(dos_to_ticks(0x21, static_cast<std::uint16_t>(24 << 11)));
}

TEST_F(Extract, FolderAsTargetOfAFileFails) {
    fs::create_directories(run() / "x.txt");
    const Snapshot before = snapshot(run());
    ZipBuilder b;
    b.add("x.txt", "file");
    EXPECT_EQ(extract(b), 0);
    EXPECT_EQ(snapshot(run()), before);
}

// A folder's missing levels are found by one walk up the path, for the package's folders (made
// by the staging) as for the destination's own (made at once): a file where a level belongs
// stops it, and nothing is written.
TEST_F(Extract, AFileWhereAFolderBelongsFailsAndNothingChanges) {
    write_file(run() / "bin", "a file");
    const Snapshot before = snapshot(run());
    ZipBuilder b;
    b.folder("bin/sub/");
    b.add("bin/sub/a.dll", "a");
    Status why;
    EXPECT_EQ(extract(b, &why), 0);
    EXPECT_NE(why.message().find("a file stands where the folder " + (run() / "bin").string() +
                                 " belongs"),
              std::string::npos)
        << why.message();
    EXPECT_EQ(snapshot(run()), before) << describe(snapshot(run()));

    ZipBuilder c;
    c.add("a.txt", "A");
    write_file(archive(), c.build());
    EXPECT_EQ(extract_archive(archive().string(), (run() / "bin" / "x" / "y").string(), &why), 0);
    EXPECT_NE(why.message().find("a file stands where the folder " + (run() / "bin").string() +
                                 " belongs"),
              std::string::npos)
        << why.message();
    EXPECT_EQ(snapshot(run()), before) << describe(snapshot(run()));
}

// Every countable file call in turn fails once: the run directory is then either exactly as
// before, or exactly the installed result.
TEST_F(Extract, FailingAnyFileCallLeavesEitherBeforeOrAfter) {
    const auto fill = [this] {
        fs::remove_all(run());
        write_file(run() / "a.txt", "old a");
        write_file(run() / "sub" / "b.txt", "old b");
        write_file(run() / "keep.txt", "keep");
    };
    fill();
    ZipBuilder b;
    b.add("a.txt", "new a");
    b.folder("sub/");
    b.add("sub/b.txt", "new b");
    b.folder("new/");
    b.folder("new/deeper/");
    b.add("new/deeper/c.txt", "new c");
    write_file(archive(), b.build());
    const Snapshot before = snapshot(run());

    TempDir good_dir;
    fs::copy(run(), good_dir.path() / "run", fs::copy_options::recursive);
    ASSERT_EQ(extract_archive(archive().string(), (good_dir.path() / "run").string()), 1);
    const Snapshot after = snapshot(good_dir.path() / "run");

    int failures = 0;
    bool every_call_failed_once = false;
    for (unsigned n = 1; n < 400 && !every_call_failed_once; ++n) {
        fill();
        ASSERT_EQ(snapshot(run()), before);
        int result = 0;
        unsigned seen = 0;
        bool repair_registered = false;
        ExtractOptions options;
        options.repair_at_logon = [&](const std::string&, bool on) { repair_registered = on; };
        {
            fault::Scope scope(n);
            result = extract_archive(archive().string(), run().string(), nullptr, options);
            seen = fault::calls();
        }
        // The armed call never came: every call has been failed once.
        every_call_failed_once = seen < n;
        // The repair at the next logon stays exactly as long as a journal does.
        bool journal_left = false;
        for (const auto& e : fs::directory_iterator(run())) {
            journal_left |= e.path().extension() == ".journal";
        }
        EXPECT_EQ(repair_registered, journal_left) << "call " << n;
        if (result == 1) {
            Snapshot got = snapshot(run());
            // A replaced file that could not be deleted stays for the next run to remove.
            const auto ours = [](const auto& kv) {
                return fs::path(kv.first).filename().string().starts_with("~zr");
            };
            std::erase_if(got.items, ours);
            std::erase_if(got.modes, ours);
            EXPECT_EQ(got, after) << "call " << n << "\n" << describe(snapshot(run()));
            // And the next start's recovery removes exactly that.
            EXPECT_TRUE(is_ok(recover(run().string(), std::chrono::milliseconds(0))))
                << "call " << n;
            EXPECT_EQ(snapshot(run()), after) << "call " << n << "\n" << describe(snapshot(run()));
        } else {
            ++failures;
            EXPECT_EQ(snapshot(run()), before) << "call " << n << "\n" << describe(snapshot(run()));
        }
    }
    EXPECT_TRUE(every_call_failed_once);
    EXPECT_GT(failures, 10);
}

// The calls around the committed mark fail, once or for good, while the undo that follows can
// put back only the last file: whatever the mark left on the disk, the next start must leave
// exactly the old tree or exactly the new one. A mark written whose flush failed is on the disk
// or not; taken as committed, it would have the next start delete the old copies that the undo
// could not put back.
unsigned mark_fault = 0;
bool mark_fault_for_good = false;

TEST_F(Extract, AFailingCommittedMarkNeverLeavesAMixedTree) {
    const auto fill = [this] {
        fs::remove_all(run());
        for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
            write_file(run() / name, std::string("old ") + name);
        }
    };
    fill();
    const Snapshot before = snapshot(run());
    ZipBuilder b;
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
        b.add(name, std::string("new ") + name);
    }
    write_file(archive(), b.build());
    ASSERT_EQ(extract_archive(archive().string(), run().string()), 1);
    const Snapshot after = snapshot(run());

    testing::set_phase_hook([](testing::Phase phase) {
        if (phase == testing::Phase::kMoved) {
            mark_fault_for_good ? fault::arm_from(mark_fault) : fault::arm(mark_fault);
        } else if (phase == testing::Phase::kUndo && !mark_fault_for_good) {
            fault::arm_from(3);  // the last file's two moves back, then nothing more
        }
    });
    int olds = 0, news = 0;
    for (const bool for_good : {false, true}) {
        for (unsigned n = 1; n <= 6; ++n) {
            SCOPED_TRACE(std::string(for_good ? "from" : "only") + " call " + std::to_string(n) +
                         " after the moves");
            fill();
            mark_fault = n;
            mark_fault_for_good = for_good;
            (void)extract_archive(archive().string(), run().string());
            fault::disarm();
            const Status recovered = recover(run().string(), std::chrono::milliseconds(0));
            EXPECT_TRUE(recovered.ok()) << recovered.message();
            const Snapshot got = snapshot(run());
            olds += got == before;
            news += got == after;
            EXPECT_TRUE(got == before || got == after) << describe(got);
        }
    }
    testing::set_phase_hook(nullptr);
    EXPECT_GT(olds, 0);
    EXPECT_GT(news, 0);
}

// Each run's names count from a number of its own: an aside name that a pending deletion at
// the next restart still holds is not taken again by the next run.
TEST_F(Extract, EachRunNamesItsFilesAfresh) {
    std::set<std::string> journals;
    ExtractOptions options;
    options.repair_at_logon = [&](const std::string& journal, bool on) {
        if (on) {
            journals.insert(journal);
        }
    };
    ZipBuilder b;
    b.add("a.txt", "A");
    write_file(archive(), b.build());
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(extract_archive(archive().string(), run().string(), nullptr, options), 1);
    }
    EXPECT_EQ(journals.size(), 3u);
    for (const std::string& journal : journals) {
        EXPECT_TRUE(is_own_name(journal, kJournalSuffix)) << journal;
    }
}

// Two installations in one folder (two updaters started at once): each registers the repair at
// the next logon for its own journal, and the first to end lets go of its own only.
std::map<std::string, int>* registrations = nullptr;
std::function<void()> second_installation;

TEST_F(Extract, TwoInstallationsInOneFolderKeepEachTheirRepair) {
    std::map<std::string, int> registered;  // journal: times registered minus times let go
    registrations = &registered;
    ExtractOptions options;
    options.repair_at_logon = [](const std::string& journal, bool on) {
        (*registrations)[journal] += on ? 1 : -1;
    };
    ZipBuilder first, second;
    first.add("a.txt", "first");
    second.add("b.txt", "second");
    write_file(archive(), first.build());
    write_file(tmp.path() / "second.zip", second.build());
    std::map<std::string, int> while_first_ran;
    second_installation = [&] {
        EXPECT_EQ(
            extract_archive((tmp.path() / "second.zip").string(), run().string(), nullptr, options),
            1);
        while_first_ran = registered;
    };
    testing::set_phase_hook([](testing::Phase phase) {
        if (phase == testing::Phase::kCommit && second_installation) {
            auto run_second = std::move(second_installation);
            second_installation = nullptr;
            run_second();
        }
    });
    EXPECT_EQ(extract_archive(archive().string(), run().string(), nullptr, options), 1);
    testing::set_phase_hook(nullptr);
    registrations = nullptr;
    // The second one ended while the first one's journal was there: the first one's stayed.
    ASSERT_EQ(while_first_ran.size(), 2u);
    int still_on = 0;
    for (const auto& [journal, count] : while_first_ran) {
        still_on += count;
    }
    EXPECT_EQ(still_on, 1);
    for (const auto& [journal, count] : registered) {
        EXPECT_EQ(count, 0) << journal;
    }
    EXPECT_EQ(read_file(run() / "a.txt"), bytes_of("first"));
    EXPECT_EQ(read_file(run() / "b.txt"), bytes_of("second"));
}

TEST_F(Extract, BusyTargetsAreRetriedOnlyWhenBusy) {
    // An error that is not "busy" fails at once, well within the retry limit.
    fs::create_directories(run() / "x.txt");
    ZipBuilder b;
    b.add("x.txt", "file");
    write_file(archive(), b.build());
    ExtractOptions options;
    // A limit far beyond any machine's pace, so that only a retry can reach half of it.
    options.busy_limit = std::chrono::minutes(2);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(extract_archive(archive().string(), run().string(), nullptr, options), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
}

// Only what a journal names goes: a file of the application that merely looks like ours stays.
TEST_F(Extract, RecoveryTouchesNothingThatNoJournalNames) {
    write_file(run() / "~zr3.old", "the application's own");
    write_file(run() / "~zr4.new", "also the application's");
    write_file(run() / "~zrfoo", "a name that merely starts with ours");
    write_file(run() / "sub" / "~zr5.new", "in a sub-folder");
    write_file(run() / "~zr6.journal", "not a journal of ours");
    write_file(run() / "zr.old", "not ours");
    const Snapshot before = snapshot(run());
    EXPECT_TRUE(is_ok(recover(run().string(), std::chrono::milliseconds(0))));
    EXPECT_EQ(snapshot(run()), before) << describe(snapshot(run()));
    // Nor does an installation over them.
    ZipBuilder b;
    b.add("a.txt", "A");
    EXPECT_EQ(extract(b), 1);
    Snapshot after = snapshot(run());
    after.items.erase("a.txt");
    after.modes.erase("a.txt");
    EXPECT_EQ(after, before) << describe(snapshot(run()));
}

}  // namespace
}  // namespace zr::install
