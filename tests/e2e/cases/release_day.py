"""Release day: the package comes through an edge that is busy at first, redirects with 307 and
308 to signed addresses, or is cut off while the maker replaces the package. Each ends with the
package that is on the server installed, never a mix of two."""

import os
import random
import re

from cases import case
from harness import APP, OK_TITLE, UPDATE, check, win
from harness.packages import make_zip, sign
from harness.runlog import expect_log, run_log
from harness.servers import FrontServer, Nginx
from harness.update_run import UpdateRun, check_tree, tree
from harness.watch import Watch, bar, box, titled


def update_through(s, c, report, steps, files):
    """The updater fetching through a FrontServer with these steps in front of nginx, to the
    success box and the end; checks that exactly files are installed. Returns the front."""
    origin = Nginx(os.path.join(s.work, "origin"), c.www, s.port + 1)
    front = FrontServer(s.port, s.port + 1, steps)
    watch = Watch(s)
    c.start_app_v1(watch)
    c.start()
    watch.wait(titled(UPDATE), 30, "no update window")
    ok = watch.wait(box(OK_TITLE), 90, "no success box")
    report["start_to_box_ms"] = ok["t"] - c.t_start
    report["bars_seen"] = sorted({bar(e) for e in watch.events() if bar(e) is not None})
    check(s.probe("press-ok", OK_TITLE, "5000")[0] == 0, "press OK")
    check(c.exit_code(30) == 0, "exit code 0")
    check([a["version"] for a in s.app_starts()] == ["1.0.0.0", "2.0.0.0"], "restarted once")
    watch.stop()
    front.stop()
    origin.stop()
    expected = c.expected_tree(files)
    got = tree(c.run)
    check_tree(got, expected, "run directory holds exactly the package")
    return front, watch


@case
def busy_edge_then_signed_redirects(s, report):
    """503 with Retry-After: 2, then a 307 and a 308 to signed addresses: the updater waits the
    two seconds and up to one more (clients turned away together come back apart) with its
    windows as they are, follows both redirects with a GET, installs, and its log tells the wait
    and never the signature."""
    c = UpdateRun(s)
    files = c.package_files()
    c.publish(files)
    token = "sig=t0ps3cr3t&exp=1"
    steps = [
        ("answer", b"HTTP/1.1 503 Service Unavailable\r\nRetry-After: 2\r\n"
                   b"Content-Length: 0\r\n\r\n"),
        ("answer", ("HTTP/1.1 307 Temporary Redirect\r\nLocation: /edge/zrvideo.zip?%s\r\n"
                    "Content-Length: 0\r\n\r\n" % token).encode()),
        ("answer", ("HTTP/1.1 308 Permanent Redirect\r\nLocation: http://127.0.0.1:%d/soft/"
                    "zrvideo.zip?%s\r\nContent-Length: 0\r\n\r\n" % (s.port, token)).encode()),
    ]
    front, watch = update_through(s, c, report, steps, files)
    reqs = front.requests
    check([r["line"] for r in reqs] == [
        "GET /soft/zrvideo.zip HTTP/1.1", "GET /soft/zrvideo.zip HTTP/1.1",
        "GET /edge/zrvideo.zip?%s HTTP/1.1" % token,
        "GET /soft/zrvideo.zip?%s HTTP/1.1" % token], "the requests: %s" % reqs)
    waited = reqs[1]["t"] - reqs[0]["t"]
    report["busy_wait_ms"] = waited
    check(2000 <= waited < 4500, "waited as the server said: %d ms" % waited)
    # Meanwhile the windows stayed and the bar stayed at 0.
    during = [e for e in watch.events() if reqs[0]["t"] <= e["t"] < reqs[1]["t"]]
    check(all(bar(e) in (None, 0) for e in during), "the bar stays at 0 while waiting")
    check(not [e for e in during if e.get("class") == "#32770"], "no box while waiting")
    log = run_log(c.run)
    expect_log(log,
               r"^request: GET /soft/zrvideo\.zip HTTP/1\.1 to 127\.0\.0\.1:%d$" % s.port,
               r"^answer: HTTP/1\.1 503 Service Unavailable; Content-Length: 0; Retry-After: 2$",
               r"^attempt at 127\.0\.0\.1:%d: the server is busy: protocol error: HTTP 503, "
               r"Retry-After: 2; retry 1 of 999 in (2\d{3}|3000) ms \(Retry-After 2000 ms, "
               r"spread by \d+ ms\)$" % s.port,
               r"^answer: HTTP/1\.1 307 Temporary Redirect; Content-Length: 0; "
               r"Location: /edge/zrvideo\.zip\?…$",
               r"^request: GET /edge/zrvideo\.zip\?… HTTP/1\.1 to 127\.0\.0\.1:%d$" % s.port,
               r"^answer: HTTP/1\.1 308 Permanent Redirect; Content-Length: 0; "
               r"Location: http://127\.0\.0\.1:%d/soft/zrvideo\.zip\?…$" % s.port,
               r"^the connection completed the file$",
               r"^download ended with (\d+) of \1 bytes: the package is complete$")
    check(not [l for l in log if "t0ps3cr3t" in l], "the signed address's token in the log")
    drawn = [int(m[1]) for m in (re.search(r"retry 1 of 999 in (\d+) ms", l) for l in log) if m]
    check(drawn and drawn[0] <= waited < drawn[0] + 1500,
          "waited the wait it drew: %s ms, drawn %s" % (waited, drawn))
    report["busy_wait_drawn_ms"] = drawn[0]


