"""While the installation runs: both windows closed during the staging, and the updater killed
midway, then repaired by the run registered for the next logon."""

import os
import random
import re
import subprocess
import time

from cases import case
from cases.common import close_both_windows
from harness import (APP, FAIL_TITLE, NOTICE, OK_TEXT, OK_TITLE, UPDATE, CaseFailed, check,
                     now_ms, win)
from harness.runlog import expect_log, run_log
from harness.servers import Nginx
from harness.update_run import UpdateRun, check_tree, tree
from harness.watch import Watch, box, titled

STAGED = re.compile(r"~zr\d+\.new$")
RUN_ONCE = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce"


def many_small_files(folders=20, per_folder=75):
    """A package part that takes the staging a while under Wine, yet stays small."""
    files = [("many", None)]
    for d in range(folders):
        files.append(("many/d%02d" % d, None))
        files += [("many/d%02d/f%03d.txt" % (d, f), b"file %d of folder %d\r\n" % (f, d) * 6)
                  for f in range(per_folder)]
    return files


def staged_files(run):
    return [f for _, _, names in os.walk(run) for f in names if STAGED.match(f)]


def wait_for_staging(c, timeout=60):
    end = time.time() + timeout
    while time.time() < end:
        if staged_files(c.run):
            return
        time.sleep(0.002)
    raise CaseFailed("the staging never began")


def run_once_values(s):
    """The user's RunOnce values as `reg query` lists them: {name: command}."""
    p = s.wine(["reg", "query", RUN_ONCE], stdout=subprocess.PIPE)
    out, _ = p.communicate(timeout=30)
    values = {}
    for line in out.decode("gbk", "replace").splitlines():
        m = re.match(r"\s+(\S+)\s+REG_SZ\s+(.*)$", line)
        if m:
            values[m[1]] = m[2].strip()
    return values


@case
def both_windows_closed_while_staging(s, report):
    """Escape on both windows while the staging runs: the end waits for the installation, which
    shows its box, restarts the application and ends with 0 over the whole new tree."""
    c = UpdateRun(s)
    files = c.package_files(many_small_files())
    c.publish(files)
    report["package_bytes"] = os.path.getsize(c.package)
    server = Nginx(s.work, c.www, s.port)
    watch = Watch(s)
    c.start_app_v1(watch)
    c.start()
    watch.wait(titled(UPDATE), 30, "no update window")
    wait_for_staging(c)
    close_both_windows(s)
    # Both closed before anything was moved: the staging was still running.
    report["staged_when_closed"] = len(staged_files(c.run))
    check(open(os.path.join(c.run, APP), "rb").read() == c.v1, "closed while the staging ran")
    check(not watch.find(box(OK_TITLE)), "closed before the box")
    check(c.updater.poll() is None, "the updater goes on after both windows closed")
    ok = watch.wait(box(OK_TITLE), 60, "no success box after both windows were closed")
    check(ok["texts"] == [OK_TEXT], "box text %s" % ok["texts"])
    check(not [e for e in watch.current() if e["title"] in (UPDATE, NOTICE)],
          "the windows stay closed")
    t_ok = now_ms()
    check(s.probe("press-ok", OK_TITLE, "5000")[0] == 0, "press OK")
    check(c.exit_code(30) == 0, "exit code 0")
    starts = [a for a in s.app_starts() if a["version"] == "2.0.0.0"]
    check(len(starts) == 1 and starts[0]["t"] >= t_ok, "version 2 started after OK: %s" % starts)
    got, want = tree(c.run), c.expected_tree(files)
    check_tree(got, want, "the whole new tree")
    watch.stop()
    server.stop()


