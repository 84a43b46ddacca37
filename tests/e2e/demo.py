"""The narrative of `make demo` (e2e.py --demo, run by scripts/demo.sh): everything a watcher
would see, with its time, in the report that the script prints."""

import json
import random
import time

from harness import NOTICE, OK_TITLE, UPDATE
from harness.runlog import run_log
from harness.servers import Nginx
from harness.update_run import UpdateRun, tree
from harness.watch import Watch, bar, box, titled


def window_lines(events, t0):
    """One line a change that shows, in ms after t0: what appeared, changed or went."""
    lines = []
    last = {}
    for e in events:
        if not e.get("title"):  # Taskkill's hidden console and the like
            continue
        key = e["hwnd"]
        desc = "%s %s" % (e["event"], json.dumps(e["title"], ensure_ascii=False))
        if e["foreground"] and e["event"] != "gone":
            desc += " (in front)"
        if e.get("class") == "#32770":
            desc += " box: %s buttons %s" % (e["texts"], e["buttons"])
        b = bar(e)
        if b is not None:
            desc += " bar %d" % b
        if e["event"] != "changed" or last.get(key) != desc:
            lines.append("%+7d ms  %s" % (e["t"] - t0, desc))
        last[key] = desc
    return lines


def demo(s, report):
    c = UpdateRun(s)
    c.put("video.exe", c.v1)
    c.put("zrvideo.exe", c.v1)
    c.put("data/readme.txt", b"version 1\r\n")
    before = tree(c.run)
    files = c.package_files([("media", None),
                             ("media/intro.bin", random.Random(9).randbytes(1_500_000))])
    c.publish(files)
    server = Nginx(s.work, c.www, s.port, rate=400_000)  # slow enough to watch the bar move
    watch = Watch(s)
    c.start_app_v1(watch)
    c.start()
    shots = {}
    notice = watch.wait(titled(NOTICE), 30, "no notice window")
    watch.wait(titled(UPDATE), 30, "no update window")
    watch.wait(lambda e: 0 < (bar(e) or 0) < 100, 30, "no progress seen")
    x, y, w, h = notice["rect"]
    around = (x - 8, y - 8, w + 16, h + 16)
    shots["downloading"] = s.screenshot("downloading", around)
    watch.wait(box(OK_TITLE), 60, "no success box")
    watch.wait(lambda e: bar(e) == 100, 5, "the bar did not reach 100")
    shots["success"] = s.screenshot("success-box", around)
    s.probe("press-ok", OK_TITLE, "5000")
    rc = c.exit_code(30)
    app = watch.wait(titled("Zelvar视频助手 2.0.0.0"), 10, "version 2 not seen")
    time.sleep(0.3)
    x, y, w, h = app["rect"]
    shots["restarted"] = s.screenshot("restarted", (max(0, x - 4), max(0, y - 4), w + 8, h + 8))
    report["exit_code"] = rc
    report["screenshots"] = shots
    t0 = c.t_start
    report["windows"] = window_lines(watch.events(), t0)
    report["bars_seen"] = sorted({bar(e) for e in watch.events() if bar(e) is not None})
    after = tree(c.run)
    report["replaced"] = sorted(k for k in after if k in before and after[k] != before[k])
    report["added"] = sorted(k for k in after if k not in before)
    report["removed"] = sorted(k for k in before if k not in after)
    report["app_starts"] = ["%+7d ms  version %s from %s" % (a["t"] - t0, a["version"], a["exe"])
                            for a in s.app_starts()]
    report["requests"] = [r["line"] + " -> %d, %d bytes" % (r["status"], r["bytes"])
                          for r in server.requests()]
    report["run_log"] = run_log(c.run, with_times=True)
    watch.stop()
    server.stop()
