"""Updates that succeed: the whole new release installed, the box, the application restarted."""

import os
import re
import subprocess
import time

from cases import case
from cases.common import close_both, windows_live_under_box
from harness import APP, NOTICE, OK_TEXT, OK_TITLE, UPDATE, check, now_ms, win
from harness.packages import make_zip
from harness.runlog import expect_log, run_log
from harness.servers import TLS_PORT, Nginx
from harness.session import PROGRAM_FILES
from harness.update_run import UpdateRun, check_tree, digest, tree
from harness.watch import Watch, bar, box, titled


def successful_update(s, c, report, legacy=True, extra=(), aside_ok=False, tls=None,
                      close_box="press-ok", stays=()):
    """The happy path's checks, shared by the cases that end in an installed version 2; with tls
    (a certificate folder) the package comes over https from TLS_HOST on TLS_PORT. close_box is
    how the probe closes the success box: OK, Escape or the close box all count the same. stays:
    files of the run directory that the update must leave as they were."""
    kept = {rel: digest(open(os.path.join(c.run, rel), "rb").read()) for rel in stays}
    if legacy:
        c.put("video.exe", c.v1)
        c.put("zrvideo.exe", c.v1)
    c.put("data/readme.txt", b"version 1\r\n")
    files = c.package_files(extra)
    c.publish(files)
    server = Nginx(s.work, c.www, TLS_PORT if tls else s.port, tls=tls)
    watch = Watch(s)
    c.start_app_v1(watch)
    c.start()

    notice = watch.wait(titled(NOTICE), 30, "no notice window")
    update = watch.wait(titled(UPDATE), 30, "no update window")
    report["start_to_notice_ms"] = notice["t"] - c.t_start
    report["notice_to_update_ms"] = update["t"] - notice["t"]
    check(50 <= update["t"] - notice["t"] <= 1500,
          "update window %d ms after the notice" % (update["t"] - notice["t"]))
    # In front of the notice window, which stays visible behind it.
    front = watch.wait(lambda e: titled(UPDATE)(e) and e["foreground"], 5,
                       "update window never in front")
    both = [e for e in watch.current() if e["title"] in (NOTICE, UPDATE)]
    check(len(both) == 2, "both windows visible")
    z = {e["title"]: e["z"] for e in both}
    check(z[UPDATE] < z[NOTICE], "update window above the notice window: %s" % z)
    check(front["rect"][2:] == [333, 64], "update window 333x64: %s" % front["rect"])

    ok = watch.wait(box(OK_TITLE), 60, "no success box")
    report["start_to_box_ms"] = ok["t"] - c.t_start
    check(ok["texts"] == [OK_TEXT], "box text %s" % ok["texts"])
    check(len(ok["buttons"]) == 1, "one button: %s" % ok["buttons"])
    check(not ok["icon"], "no icon on the success box")
    windows_live_under_box(s, watch, OK_TITLE, ok, "success-box", report)
    time.sleep(0.3)
    check(not [a for a in s.app_starts() if a["version"] == "2.0.0.0"],
          "version 2 started before the box was closed")
    t_ok = now_ms()
    rc, out = s.probe(close_box, OK_TITLE, "5000")
    check(rc == 0, "could not close the box by %s: %s" % (close_box, out))
    check(c.exit_code(30) == 0, "exit code 0")
    starts = [a for a in s.app_starts() if a["version"] == "2.0.0.0"]
    check(len(starts) == 1, "version 2 started once: %s" % starts)
    check(starts[0]["t"] >= t_ok, "version 2 started after the box was closed")
    check(starts[0]["exe"] == c.win(os.path.join(c.run, APP)),
          "started from the application path: %s" % starts[0]["exe"])
    check(starts[0]["cwd"].rstrip("\\") == c.win(c.run),
          "started in the run directory: %s" % starts[0]["cwd"])
    report["ok_to_app_ms"] = starts[0]["t"] - t_ok
    report["bars_seen"] = sorted({bar(e) for e in watch.events() if bar(e) is not None})
    check([r["status"] for r in server.requests()] == [200],
          "one plain GET: %s" % server.requests())
    watch.stop()
    server.stop()

    expected = c.expected_tree(files)
    for gone in ("video.exe", "zrvideo.exe"):
        expected.pop(gone, None)
    expected.update(kept)
    got = tree(c.run)
    if aside_ok:  # the running updater can only be renamed aside; it goes at the next restart
        old_updater = digest(open(c.updater_exe, "rb").read())
        report["left_aside"] = sorted(k for k in got if re.fullmatch(r"~zr\d+\.old", k))
        for k in report["left_aside"]:
            check(got.pop(k) == old_updater, "only the old updater is left aside")
        # Named in the committed journal, which stays until the next start has removed it.
        journals = [k for k in got if re.fullmatch(r"~zr\d+\.journal", k)]
        check(len(journals) == len(report["left_aside"]) == 1,
              "one journal for the aside: %s" % journals)
        got.pop(journals[0])
    check_tree(got, expected, "run directory holds exactly the package")
    return watch, server


