"""The harness's own pieces without the updater (e2e.py --self-test): the case's loopback, both
servers, the Wine session, the stand-in application, the probe."""

import os
import shutil
import subprocess

from harness import APP, check, win
from harness.servers import Nginx, ScriptedServer
from harness.watch import Watch, titled


def harness(s, report):
    os.makedirs(os.path.join(s.work, "www", "soft"))
    open(os.path.join(s.work, "www", "soft", "zrvideo.zip"), "wb").write(b"x" * 1000)
    server = Nginx(s.work, os.path.join(s.work, "www"), s.port)
    got = subprocess.run(["curl", "-s", "http://127.0.0.1:%d/soft/zrvideo.zip" % s.port],
                         capture_output=True).stdout
    check(got == b"x" * 1000, "nginx serves on the case's loopback")
    check(server.requests()[0]["status"] == 200, "access log read")
    server.stop()
    scripted = ScriptedServer(b"y" * 5000, s.port, send=1000)
    r = subprocess.run(["curl", "-s", "http://127.0.0.1:%d/x" % s.port], capture_output=True)
    check(r.stdout == b"y" * 1000 and r.returncode != 0, "the scripted server drops after 1000")
    scripted.stop()
    watch = Watch(s)
    run = os.path.join(s.work, "运行 目录")
    os.makedirs(run)
    shutil.copy(s.args.standin_v1, os.path.join(run, APP))
    s.wine([os.path.join(run, APP)], cwd=run)
    shown = watch.wait(titled("Zelvar视频助手 1.0.0.0"), 20, "stand-in window with its version")
    check(shown["pid"] > 0 and shown["rect"][2] > 0, "window described")
    starts = s.app_starts()
    check(len(starts) == 1 and starts[0]["exe"] == win(os.path.join(run, APP)), "start logged")
    rc, out = s.probe("rect", "Zelvar视频助手", "5000")  # what tests/win/screenshots.sh crops by
    check(rc == 0 and out.split() == [str(v) for v in shown["rect"]], "rect: %s" % out)
    check(s.probe("close", "Zelvar视频助手", "5000")[0] == 0, "probe closes a window")
    watch.wait(lambda e: e["event"] == "gone", 5, "window gone seen")
    s.screenshot("desktop")
    watch.stop()
