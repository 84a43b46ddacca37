// The journal's text as a cut-off run leaves it, and what recovery makes of each state a commit
// can be cut off in.
#include <gtest/gtest.h>

#include "../../status_assert.h"
#include "install/extraction.h"
#include "install/journal.h"
#include "install/test_seam.h"
#include "support.h"

namespace zr::install {
namespace {

using namespace zr::test;

std::string text_of(const fs::path& p) {
    const Bytes b = read_file(p);
    return std::string(b.begin(), b.end());
}

// A journal written by the writer itself, up to the record named.
std::string written(const fs::path& dir, const char* upto) {
    const fs::path path = dir / "~zr9.journal";
    fs::remove(path);
    JournalWriter w;
    EXPECT_TRUE(is_ok(w.create(path.string())));
    EXPECT_TRUE(is_ok(w.write_staging(
        {"new", "new/deeper"},
        {{"a.txt", "~zr1.new", {}, 0}, {"new/deeper/c.txt", "new/deeper/~zr2.new", {}, 0}})));
    if (std::string(upto) != "staging") {
        EXPECT_TRUE(is_ok(w.write_commit({{"a.txt", "~zr1.new", "~zr3.old", 0x21},
                                          {"new/deeper/c.txt", "new/deeper/~zr2.new", {}, 0}})));
    }
    if (std::string(upto) == "committed") {
        EXPECT_TRUE(is_ok(w.write_committed()));
    }
    EXPECT_TRUE(is_ok(w.close()));
    return text_of(path);
}

TEST(Journal, EachRecordCountsOnlyWhenWholeAndTrue) {
    TempDir tmp;
    const std::string staging = written(tmp.path(), "staging");
    const std::string commit = written(tmp.path(), "commit");
    const std::string committed = written(tmp.path(), "committed");
    std::string flipped = commit;
    flipped[flipped.size() - 30] ^= 0x01;  // inside the commit record
    struct Case {
        const char* what;
        std::string text;
        JournalState state;
        std::size_t moves;
    };
    const Case cases[] = {
        {"empty: cut off before its first write", "", JournalState::kBlank, 0},
        {"zeros: its first write lost by a power cut", std::string(40, '\0'), JournalState::kBlank,
         0},
        {"part of the first line", "zrupdater jou", JournalState::kBlank, 0},
        {"the first record torn", staging.substr(0, staging.size() - 3), JournalState::kBlank, 0},
        {"staging", staging, JournalState::kStaging, 0},
        {"the commit record torn", commit.substr(0, commit.size() - 1), JournalState::kStaging, 0},
        {"the commit record changed", flipped, JournalState::kStaging, 0},
        {"commit", commit, JournalState::kMoving, 2},
        {"the committed mark torn", committed.substr(0, committed.size() - 5),
         JournalState::kMoving, 2},
        {"committed", committed, JournalState::kCommitted, 2},
        {"an application's file of that name", "[settings]\nvolume=3\n", JournalState::kForeign, 0},
    };
    for (const Case& c : cases) {
        JournalContent j;
        EXPECT_TRUE(is_ok(parse_journal(c.text, j))) << c.what;
        EXPECT_EQ(j.state, c.state) << c.what;
        EXPECT_EQ(j.moves.size(), c.moves) << c.what;
    }
    JournalContent j;
    ASSERT_TRUE(is_ok(parse_journal(committed, j)));
    EXPECT_EQ(j.folders, (std::vector<std::string>{"new", "new/deeper"}));
    ASSERT_EQ(j.staged.size(), 2u);
    EXPECT_EQ(j.staged[1].staged, "new/deeper/~zr2.new");
    EXPECT_EQ(j.moves[0].aside, "~zr3.old");
    EXPECT_EQ(j.moves[0].old_attributes, 0x21u);
}

TEST(Journal, NamesOutsideTheDestinationOrNotOfOurShapeAreRefused) {
    TempDir tmp;
    const char* bad_moves[][3] = {
        {"../escape.txt", "../~zr1.new", ""},
        {"/etc/passwd", "/etc/~zr1.new", ""},
        {"a.txt", "b/~zr1.new", ""},        // the staged name in another folder
        {"a.txt", "~zr1.txt", ""},          // not our shape
        {"a.txt", "~zrx.new", ""},          // no digits
        {"a.txt", "~zr1.new", "~zr2.new"},  // an aside with the staged suffix
        {"a.txt", "~zr1.new", "keep.dll"},  // an application's file as the aside
        {"c:x.txt", "~zr1.new", ""},
        {"sub\\a.txt", "sub\\~zr1.new", ""},
    };
    for (const auto& m : bad_moves) {
        const fs::path path = tmp.path() / "~zr9.journal";
        fs::remove(path);
        JournalWriter w;
        ASSERT_TRUE(is_ok(w.create(path.string())));
        ASSERT_TRUE(is_ok(w.write_staging({}, {})));
        ASSERT_TRUE(is_ok(w.write_commit({{m[0], m[1], m[2], 0}})));
        ASSERT_TRUE(is_ok(w.close()));
        JournalContent j;
        EXPECT_FALSE(parse_journal(text_of(path), j).ok()) << m[0] << " " << m[1] << " " << m[2];
    }
    for (const char* name : {"~zr1.journal", "~zr0123456789.journal"}) {
        EXPECT_TRUE(is_own_name(name, kJournalSuffix)) << name;
    }
    for (const char* name : {"~zr.journal", "~zr1.journal.bak", "x~zr1.journal",
                             "~zr12345678901.journal", "~zrfoo", "~zr1a.new"}) {
        EXPECT_FALSE(is_own_name(name, kJournalSuffix) || is_own_name(name, kStagedSuffix)) << name;
    }
}

// One replaced file (a.txt) and one new one (n.txt), cut off at each state of the commit: the
// names on disk tell recovery how far it came.
TEST(Journal, RecoveryReadsEachCutOffStateOffTheDisk) {
    struct Case {
        const char* what;
        const char* record;  // "commit" or "committed"
        std::map<std::string, std::string> left;
        std::map<std::string, std::string> after;
    };
    const std::map<std::string, std::string> old_tree = {{"a.txt", "old a"}};
    const std::map<std::string, std::string> new_tree = {{"a.txt", "new a"}, {"n.txt", "new n"}};
    const Case cases[] = {
        {"before the first move",
         "commit",
         {{"a.txt", "old a"}, {"~zr1.new", "new a"}, {"~zr2.new", "new n"}},
         old_tree},
        {"the old file aside",
         "commit",
         {{"~zr3.old", "old a"}, {"~zr1.new", "new a"}, {"~zr2.new", "new n"}},
         old_tree},
        {"the new file placed",
         "commit",
         {{"~zr3.old", "old a"}, {"a.txt", "new a"}, {"~zr2.new", "new n"}},
         old_tree},
        {"all moved, not yet committed",
         "commit",
         {{"~zr3.old", "old a"}, {"a.txt", "new a"}, {"n.txt", "new n"}},
         old_tree},
        {"committed",
         "committed",
         {{"~zr3.old", "old a"}, {"a.txt", "new a"}, {"n.txt", "new n"}},
         new_tree},
        {"committed, the old file let go",
         "committed",
         {{"a.txt", "new a"}, {"n.txt", "new n"}},
         new_tree},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        const fs::path run = tmp.path();
        for (const auto& [name, data] : c.left) {
            write_file(run / name, data);
        }
        JournalWriter w;
        ASSERT_TRUE(is_ok(w.create((run / "~zr4.journal").string())));
        ASSERT_TRUE(is_ok(
            w.write_staging({}, {{"a.txt", "~zr1.new", {}, 0}, {"n.txt", "~zr2.new", {}, 0}})));
        ASSERT_TRUE(is_ok(w.write_commit(
            {{"a.txt", "~zr1.new", "~zr3.old", 0644}, {"n.txt", "~zr2.new", {}, 0}})));
        if (std::string(c.record) == "committed") {
            ASSERT_TRUE(is_ok(w.write_committed()));
        }
        ASSERT_TRUE(is_ok(w.close()));
        const Status recovered = recover(run.string(), std::chrono::milliseconds(0));
        EXPECT_TRUE(recovered.ok()) << c.what << ": " << recovered.message();
        std::map<std::string, std::string> got;
        for (const auto& e : fs::directory_iterator(run)) {
            got[e.path().filename().string()] = text_of(e.path());
        }
        EXPECT_EQ(got, c.after) << c.what;
    }
}

// The names of a cut-off run as each file's walk could leave them, and one our steps never leave:
// the old copy gone while its target is gone too (deleted at a restart under a name an earlier
// run had given the system). The new copy is all that is left of that file: it stays, and so
// does the journal; the failure says so, and the other files are walked back all the same.
TEST(Journal, AnOldCopyGoneWithItsTargetKeepsTheNewCopyAndTheJournal) {
    TempDir tmp;
    const fs::path run = tmp.path();
    write_file(run / "~zr1.new", "new a");  // a.txt: moved aside, its old copy lost since
    write_file(run / "~zr5.old", "old b");  // b.txt: moved aside, not yet placed
    write_file(run / "~zr2.new", "new b");
    JournalWriter w;
    ASSERT_TRUE(is_ok(w.create((run / "~zr4.journal").string())));
    ASSERT_TRUE(
        is_ok(w.write_staging({}, {{"a.txt", "~zr1.new", {}, 0}, {"b.txt", "~zr2.new", {}, 0}})));
    ASSERT_TRUE(is_ok(w.write_commit(
        {{"a.txt", "~zr1.new", "~zr3.old", 0644}, {"b.txt", "~zr2.new", "~zr5.old", 0644}})));
    ASSERT_TRUE(is_ok(w.close()));
    const Status recovered = recover(run.string(), std::chrono::milliseconds(0));
    EXPECT_FALSE(recovered.ok());
    EXPECT_NE(recovered.message().find("a.txt"), std::string::npos) << recovered.message();
    std::map<std::string, std::string> got;
    for (const auto& e : fs::directory_iterator(run)) {
        if (e.path().extension() != ".journal") {
            got[e.path().filename().string()] = text_of(e.path());
        }
    }
    EXPECT_EQ(got, (std::map<std::string, std::string>{{"~zr1.new", "new a"}, {"b.txt", "old b"}}));
    EXPECT_TRUE(fs::exists(run / "~zr4.journal"));
}

// A journal of ours is ours at any size. One as large as a package of 31,000 entries with long
// Chinese names in folders makes it (over the 64 MiB once taken for the most a journal could
// be) is walked like any other; one larger than any package can make is an error and stays, so
// that nothing is installed over it; an application's file of that name and size is not ours
// and stays alone.
TEST(Journal, AJournalOfOursIsOursAtAnySize) {
    TempDir tmp;
    const fs::path run = tmp.path();
    write_file(run / "~zr3.old", "old a");  // cut off after the first move
    write_file(run / "a.txt", "new a");
    std::string name;
    for (int i = 0; i < 126; ++i) {
        name += "视";  // 378 bytes of UTF-8, as a stored name of 252 GBK bytes decodes
    }
    std::vector<JournalFile> staged = {{"a.txt", "~zr1.new", {}, 0}};
    std::vector<JournalFile> moves = {{"a.txt", "~zr1.new", "~zr3.old", 0644}};
    for (int i = 0; i < 31000; ++i) {
        const std::string folder = name + std::to_string(i % 100);
        staged.push_back({folder + "/" + name + std::to_string(i),
                          folder + "/~zr" + std::to_string(10 + i) + ".new",
                          {},
                          0});
        moves.push_back(staged.back());
    }
    JournalWriter w;
    ASSERT_TRUE(is_ok(w.create((run / "~zr4.journal").string())));
    ASSERT_TRUE(is_ok(w.write_staging({}, staged)));
    ASSERT_TRUE(is_ok(w.write_commit(moves)));
    ASSERT_TRUE(is_ok(w.close()));
    ASSERT_GT(fs::file_size(run / "~zr4.journal"), 64u << 20);
    ASSERT_LE(fs::file_size(run / "~zr4.journal"), kMaxJournalSize);
    const Status walked = recover(run.string(), std::chrono::milliseconds(0));
    EXPECT_TRUE(walked.ok()) << walked.message();
    EXPECT_EQ(text_of(run / "a.txt"), "old a");
    EXPECT_FALSE(fs::exists(run / "~zr4.journal"));

    // Larger than any package can make it: sparse, with our first line.
    for (const bool ours : {true, false}) {
        SCOPED_TRACE(ours ? "ours" : "an application's");
        const fs::path big = run / "~zr5.journal";
        write_file(big, ours ? "zrupdater journal 1\n" : "[settings]\nvolume=3\n");
        fs::resize_file(big, kMaxJournalSize + 1);
        const Status recovered = recover(run.string(), std::chrono::milliseconds(0));
        EXPECT_EQ(recovered.ok(), !ours) << recovered.message();
        if (ours) {
            EXPECT_NE(recovered.message().find("more than a package of ours can make"),
                      std::string::npos)
                << recovered.message();
        }
        EXPECT_TRUE(fs::exists(big));
        fs::remove(big);
    }
}

// A journal that can't be finished stays, and so does everything it still needs.
TEST(Journal, AJournalThatCannotBeFinishedStaysWithWhatItNeeds) {
    TempDir tmp;
    const fs::path run = tmp.path();
    ASSERT_NO_FATAL_FAILURE(write_stuck_journal(run));
    EXPECT_FALSE(recover(run.string(), std::chrono::milliseconds(0)).ok());
    EXPECT_EQ(text_of(run / "~zr3.old"), "old a");
    EXPECT_TRUE(fs::exists(run / "~zr4.journal"));
    // Once the way is clear, the next try finishes it.
    fs::remove_all(run / "a.txt");
    EXPECT_TRUE(is_ok(recover(run.string(), std::chrono::milliseconds(0))));
    EXPECT_EQ(text_of(run / "a.txt"), "old a");
    EXPECT_FALSE(fs::exists(run / "~zr4.journal"));
    EXPECT_FALSE(fs::exists(run / "~zr3.old"));
}

// Two updaters that start at once (the repair at logon and the application's own start) find the
// same journal: the second leaves it to the first, which alone puts the files back. A second
// walk over the same names would delete the old file that the first had just put back.
std::string second_recovery;  // what the second updater's recovery said
// The hook below captures nothing, so it gets the folder and leaves its answer through these two
// variables. The test sets both before it installs the hook.
fs::path second_run;

TEST(Journal, ASecondRecoveryLeavesTheJournalToTheFirst) {
    TempDir tmp;
    const fs::path run = tmp.path();
    write_file(run / "~zr3.old", "old a");
    write_file(run / "a.txt", "new a");
    write_file(run / "n.txt", "new n");
    JournalWriter w;
    ASSERT_TRUE(is_ok(w.create((run / "~zr4.journal").string())));
    ASSERT_TRUE(
        is_ok(w.write_staging({}, {{"a.txt", "~zr1.new", {}, 0}, {"n.txt", "~zr2.new", {}, 0}})));
    ASSERT_TRUE(is_ok(
        w.write_commit({{"a.txt", "~zr1.new", "~zr3.old", 0644}, {"n.txt", "~zr2.new", {}, 0}})));
    ASSERT_TRUE(is_ok(w.close()));
    second_recovery.clear();
    second_run = run;
    testing::set_phase_hook([](testing::Phase phase) {
        if (phase != testing::Phase::kRecovery || !second_recovery.empty()) {
            return;
        }
        second_recovery = "running";
        const Status recovered = recover(second_run.string(), std::chrono::milliseconds(0));
        second_recovery = recovered.ok() ? "ok" : recovered.message();
    });
    const Status first = recover(run.string(), std::chrono::milliseconds(0));
    testing::set_phase_hook(nullptr);
    EXPECT_TRUE(first.ok()) << first.message();
    EXPECT_NE(second_recovery, "ok");
    EXPECT_NE(second_recovery.find("~zr4.journal"), std::string::npos) << second_recovery;
    std::map<std::string, std::string> got;
    for (const auto& e : fs::directory_iterator(run)) {
        got[e.path().filename().string()] = text_of(e.path());
    }
    EXPECT_EQ(got, (std::map<std::string, std::string>{{"a.txt", "old a"}}));
}

}  // namespace
}  // namespace zr::install
