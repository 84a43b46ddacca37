"""Packages that arrive whole but fail the check: the failure box, nothing unpacked, the
application restarted as it was."""

from cases import case
from cases.common import windows_live_under_box
from harness import FAIL_TEXT, FAIL_TITLE, OK_TITLE, check, now_ms
from harness.runlog import expect_log, run_log
from harness.servers import Nginx
from harness.update_run import UpdateRun, tree
from harness.watch import Watch, box


def refused_package(s, report, **publish):
    c = UpdateRun(s)
    c.put("data/readme.txt", b"version 1\r\n")
    c.publish(c.package_files(), **publish)
    before = tree(c.run)
    server = Nginx(s.work, c.www, s.port)
    watch = Watch(s)
    c.start_app_v1(watch)
    c.start()
    fail = watch.wait(box(FAIL_TITLE), 60, "no failure box")
    check(fail["texts"] == [FAIL_TEXT], "failure text: %s" % fail["texts"])
    check(fail["icon"] and len(fail["buttons"]) == 1, "error icon, one button")
    check(not watch.find(box(OK_TITLE)), "no success box")
    # As under the success box: the windows stay enabled and the tick goes on.
    windows_live_under_box(s, watch, FAIL_TITLE, fail, "failure-box", report)
    t_ok = now_ms()
    check(s.probe("press-ok", FAIL_TITLE, "5000")[0] == 0, "press OK")
    check(c.exit_code(30) == 0, "exit code 0")
    check(tree(c.run) == before, "nothing changed in the run directory but the package deleted")
    restarted = [a for a in s.app_starts() if a["t"] >= t_ok]
    check(len(restarted) == 1 and restarted[0]["version"] == "1.0.0.0", "application restarted")
    watch.stop()
    server.stop()
    return c


@case
def tampered_package(s, report):
    c = refused_package(s, report, tamper=True)
    expect_log(run_log(c.run),
               r"^download ended with \d+ of \d+ bytes: the package is complete$",
               r"^package check failed: signature rejected: signature: does not match the "
               r"archive's bytes; nothing was unpacked$",
               r"^box shown: %s$" % FAIL_TEXT,
               r"^exit code 0$")


@case
def unsigned_package(s, report):
    refused_package(s, report, signed=False)
