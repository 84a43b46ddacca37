"""The probe's record of every window state change (zr_probe watch), read as it grows, and the
predicates that the cases look for in it."""

import json
import os
import subprocess
import time

from harness import UPDATE, CaseFailed, win


class Watch:
    """Each event is a dict: "t" (Unix ms), "event" (shown, changed, gone), and the window's
    "hwnd", "pid", "title", "class", "rect", "z", "foreground", "enabled", "texts", "buttons",
    "bars", "icon" (see probe.cpp)."""

    def __init__(self, session):
        self.session = session
        self.path = os.path.join(session.work, "windows.jsonl")
        self.stop_file = os.path.join(session.work, "watch.stop")
        if os.path.exists(self.stop_file):  # left by an earlier watch of the same session
            os.remove(self.stop_file)
        session.records.append(self.path)
        self.proc = session.wine([session.args.probe, "watch", win(self.path),
                                  win(self.stop_file), "600000"])
        self.wait(lambda e: e["event"] == "watching", 20, "the probe did not start")

    def events(self):
        if not os.path.exists(self.path):
            return []
        out = []
        for line in open(self.path, encoding="utf-8", errors="replace"):
            if line.endswith("\n"):
                out.append(json.loads(line))
        return out

    def find(self, pred):
        return [e for e in self.events() if pred(e)]

    def wait(self, pred, timeout, what):
        end = time.time() + timeout
        while time.time() < end:
            hits = self.find(pred)
            if hits:
                return hits[0]
            time.sleep(0.02)
        raise CaseFailed(what)

    def current(self):
        """Windows open now: the last state of each window not gone."""
        state = {}
        for e in self.events():
            if e["event"] in ("shown", "changed"):
                state[e["hwnd"]] = e
            elif e["event"] == "gone":
                state.pop(e["hwnd"], None)
        return list(state.values())

    def stop(self):
        open(self.stop_file, "w").close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def titled(title):
    return lambda e: e.get("title") == title and e["event"] in ("shown", "changed")


def box(title):
    return lambda e: (e.get("class") == "#32770" and e.get("title") == title
                      and e["event"] in ("shown", "changed") and e.get("buttons"))


def bar(e):
    """The update window's progress in this event, or None."""
    if e.get("title") == UPDATE and e.get("bars"):
        return int(e["bars"][0].split("/")[0])
    return None