@case
def happy_path(s, report):
    c = UpdateRun(s)
    successful_update(s, c, report)
    size = os.path.getsize(c.package)
    run = re.escape(win(c.run))
    # The system as the maker reads it: in the 64-bit prefix the program runs in WoW64.
    bits = ", 64-bit" if s.args.arch == "win64" else ""
    expect_log(run_log(c.run),
               r"^zrupdater 2\.0\.0\.0 on Windows \d+\.\d+\.\d+[^,]*%s, code page 936$" % bits,
               r"^run directory %s$" % run,
               r"^the run directory is writable$",
               r"^installed application 1\.0\.0\.0$",
               r"^download of http://127\.0\.0\.1:%d/soft/zrvideo\.zip to %s\\zrvideo\.zip "
               r"started$" % (s.port, run),
               r"^request: GET /soft/zrvideo\.zip HTTP/1\.1 to 127\.0\.0\.1:%d$" % s.port,
               r"^answer: HTTP/1\.1 200 OK; Content-Length: %d$" % size,
               r"^received %d bytes of the body; %d of %d stored$" % (size, size, size),
               r"^the connection completed the file$",
               r"^download ended with %d of %d bytes: the package is complete$" % (size, size),
               r"^Taskkill ended with exit code 0$",
               r"^package %s\\zrvideo\.zip: %d bytes$" % (run, size),
               r"^package check passed: key id [0-9A-F]{16}, package version 2\.0\.0\.0, "
               r"installed 1\.0\.0\.0$",
               r"^unpacked \d+ entries$",
               r"^kept the package as %s\\zrvideo\.prev\.zip$" % run,
               r"^deleted %s\\video\.exe$" % run,
               r"^box shown: %s$" % OK_TEXT,
               r"^box closed$",
               r"^started %s\\%s$" % (run, re.escape(APP)),
               r"^exit code 0$")
    # The connection asks for the proxy of the package's address before it connects, while the
    # window goes on with its own lines.
    expect_log(run_log(c.run), r"^installed application ", r"^proxy: ",
               r"^request: GET /soft/zrvideo\.zip ")
    # The worker reports the size while the connection goes on: between the start and the end.
    expect_log(run_log(c.run), r"^download of .* started$", r"^package size %d bytes$" % size,
               r"^download ended with ")


@case
def stale_package_is_replaced(s, report):
    c = UpdateRun(s)
    c.put("zrvideo.zip", b"PK\x03\x04 from an earlier run")
    successful_update(s, c, report, close_box="close")
    check(not os.path.exists(os.path.join(c.run, "zrvideo(1).zip")), "no zrvideo(1).zip")


@case
def read_only_stale_package_is_left_alone(s, report):
    """A read-only zrvideo.zip of an earlier run can't be deleted, so the new package arrives as
    zrvideo(1).zip: that one is checked, installed and removed, the stale one stays as it was (it
    is never checked), and the run log names both."""
    c = UpdateRun(s)
    stale = os.path.join(c.run, "zrvideo.zip")
    make_zip(stale, [(APP, b"unsigned stale package")])
    os.chmod(stale, 0o444)  # Wine's read-only attribute
    successful_update(s, c, report, stays=["zrvideo.zip"])
    check(not os.stat(stale).st_mode & 0o222, "the stale package is still read-only")
    size = os.path.getsize(c.package)
    run = re.escape(win(c.run))
    expect_log(run_log(c.run),
               r"^%s\\zrvideo\.zip of an earlier run could not be deleted: .*; it is left "
               r"alone$" % run,
               r"^download of .* to %s\\zrvideo\.zip started$" % run,
               r"^download ended with %d of %d bytes: the package is complete$" % (size, size),
               r"^the package was written as zrvideo\(1\)\.zip beside the zrvideo\.zip of an "
               r"earlier run, which is left alone$",
               r"^package %s\\zrvideo\(1\)\.zip: %d bytes$" % (run, size),
               r"^package check passed: ",
               r"^box shown: %s$" % OK_TEXT)


