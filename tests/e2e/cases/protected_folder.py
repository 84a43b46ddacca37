"""A run directory that needs administrator rights: here a read-only mount in the case's own
mount namespace, which refuses even root (Wine says access denied). The updater is started as
Explorer starts programs under UAC, un-elevated, through zr_limited_start; Wine grants "runas"
without a prompt and, in Wine 8, without elevation, so the helper can't write either."""

import glob
import os
import re
import subprocess
import time

from cases import case
from cases.common import close_both_windows, expect_windows_open
from cases.installation import RUN_ONCE, many_small_files, run_once_values, wait_for_staging
from harness import NOTICE, UPDATE, CaseFailed, check, now_ms
from harness.servers import Nginx
from harness.update_run import UpdateRun, check_tree, tree
from harness.watch import Watch, bar, titled


def protected_run(s, app_running):
    """A package on nginx, the watch, the application running if asked, and then the run
    directory made read-only: (the run, the server, the watch)."""
    c = UpdateRun(s)
    c.publish(c.package_files())
    server = Nginx(s.work, c.www, s.port)
    watch = Watch(s)
    if app_running:
        c.start_app_v1(watch)
    protect(c)
    return c, server, watch


def protect(c):
    for argv in (["mount", "--bind", c.run, c.run],
                 ["mount", "-o", "remount,bind,ro", c.run]):
        check(subprocess.run(argv, stderr=subprocess.DEVNULL).returncode == 0,
              "could not make the run directory read-only")
    try:
        open(os.path.join(c.run, "probe.tmp"), "w").close()
        raise CaseFailed("the run directory is still writable")
    except OSError:
        pass


def start_through(s, c, *flags):
    """Starts the updater through zr_limited_start; returns (process, pid of the updater)."""
    starter = os.path.join(s.args.build, "tests", "win", "elevation", "zr_limited_start.exe")
    c.t_start = now_ms()
    p = s.wine([starter] + list(flags) + [os.path.join(c.run, "zrupdater.exe")],
               stdout=subprocess.PIPE)
    line = p.stdout.readline().decode(errors="replace").split()
    check(len(line) == 2 and line[0] == "pid", "the starter gave no pid: %s" % line)
    return p, int(line[1])


def starter_exit(p, timeout):
    try:
        out, _ = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        raise CaseFailed("the updater did not end within %ss" % timeout)
    return out.decode(errors="replace").split(), p.returncode


def temp_logs(s):
    """The run logs in the user's temporary folder."""
    return glob.glob(os.path.join(s.env["WINEPREFIX"], "drive_c", "users", "*", "**", "Temp",
                                  "zrupdater.log"), recursive=True)


def temp_log_lines(s):
    """Every line's text, without its time, of the run log in the user's temporary folder, where
    an instance without administrator rights writes when the run directory refuses it."""
    found = temp_logs(s)
    check(len(found) == 1, "one run log in the temporary folder: %s" % found)
    text = open(found[0], "rb").read().decode("utf-8", "replace")
    return [re.sub(r"^\[ *\+\d+\.\d{3}\] ", "", l) for l in text.split("\r\n")]


def failure_shown_by(s, c, watch, server, pid, report):
    """The windows as on a failed download, both of process pid; nothing asked of the server."""
    notice = watch.wait(titled(NOTICE), 30, "no notice window")
    update = watch.wait(titled(UPDATE), 30, "no update window")
    report["start_to_notice_ms"] = notice["t"] - c.t_start
    check(notice["pid"] == pid and update["pid"] == pid, "the windows are of process %d: %d, %d"
          % (pid, notice["pid"], update["pid"]))
    time.sleep(2.2)  # two ticks
    check(all(bar(e) in (None, 0) for e in watch.events()), "bar stays at 0")
    check(server.requests() == [], "no request: %s" % server.requests())
    expect_windows_open(watch)
    s.screenshot("windows-open")