@case
def installation_cut_off_then_repaired_at_logon(s, report):
    """The updater killed during its installation: the repair run registered for the next logon
    (`zrupdater.exe /repair`) puts the old tree back without a window and removes itself."""
    c = UpdateRun(s)
    c.put("data/readme.txt", b"version 1\r\n")
    c.put("~zrfoo", b"the application's own")
    before = tree(c.run)
    c.publish(c.package_files(many_small_files()))
    server = Nginx(s.work, c.www, s.port)
    watch = Watch(s)
    c.start()
    wait_for_staging(c)
    registered = {k: v for k, v in run_once_values(s).items() if k.startswith("ZrupdaterRepair-")}
    check(len(registered) == 1, "one repair registered while installing: %s" % registered)
    command = list(registered.values())[0]
    check(command == '"%s" /repair' % win(os.path.join(c.run, "zrupdater.exe")),
          "the repair command: %s" % command)
    c.updater.kill()
    c.updater.wait(timeout=10)
    report["left_by_the_kill"] = len([k for k in tree(c.run) if k not in before])
    check(report["left_by_the_kill"] > 1, "the kill left the installation unfinished")
    server.stop()
    # What the system does at the next logon.
    t0 = now_ms()
    repair = s.wine([os.path.join(c.run, "zrupdater.exe"), "/repair"], cwd=s.work)
    check(repair.wait(timeout=60) == 0, "the repair run ends with 0")
    report["repair_ms"] = now_ms() - t0
    check(not watch.find(lambda e: e.get("title") in (NOTICE, UPDATE) and e["t"] >= t0),
          "the repair run shows no window")
    after = tree(c.run)
    after.pop("zrvideo.zip", None)  # the downloaded package is no part of the installation
    check_tree(after, before, "exactly the old tree again")
    check(not [k for k in run_once_values(s) if k.startswith("ZrupdaterRepair-")],
          "the repair removed its registration")
    watch.stop()


def attributes(s, path):
    """The letters that Windows' attrib command shows for the file ("A", "H", "R" ...)."""
    p = s.wine(["cmd", "/c", "attrib", win(path)], stdout=subprocess.PIPE)
    out, _ = p.communicate(timeout=30)
    line = out.decode("gbk", "replace").strip()
    return set(line[:line.find(":") - 1].split()) if ":" in line else set()


def update_once(s, c, watch, title):
    """One run of the updater to its box of that title, OK pressed, ended with 0."""
    c.start()
    watch.wait(lambda e: box(title)(e) and e["t"] >= c.t_start, 60, "no box %s" % title)
    check(s.probe("press-ok", title, "5000")[0] == 0, "press OK")
    check(c.exit_code(30) == 0, "exit code 0")


@case
def the_installed_package_is_kept_and_a_refused_one_is_not(s, report):
    """After a successful update the checked package stays, hidden, as zrvideo.prev.zip for the
    next update; a package refused later is deleted and leaves the kept one as it was."""
    c = UpdateRun(s)
    installed = c.publish(c.package_files())
    server = Nginx(s.work, c.www, s.port)
    watch = Watch(s)
    update_once(s, c, watch, OK_TITLE)
    kept = os.path.join(c.run, "zrvideo.prev.zip")
    check(open(kept, "rb").read() == installed, "the installed package is kept")
    report["attributes"] = sorted(attributes(s, kept))
    check("H" in report["attributes"], "the kept package is hidden: %s" % report["attributes"])
    check(not os.path.exists(os.path.join(c.run, "zrvideo.zip")), "zrvideo.zip is gone")
    # Its first entry is new, so that the bit flipped in it comes from the server: the delta's
    # proof refuses the rebuilt file and the whole package follows, which the check refuses.
    first = ("a-new-entry.bin", random.Random(9).randbytes(4000))
    c.publish([first] + c.package_files(), version="3.0.0.0", tamper=True)
    update_once(s, c, watch, FAIL_TITLE)
    expect_log(run_log(c.run), "delta: fetching the whole package: signature rejected",
               "package check failed")
    check(open(kept, "rb").read() == installed, "the refused package is not kept")
    check(not os.path.exists(os.path.join(c.run, "zrvideo.zip")), "the refused one is gone")
    watch.stop()
    server.stop()