@case
def update_over_https(s, report):
    """The exe built for https://zr-tls.test/soft/zrvideo.zip updates end to end over TLS from
    nginx on port 443, on Wine's SChannel. Certificates are made for the case; the case's mount
    namespace has the test root in the system's CA bundle, where Wine takes its roots, and the
    test name in /etc/hosts."""
    check(s.args.updater_https, "no --updater-https: the https variant of the exe")
    certs = os.path.join(s.work, "certs")
    subprocess.run(["bash", os.path.join(s.args.source, "tests", "tls", "make_certs.sh"), certs],
                   check=True, stdout=subprocess.DEVNULL)
    for name, over in (("bundle.pem", "/etc/ssl/certs/ca-certificates.crt"),
                       ("hosts", "/etc/hosts")):
        r = subprocess.run(["mount", "--bind", os.path.join(certs, name), over],
                           capture_output=True)
        check(r.returncode == 0, "could not bind-mount %s over %s: %s" % (name, over, r.stderr))
    c = UpdateRun(s, updater=s.args.updater_https)
    watch, server = successful_update(s, c, report, tls=certs)
    reqs = server.requests()
    check(len(reqs) == 1 and reqs[0]["line"] == "GET /soft/zrvideo.zip HTTP/1.1",
          "one GET over TLS: %s" % reqs)


@case
def run_directory_with_blanks_and_chinese(s, report):
    c = UpdateRun(s, run_name="Program Files/视频 助手 目录")
    successful_update(s, c, report, close_box="escape")


@case
def run_directory_in_program_files(s, report):
    """Where users have it: in the program files of drive C: for 32-bit programs, on 64-bit
    Windows "C:\\Program Files (x86)", and the updater, the application and its restart all on
    that path (on C:, blanks and parentheses in it)."""
    c = UpdateRun(s, run_name="Zelvar视频助手", program_files=True)
    check(c.win(c.run) == "C:\\%s\\Zelvar视频助手" % PROGRAM_FILES[s.args.arch],
          "run directory %s" % c.win(c.run))
    successful_update(s, c, report)
    expect_log(run_log(c.run), r"^run directory %s$" % re.escape(c.win(c.run)),
               r"^package %s\\zrvideo\.zip: \d+ bytes$" % re.escape(c.win(c.run)),
               r"^started %s\\%s$" % (re.escape(c.win(c.run)), re.escape(APP)))


@case
def package_holds_the_updater_and_legacy_executables(s, report):
    c = UpdateRun(s)
    new_updater = open(s.args.updater, "rb").read() + b"\0" * 16  # a different build
    extra = [("zrupdater.exe", new_updater), ("video.exe", b"legacy 1"),
             ("zrvideo.exe", b"legacy 2")]
    successful_update(s, c, report, legacy=False, extra=extra, aside_ok=True)
    check(open(os.path.join(c.run, "zrupdater.exe"), "rb").read() == new_updater,
          "the updater itself was replaced")
    # The next start (the new updater) removes the old image and the journal before anything.
    expected = tree(c.run)
    for k in [k for k in expected if re.fullmatch(r"~zr\d+\.(old|journal)", k)]:
        expected.pop(k)
    t0 = now_ms()
    watch = Watch(s)
    c.start()
    watch.wait(lambda e: titled(UPDATE)(e) and e["t"] >= t0, 30,
               "the next start shows no update window")
    got = tree(c.run)
    got.pop("zrvideo.zip", None)
    check(got == expected, "the next start removed exactly the aside and its journal: %s"
          % sorted(set(got) ^ set(expected)))
    check(close_both(c)[0] == 0, "exit code 0")
    watch.stop()