@case
def protected_folder_helper_cannot_write_either(s, report):
    c, server, watch = protected_run(s, app_running=True)
    before = tree(c.run)
    starter, first = start_through(s, c)
    helper = watch.wait(titled(NOTICE), 30, "no notice window")["pid"]
    check(helper != first, "the windows are the helper's, not the first instance's")
    check(not watch.find(lambda e: e.get("pid") == first), "the first instance shows no window")
    failure_shown_by(s, c, watch, server, helper, report)
    check(starter.poll() is None, "the first instance waits for the helper")
    close_both_windows(s)
    out, rc = starter_exit(starter, 15)
    check(rc == 0 and out[-2:] == ["exit", "0"], "the first instance ends with 0: %s" % out)
    check(len(s.app_starts()) == 1, "nothing installed, so nothing restarted")
    check(tree(c.run) == before, "run directory unchanged")
    # The first instance's block says why it showed nothing and what came of the helper.
    lines = temp_log_lines(s)
    check([l for l in lines if re.fullmatch(
        r"the run directory is not writable: .*\(os error 5\); the elevated helper ended with 1, "
        r"nothing installed", l)], "the first instance logs the helper's outcome:\n  %s"
        % "\n  ".join(lines))
    # The helper writes with administrator rights: its log is the run directory's or none, never
    # one in the user's temporary folder.
    check(not [l for l in lines if l.startswith("elevated helper;")
               or "started with --elevated-helper" in l],
          "the helper logs nothing in the temporary folder:\n  %s" % "\n  ".join(lines))
    check(len([l for l in lines if "==== zrupdater run of " in l]) == 1,
          "one block, the first instance's")
    watch.stop()
    server.stop()


@case
def protected_folder_when_already_elevated(s, report):
    c, server, watch = protected_run(s, app_running=False)
    starter, pid = start_through(s, c, "--as-is")  # Wine starts programs elevated
    failure_shown_by(s, c, watch, server, pid, report)
    others = {e["pid"] for e in watch.events() if e.get("title") in (NOTICE, UPDATE)}
    check(others == {pid}, "no helper was asked for: %s" % others)
    close_both_windows(s)
    out, rc = starter_exit(starter, 15)
    check(rc == 0, "exit code 0: %s" % out)
    # With administrator rights the log is the run directory's or none: the user's temporary
    # folder is the user's to steer.
    check(not temp_logs(s), "an elevated run logs nothing in the temporary folder: %s"
          % temp_logs(s))
    watch.stop()
    server.stop()


@case
def repair_at_logon_in_a_folder_it_cannot_write(s, report):
    """An installation cut off in a folder that the logon's repair run can't write: the repair
    ends at once and touches nothing, and its registration, which the system deleted before it
    started it, is there again for the next logon; once the folder can be written, it repairs."""
    c = UpdateRun(s)
    c.put("data/readme.txt", b"version 1\r\n")
    before = tree(c.run)
    c.publish(c.package_files(many_small_files()))
    server = Nginx(s.work, c.www, s.port)
    c.start()
    wait_for_staging(c)
    c.updater.kill()
    c.updater.wait(timeout=10)
    server.stop()
    registered = {k: v for k, v in run_once_values(s).items() if k.startswith("ZrupdaterRepair-")}
    check(len(registered) == 1, "one repair registered: %s" % registered)
    (name, command), = registered.items()
    left = tree(c.run)
    protect(c)
    # What the system does at logon: the value goes, then its command runs.
    check(s.wine(["reg", "delete", RUN_ONCE, "/v", name, "/f"]).wait(timeout=30) == 0,
          "reg delete")
    t0 = now_ms()
    # RunOnce runs its command with the user's logon token, which under UAC is the limited one.
    starter = os.path.join(s.args.build, "tests", "win", "elevation", "zr_limited_start.exe")
    repair = s.wine([starter, os.path.join(c.run, "zrupdater.exe"), "/repair"], cwd=s.work,
                    stdout=subprocess.DEVNULL)
    try:
        repair.wait(timeout=30)
    except subprocess.TimeoutExpired:
        raise CaseFailed("the repair run in a folder it can't write did not end at once")
    report["repair_ms"] = now_ms() - t0
    check(tree(c.run) == left, "the repair run touched nothing")
    check(run_once_values(s).get(name) == command,
          "registered again for the next logon: %s" % run_once_values(s))
    lines = temp_log_lines(s)
    check([l for l in lines if "could not be put right yet: " in l and "can't be written" in l],
          "the log says why:\n  %s" % "\n  ".join(lines))
    # An administrator makes the folder writable again; the next logon repairs it.
    check(subprocess.run(["umount", c.run]).returncode == 0, "umount")
    repair = s.wine([starter, os.path.join(c.run, "zrupdater.exe"), "/repair"], cwd=s.work,
                    stdout=subprocess.DEVNULL)
    check(repair.wait(timeout=60) == 0, "the repair run ends with 0")
    after = tree(c.run)
    after.pop("zrvideo.zip", None)
    check_tree(after, before, "exactly the old tree again")
    check(name not in run_once_values(s), "the repair let go of its registration")
