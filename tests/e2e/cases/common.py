"""Checks that cases of more than one theme make."""

import json
import time

from harness import NOTICE, UPDATE, check
from harness.watch import bar, box


def expect_windows_open(watch):
    titles = [e["title"] for e in watch.current()]
    check(NOTICE in titles, "notice window open: %s" % titles)
    check(UPDATE in titles, "update window open: %s" % titles)
    check(not any(e.get("class") == "#32770" for e in watch.current()), "no message box")


def close_both_windows(s, how="escape"):
    """The update window, then the notice window, closed by the probe's `how`."""
    for title in (UPDATE, NOTICE):
        rc, _ = s.probe(how, title, "5000")
        check(rc == 0, "%s did not close on %s" % (title, how))


def close_both(c, how="escape"):
    """Closes both windows and waits for the updater's end: (exit code, seconds it took)."""
    t0 = time.time()
    close_both_windows(c.s, how)
    rc = c.exit_code(15)
    return rc, time.time() - t0


def windows_live_under_box(s, watch, title, shown, screenshot, report):
    """Under the outcome's box (title, its event shown) once the bar is full: the box belongs to
    the worker thread, so the UI thread's windows stay enabled and their tick goes on writing 100
    to the bar, which the probe sets to 0 again and again meanwhile."""
    full = watch.wait(lambda e: bar(e) == 100, 5, "the bar did not reach 100")
    s.screenshot(screenshot)
    rc, out = s.probe("nudge-bar", UPDATE, "3", "3000")
    nudges = [json.loads(l) for l in out.splitlines() if l.startswith("{")]
    check(rc == 0 and len(nudges) == 3 and all(n["old"] == 100 for n in nudges),
          "the tick did not write 100 back while the box was up: %s" % out)
    report["tick_back_ms"] = [n["back_ms"] for n in nudges]
    check([e for e in watch.current() if box(title)(e)], "the box stayed up meanwhile")
    ours = [e for e in watch.current() if e["title"] in (NOTICE, UPDATE)]
    check(len(ours) == 2, "both windows open under the box: %s" % [e["title"] for e in ours])
    under_box = watch.find(lambda e: e.get("title") in (NOTICE, UPDATE) and e["t"] >= shown["t"])
    check(all(e["enabled"] for e in ours + under_box), "windows disabled under the box: %s"
          % [(e["title"], e["t"]) for e in ours + under_box if not e["enabled"]])
    at_full = [bar(e) for e in under_box if e["t"] >= full["t"] and bar(e) is not None]
    check(set(at_full) <= {0, 100}, "the bar left 100 under the box: %s" % at_full)
