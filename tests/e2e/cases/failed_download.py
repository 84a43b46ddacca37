"""Downloads that do not complete: the windows stay open, nothing is installed, and closing both
windows ends the updater at once with 0."""

import os
import random
import re
import subprocess
import time

from cases import case
from cases.common import close_both, expect_windows_open
from harness import UPDATE, check
from harness.runlog import expect_log, run_log
from harness.servers import Nginx, ScriptedServer
from harness.update_run import UpdateRun, tree
from harness.watch import Watch, bar, titled


def untouched_after_failed_download(s, c, watch, report, expect_file_len=None, how="escape"):
    before = tree(c.run)
    expect_windows_open(watch)
    if expect_file_len is None:
        check(not os.path.exists(os.path.join(c.run, "zrvideo.zip")), "no package written")
    else:
        p = os.path.join(c.run, "zrvideo.zip")
        check(os.path.getsize(p) == expect_file_len, "package at its announced length")
    apps = [e for e in watch.current() if e["title"] == "Zelvar视频助手 1.0.0.0"]
    check(len(apps) == 1, "the running application left alone")
    check(len(s.app_starts()) == 1, "no restart")
    s.screenshot("windows-open")
    rc, took = close_both(c, how)
    report["close_to_exit_s"] = round(took, 2)
    check(rc == 0, "exit code 0 after closing both windows, got %s" % rc)
    check(took < 6, "ended at once, not after the retries (%.1fs)" % took)
    check(tree(c.run) == before, "run directory unchanged")


@case
def not_found(s, report):
    c = UpdateRun(s)
    server = Nginx(s.work, c.www, s.port)  # nothing published: 404
    watch = Watch(s)
    c.start_app_v1(watch)
    c.start()
    watch.wait(titled(UPDATE), 30, "no update window")
    end = time.time() + 20
    while not server.requests() and time.time() < end:
        time.sleep(0.05)
    reqs = server.requests()
    check(len(reqs) == 1 and reqs[0]["status"] == 404, "one request, 404: %s" % reqs)
    check(reqs[0]["line"] == "GET /soft/zrvideo.zip HTTP/1.1", "request line %s" % reqs[0])
    time.sleep(2.2)  # two ticks: nothing may follow
    check(all(bar(e) in (None, 0) for e in watch.events()), "bar stays at 0")
    untouched_after_failed_download(s, c, watch, report)
    check(len(server.requests()) == 1, "no retry of a 404")
    watch.stop()
    expect_log(run_log(c.run),
               r"^download of http://127\.0\.0\.1:%d/soft/zrvideo\.zip .* started$" % s.port,
               r"^request: GET /soft/zrvideo\.zip HTTP/1\.1 to 127\.0\.0\.1:%d$" % s.port,
               r"^answer: HTTP/1\.1 404 Not Found",
               r"^the connection failed: the server's answer is refused: "
               r"protocol error: HTTP 404$",
               r"^download ended with 0 of 0 bytes: nothing is installed$",
               r"^exit code 0$")


@case
def transfer_dropped_for_good(s, report):
    c = UpdateRun(s)
    body = random.Random(3).randbytes(400_000)
    server = ScriptedServer(body, s.port, send=100_000)
    watch = Watch(s)
    c.start_app_v1(watch)
    c.start()
    watch.wait(lambda e: (bar(e) or 0) > 0, 30, "the bar never moved")
    time.sleep(1.2)
    seen = {bar(e) for e in watch.events() if bar(e) is not None}
    check(max(seen) == 25, "bar at 25 (100000 of 400000 bytes): %s" % sorted(seen))
    untouched_after_failed_download(s, c, watch, report, expect_file_len=len(body))
    report["requests"] = len(server.requests)
    server.stop()
    watch.stop()


@case
def transfer_ends_short(s, report):
    """The continuation after a drop is refused: the task ends with fewer bytes than announced."""
    c = UpdateRun(s)
    body = random.Random(4).randbytes(400_000)
    server = ScriptedServer(body, s.port, send=100_000, later="404")
    watch = Watch(s)
    c.start_app_v1(watch)
    c.start()
    watch.wait(lambda e: (bar(e) or 0) > 0, 30, "the bar never moved")
    end = time.time() + 15  # the continuation comes after the 5 s wait before a retry
    while len(server.requests) < 2 and time.time() < end:
        time.sleep(0.05)
    check(len(server.requests) == 2, "one continuation: %s" % server.requests)
    check(server.requests[1]["range"] == "bytes=100000-", "continuation from the bytes stored: %s"
          % server.requests[1])
    # The task ends on the answer to the continuation: its count is gone, and the next tick
    # shows 0 again. That tick may come before this case looks, so the time is the request's.
    t = server.requests[1]["t"]
    watch.wait(lambda e: e["t"] > t and bar(e) == 0, 5, "the bar did not fall back to 0")
    untouched_after_failed_download(s, c, watch, report, expect_file_len=len(body))
    server.stop()
    watch.stop()


def on_small_file_system(c, room):
    """Puts the run directory on a tmpfs of its own (the case has its own mount namespace) with
    about `room` bytes free once the files that are there now are back in it."""
    held = {}
    for d, _, files in os.walk(c.run):
        for f in files:
            p = os.path.join(d, f)
            held[os.path.relpath(p, c.run)] = open(p, "rb").read()
    pages = sum((len(data) + 4095) // 4096 for data in held.values())
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % (pages * 4096 + room),
                        "zr-small-run", c.run], capture_output=True)
    check(r.returncode == 0, "could not mount a small run directory: %s" % r.stderr)
    for rel, data in held.items():
        c.put(rel, data)


@case
def run_directory_fills_during_download(s, report):
    """The disk fills while the package arrives: the writes that it refuses fail the connection,
    which is retried from what was stored; the updater stays up, installs nothing, and ends with
    0 when both windows are closed."""
    c = UpdateRun(s)
    on_small_file_system(c, 256 * 1024)
    package = c.publish(c.package_files([("lib/big.bin", random.Random(9).randbytes(1_000_000))]))
    server = Nginx(s.work, c.www, s.port)
    watch = Watch(s)
    c.start_app_v1(watch)
    c.start()
    watch.wait(lambda e: (bar(e) or 0) > 0, 30, "the bar never moved")
    end = time.time() + 20  # the continuation comes after the 5 s wait before a retry
    while len(server.requests()) < 2 and time.time() < end:
        time.sleep(0.05)
    reqs = server.requests()
    check(len(reqs) >= 2, "the failed write was retried: %s" % reqs)
    check(reqs[0]["range"] == "-" and re.fullmatch(r"bytes=[1-9]\d*-", reqs[1]["range"]),
          "a plain request, then a continuation from what was stored: %s" % reqs)
    stored = int(reqs[1]["range"][6:-1])
    report["stored_before_full"] = stored
    check(stored < len(package), "the disk was full before the end")
    check(c.updater.poll() is None, "the updater is still running")
    seen = {bar(e) for e in watch.events() if bar(e) is not None}
    check(max(seen) < 100, "the bar never showed a whole package: %s" % sorted(seen))
    untouched_after_failed_download(s, c, watch, report, expect_file_len=len(package))
    server.stop()
    watch.stop()


@case
def server_unreachable(s, report):
    c = UpdateRun(s)
    watch = Watch(s)  # no server at all: every connection is refused
    c.start_app_v1(watch)
    c.start()
    watch.wait(titled(UPDATE), 30, "no update window")
    time.sleep(2.5)
    check(all(bar(e) in (None, 0) for e in watch.events()), "bar stays at 0")
    untouched_after_failed_download(s, c, watch, report, how="close")
    watch.stop()
