// Both windows closed while each phase of the installation runs, through the real end sequence
// (end_probe in a run directory of its own): the end waits for the installation, which still
// shows its box, restarts the application and ends with 0 over a whole new tree.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../../status_assert.h"
#include "../install/support.h"
#include "tools/package_maker.h"

extern char** environ;

namespace zr::app {
namespace {

using namespace zr::test;

struct Outcome {
    int exit_code = -1;
    std::string output;
};

// Runs the probe from dir; ends it after 60 s.
Outcome run_probe(const fs::path& dir, const std::string& phase, const fs::path& package) {
    const std::string exe = (dir / "end_probe").string(), pkg = package.string();
    const std::string out = (dir.parent_path() / "probe.out").string();
    std::vector<char*> argv = {const_cast<char*>(exe.c_str()), const_cast<char*>(phase.c_str()),
                               const_cast<char*>(pkg.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    Outcome o;
    pid_t pid = 0;
    if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        ADD_FAILURE() << "cannot start " << exe;
        return o;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    for (int i = 0; i < 6000 && waitpid(pid, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (i == 5999) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "the probe did not end";
        }
    }
    o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const Bytes b = read_file(out);
    o.output.assign(b.begin(), b.end());
    return o;
}

// The application stands in as a script that notes each start.
std::string app_script(const char* version) {
    return std::string("#!/bin/sh\necho ") + version + " >> \"$(dirname \"$0\")/../app-starts\"\n";
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

TEST(EndDuringTheInstallation, BothWindowsClosedInEachPhaseStillEndWithTheBoxAndTheNewTree) {
    TempDir tmp;
    const fs::path src = tmp.path() / "src";
    write_file(src / "Zelvar视频助手.exe", app_script("v2"));
    for (int i = 0; i < 40; ++i) {
        write_file(src / "lib" / ("part" + std::to_string(i) + ".dat"),
                   std::string(5000 + i, static_cast<char>('a' + i % 26)));
    }
    write_file(src / "readme.txt", "version 2");
    sh("chmod 755 " + quote(src / "Zelvar视频助手.exe") + " && cd " + quote(src) +
       " && 7z a -tzip -mcu=on ../unsigned.zip . >/dev/null");
    Bytes pkg = read_file(tmp.path() / "unsigned.zip");
    ASSERT_TRUE(is_ok(
        pack::embed_signature(pkg, minisign(tmp.path() / "unsigned.zip", "version=2.0.0.0"))));
    const fs::path package = tmp.path() / "served.zip";
    write_file(package, pkg);

    for (const char* phase : {"taskkill", "check", "staging", "commit", "box"}) {
        SCOPED_TRACE(phase);
        const fs::path run = tmp.path() / phase / "run";
        write_file(run / "Zelvar视频助手.exe", app_script("v1"));
        write_file(run / "readme.txt", "version 1");
        write_file(run / "lib" / "part0.dat", "old part");
        fs::copy_file(ZR_END_PROBE, run / "end_probe");
        fs::permissions(run / "Zelvar视频助手.exe", fs::perms::owner_all);
        const Outcome o = run_probe(run, phase, package);
        const std::string& out = o.output;
        EXPECT_EQ(o.exit_code, 0) << out;
        const std::size_t closed = out.find(std::string("both windows closed during ") + phase);
        const std::size_t went_on = out.find(std::string(phase) + " goes on");
        const std::size_t box = out.find("恭喜: 更新成功！确定后返回程序！");
        const std::size_t hook = out.find("exit hook ran");
        ASSERT_NE(closed, std::string::npos) << out;
        // The end waited: the event loop ended while the phase ran and the end waited for the
        // installation, the phase went on, the box came, and only then did the end run.
        const Bytes log_bytes = read_file(tmp.path() / phase / "zrupdater.log");
        const std::string log(log_bytes.begin(), log_bytes.end());
        const std::size_t waited =
            log.find("both windows were closed during the installation: the run ends with it");
        EXPECT_LT(waited, log.find("box shown: 更新成功！确定后返回程序！")) << log;
        EXPECT_LT(closed, went_on) << out;
        EXPECT_LT(went_on, box) << out;
        EXPECT_LT(box, hook) << out;
        EXPECT_NE(hook, std::string::npos) << out;
        EXPECT_EQ(count(out, "exit hook ran"), 1u) << out;
        // The whole new tree, nothing of ours left but the checked package kept, the new
        // application started once.
        fs::remove(run / "end_probe");
        EXPECT_EQ(read_file(run / "zrvideo.prev.zip"), pkg);
        fs::remove(run / "zrvideo.prev.zip");
        Snapshot got = snapshot(run);
        Snapshot want = snapshot(src);
        EXPECT_EQ(got.items, want.items) << describe(got);
        for (int i = 0; i < 100 && !fs::exists(tmp.path() / phase / "app-starts"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(read_file(tmp.path() / phase / "app-starts"), bytes_of("v2\n"));
    }
}

}  // namespace
}  // namespace zr::app
