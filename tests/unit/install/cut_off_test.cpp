// An installation killed at many moments, spread over the staging and the commit by the platform
// calls it makes: the next start's recovery must leave exactly the old tree or exactly the new
// one, with nothing of ours left over.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>

#include "../../status_assert.h"
#include "install/extraction.h"
#include "install/journal.h"
#include "support.h"
#include "tools/package_maker.h"

extern char** environ;

namespace zr::install {
namespace {

using namespace zr::test;
using namespace zr::pack;  // signed packages made as the maker makes them

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZR_SLOW_BUILD 1
#endif
#endif
#ifdef ZR_SLOW_BUILD
// The sanitizers make every run many times slower: a smaller tree, fewer moments, every phase
// still cut.
constexpr int kFolders = 5;
constexpr int kMoments = 9;
constexpr unsigned kJournalEdge = 5;
#else
constexpr int kFolders = 20;
constexpr int kMoments = 60;
constexpr unsigned kJournalEdge = 12;
#endif

struct ChildRun {
    bool killed = false;
    int exit_code = -1;
    std::map<std::string, unsigned> phases;  // phase name: calls made before it
    unsigned calls = 0;
    std::string output;
};

ChildRun run_child(const fs::path& package, const fs::path& run, const std::string& keys,
                   unsigned kill_at, const fs::path& out) {
    const std::string n = std::to_string(kill_at);
    const std::string pkg = package.string(), dest = run.string(), outs = out.string();
    std::vector<char*> argv = {const_cast<char*>(ZR_CUT_OFF_CHILD), const_cast<char*>(pkg.c_str()),
                               const_cast<char*>(dest.c_str()),     const_cast<char*>(keys.c_str()),
                               const_cast<char*>(n.c_str()),        nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outs.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    ChildRun r;
    if (posix_spawn(&pid, ZR_CUT_OFF_CHILD, &actions, nullptr, argv.data(), environ) != 0) {
        ADD_FAILURE() << "cannot start " << ZR_CUT_OFF_CHILD;
        return r;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    r.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const Bytes text = read_file(out);
    r.output.assign(text.begin(), text.end());
    char name[32];
    unsigned value = 0;
    for (std::size_t at = 0; at < r.output.size();) {
        const std::size_t end = std::min(r.output.find('\n', at), r.output.size());
        const std::string line = r.output.substr(at, end - at);
        if (std::sscanf(line.c_str(), "phase %31s %u", name, &value) == 2) {
            r.phases[name] = value;
        } else if (std::sscanf(line.c_str(), "calls %u", &value) == 1) {
            r.calls = value;
        }
        at = end + 1;
    }
    return r;
}

// Where the killed run's journal says it was, before recovery.
std::string journal_state(const fs::path& run) {
    for (const auto& e : fs::directory_iterator(run)) {
        const std::string name = e.path().filename().string();
        if (!is_own_name(name, kJournalSuffix)) {
            continue;
        }
        const Bytes b = read_file(e.path());
        JournalContent j;
        if (!parse_journal(std::string(b.begin(), b.end()), j).ok()) {
            return "unreadable";
        }
        switch (j.state) {
            case JournalState::kForeign:
                return "foreign";
            case JournalState::kBlank:
                return "blank";
            case JournalState::kStaging:
                return "staging";
            case JournalState::kMoving:
                return "moving";
            case JournalState::kCommitted:
                return "committed";
        }
    }
    return "none";
}

// The moments to kill at: spread evenly over the staging, the moves and the clean-up, so that
// each gets its share however long it is; every call of the journal's creation and of the
// phases' edges; a few while the archive is read.
std::vector<unsigned> moments(const ChildRun& counted, int count) {
    const unsigned bounds[] = {counted.phases.at("staging"), counted.phases.at("commit"),
                               counted.phases.at("moved"), counted.calls};
    std::set<unsigned> out;
    const unsigned per_phase = static_cast<unsigned>(count) / 3;
    for (std::size_t i = 0; i + 1 < std::size(bounds); ++i) {
        const std::uint64_t span = bounds[i + 1] - bounds[i];
        for (unsigned k = 0; k < per_phase; ++k) {
            out.insert(bounds[i] + static_cast<unsigned>(span * k / per_phase));
        }
    }
    for (const unsigned b : bounds) {
        // Before the staging begins: the journal's creation and its first record.
        const unsigned before = b == bounds[0] ? kJournalEdge : 1;
        for (unsigned d = 0; d <= before && d < b; ++d) {
            out.insert(b - d);
        }
        out.insert(b + 1);
    }
    for (unsigned k = 1; k <= 2; ++k) {
        out.insert(bounds[0] * k / 3);
    }
    out.erase(0);
    out.erase(counted.calls + 1);
    return {out.begin(), out.end()};
}

// tmpfs where there is one: the test makes thousands of files a hundred times over.
fs::path scratch_root() {
    std::error_code ec;
    if (fs::is_directory("/dev/shm", ec)) {
        return "/dev/shm";
    }
    return fs::temp_directory_path();
}

class CutOff : public ::testing::Test {
  protected:
    void SetUp() override {
        root = scratch_root() / ("zr-cut-off-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root);
        // The installed release: a hundred files in each folder (2000 in all natively), a
        // read-only one, files of the application that merely look like ours, and files the
        // package leaves alone.
        old_tree = root / "old";
        for (int d = 0; d < kFolders; ++d) {
            for (int f = 0; f < 100; ++f) {
                write_file(
                    old_tree / ("d" + std::to_string(d)) / ("f" + std::to_string(f) + ".dat"),
                    "old " + std::to_string(d * 1000 + f) + std::string(600 + f * 7, 'o'));
            }
        }
        write_file(old_tree / "Zelvar视频助手.exe", "old application");
        write_file(old_tree / "ro.txt", "old read-only");
        fs::permissions(old_tree / "ro.txt", fs::perms::owner_read | fs::perms::group_read);
        write_file(old_tree / "~zrfoo", "the application's own");
        write_file(old_tree / "d3" / "~zr7.new", "the application's own too");
        write_file(old_tree / "~zr2.old", "and this");
        // The package: three of every four old files replaced, 300 files in new folders, the
        // read-only file replaced.
        const fs::path src = root / "src";
        for (int d = 0; d < kFolders; ++d) {
            for (int f = 0; f < 100; ++f) {
                if (f % 4 == 3) {
                    continue;
                }
                write_file(src / ("d" + std::to_string(d)) / ("f" + std::to_string(f) + ".dat"),
                           "new " + std::to_string(d * 1000 + f) + std::string(900 + f * 3, 'n'));
            }
        }
        for (int d = 0; d < 3; ++d) {
            for (int f = 0; f < 100; ++f) {
                write_file(
                    src / "added" / ("n" + std::to_string(d)) / ("g" + std::to_string(f) + ".dat"),
                    "added " + std::to_string(d * 1000 + f));
            }
        }
        write_file(src / "Zelvar视频助手.exe", "new application");
        write_file(src / "ro.txt", "new, writable");
        // Python's zipfile, with a folder entry for every folder.
        sh("cd " + quote(src) +
           " && python3 -c \"import os, zipfile\n"
           "z = zipfile.ZipFile('../unsigned.zip', 'w', zipfile.ZIP_DEFLATED)\n"
           "for d, dirs, files in sorted(os.walk('.')):\n"
           "    for n in sorted(dirs): z.mkdir(os.path.join(d, n)[2:])\n"
           "    for n in sorted(files): z.write(os.path.join(d, n), os.path.join(d, n)[2:])\n"
           "\"");
        Bytes pkg = read_file(root / "unsigned.zip");
        ASSERT_TRUE(
            is_ok(embed_signature(pkg, minisign(root / "unsigned.zip", "version=2.0.0.0"))));
        package = root / "zrvideo.zip";
        write_file(package, pkg);
        keys = public_key("test.pub");
        run = root / "run";
        before = snapshot(old_tree);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    void reset_run() {
        fs::remove_all(run);
        fs::copy(old_tree, run, fs::copy_options::recursive);
    }

    fs::path root, old_tree, package, run;
    std::string keys;
    Snapshot before;
};

TEST_F(CutOff, EveryMomentEndsAsExactlyTheOldOrTheNewTree) {
    reset_run();
    const ChildRun counted = run_child(package, run, keys, 0, root / "out.txt");
    ASSERT_EQ(counted.exit_code, 0) << counted.output;
    ASSERT_TRUE(counted.phases.count("staging") && counted.phases.count("commit") &&
                counted.phases.count("moved"))
        << counted.output;
    const Snapshot after = snapshot(run);
    ASSERT_NE(after, before);
    ASSERT_EQ(read_file(run / "ro.txt"), bytes_of("new, writable"));

    std::map<std::string, int> states;  // the killed run's journal, before recovery
    int old_trees = 0, new_trees = 0, killed = 0;
    bool is_old = false;
    for (unsigned n : moments(counted, kMoments)) {
        SCOPED_TRACE("killed before call " + std::to_string(n) + " of " +
                     std::to_string(counted.calls));
        if (!is_old) {
            reset_run();
        }
        const ChildRun r = run_child(package, run, keys, n, root / "out.txt");
        killed += r.killed;
        ++states[r.killed ? journal_state(run) : "finished"];
        const Status recovered = recover(run.string(), std::chrono::milliseconds(0));
        EXPECT_TRUE(recovered.ok()) << recovered.message();
        const Snapshot got = snapshot(run);
        is_old = got == before;
        old_trees += is_old;
        new_trees += got == after;
        if (!is_old && got != after) {
            ADD_FAILURE() << "neither the old nor the new tree:\n"
                          << r.output << "\n"
                          << describe(got);
            is_old = false;
        }
    }
    std::string seen;
    for (const auto& [state, count] : states) {
        seen += state + " " + std::to_string(count) + "; ";
    }
    // Every phase was cut: during the staging, during the moves, after the commit mark.
    for (const char* state : {"blank", "staging", "moving", "committed"}) {
        EXPECT_GT(states[state], 0) << state << " never hit: " << seen;
    }
    EXPECT_GT(killed, kMoments / 2) << seen;
    EXPECT_GT(old_trees, 0) << seen;
    EXPECT_GT(new_trees, 0) << seen;
    std::printf(
        "%s"
        "moments: %s old %d, new %d\n",
        counted.output.c_str(), seen.c_str(), old_trees, new_trees);
}

}  // namespace
}  // namespace zr::install