@case
def package_replaced_during_the_download(s, report):
    """The maker renames a new package over the old one while the download is under way, and the
    connection is cut: the continuation asks for the old version (If-Range with nginx's ETag),
    nginx answers with the new package whole, the bar follows its size, and exactly the new
    package is installed."""
    c = UpdateRun(s)
    old_files = c.package_files()
    old = c.publish(old_files)
    new_files = c.package_files([("lib/added.bin", random.Random(11).randbytes(60_000))])
    staged = os.path.join(c.www, "soft", "next.zip")
    make_zip(staged, new_files)
    sign(staged, s.args.key, "2.0.0.0", s.args.pack)
    new = open(staged, "rb").read()
    check(len(new) != len(old), "the two packages differ in size")

    def replace():
        os.replace(staged, c.package)

    front, _ = update_through(s, c, report, [("relay", 80_000, replace)], new_files)
    reqs = front.requests
    check(len(reqs) == 2, "the first request and one continuation: %s" % reqs)
    check(reqs[0]["range"] is None and re.fullmatch(r"bytes=[1-9]\d*-", reqs[1]["range"] or ""),
          "a continuation from what was stored: %s" % reqs)
    check(re.fullmatch(r'"[0-9a-f]+-[0-9a-f]+"', reqs[1]["if_range"] or ""),
          "the continuation names the old version: %s" % reqs[1])
    report["continued_from"] = reqs[1]["range"]
    expect_log(run_log(c.run),
               r"^answer: HTTP/1\.1 200 OK; Content-Length: %d$" % len(old),
               r"^continuations ask for this version of the file: ETag %s$"
               % re.escape(reqs[1]["if_range"]),
               r"^attempt at .*: the connection broke: .*; retry 1 of 999 in [4-6]\d{3} ms$",
               r"^request: GET /soft/zrvideo\.zip HTTP/1\.1 to 127\.0\.0\.1:%d, Range: bytes=\d+-, "
               r"If-Range: %s$" % (s.port, re.escape(reqs[1]["if_range"])),
               r"^answer: HTTP/1\.1 200 OK; Content-Length: %d$" % len(new),
               r"^the file on the server changed: %d bytes instead of %d; the package's size is "
               r"%d bytes now; it is written again from its first byte$"
               % (len(new), len(old), len(new)),
               r"^package size %d bytes$" % len(new),
               r"^download ended with %d of %d bytes: the package is complete$"
               % (len(new), len(new)),
               r"^package %s\\zrvideo\.zip: %d bytes$" % (re.escape(win(c.run)), len(new)))
    # The size of the old package was told first; when, depends on the worker's pace.
    expect_log(run_log(c.run), r"^package size %d bytes$" % len(old))
    check(open(os.path.join(c.run, APP), "rb").read() == c.v2, "version 2 installed")
