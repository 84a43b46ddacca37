"""Windows closed by the user before the package has arrived."""

import os
import random
import shutil
import time

from cases import case
from harness import APP, NOTICE, OK_TITLE, UPDATE, check
from harness.servers import Nginx, ScriptedServer
from harness.update_run import UpdateRun
from harness.watch import Watch, bar, box, titled


@case
def notice_closed_before_first_tick(s, report):
    server = None
    for attempt in range(3):
        c = UpdateRun(s, run_name="app%d" % attempt)
        c.publish(c.package_files())
        server = Nginx(s.work, c.www, s.port)
        watch = Watch(s)
        # Waiting inside Wine already, the probe closes the window within a poll of seeing it.
        closer = s.wine([s.args.probe, "close", NOTICE, "30000"])
        c.start()
        check(c.exit_code(30) == 0, "exit code 0")
        closer.wait(timeout=10)
        time.sleep(0.3)
        watch.stop()
        server.stop()
        shown = watch.find(lambda e: e.get("title") == NOTICE and e["event"] == "shown")
        gone = watch.find(lambda e: e.get("title") == NOTICE and e["event"] == "gone")
        check(shown and gone, "the notice window came and went")
        report["notice_open_ms"] = gone[0]["t"] - shown[0]["t"]
        if report["notice_open_ms"] < 80:
            break  # closed before the first tick could come: the case holds
        # A loaded machine let the tick come first; that run proves nothing either way.
        shutil.rmtree(c.www)
    report["attempts"] = attempt + 1
    check(not watch.find(titled(UPDATE)), "no update window")
    check(server.requests() == [], "no request reached the server")


@case
def update_window_closed_mid_download(s, report):
    c = UpdateRun(s)
    body = c.publish(c.package_files([("big.bin", random.Random(5).randbytes(600_000))]))
    server = ScriptedServer(body, s.port, rate=250_000)  # about 3 s
    watch = Watch(s)
    c.start()
    watch.wait(lambda e: (bar(e) or 0) > 0, 30, "the bar never moved")
    check(s.probe("escape", UPDATE, "5000")[0] == 0, "Escape closes the update window")
    check(not watch.find(box(OK_TITLE)), "closed before the end of the download")
    ok = watch.wait(box(OK_TITLE), 60, "no success box")
    check(not [e for e in watch.current() if e["title"] == UPDATE], "update window stays closed")
    check(s.probe("press-ok", OK_TITLE, "5000")[0] == 0, "press OK")
    check(c.exit_code(30) == 0, "exit code 0")
    check(open(os.path.join(c.run, APP), "rb").read() == c.v2, "version 2 installed")
    report["box_after_start_ms"] = ok["t"] - c.t_start
    server.stop()
    watch.stop()
