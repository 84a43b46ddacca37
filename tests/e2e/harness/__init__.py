"""The pieces that the end-to-end cases, the demo and the benchmark are made of:

  session.py     the Wine session of one case: its prefix, display, wineserver, the probe
  servers.py     nginx and the scripted server on the case's own loopback
  nginx.py       an nginx process and its configuration's frame (tests/tls shares it)
  packages.py    signed packages: ZIP files, minisign, the signature in the archive comment
  watch.py       the probe's record of every window state change, and what to look for in it
  update_run.py  one update run: a run directory holding version 1, its package, the updater
  runlog.py      the updater's run log in the run directory

This file holds what all of them share: what the updater shows, and how a case fails.
"""

import os
import time

NOTICE = "《Zelvar视频助手》升级程序"
UPDATE = "《Zelvar视频助手》正在更新中...."
APP = "Zelvar视频助手.exe"
OK_TITLE, OK_TEXT = "恭喜", "更新成功！确定后返回程序！"
FAIL_TITLE, FAIL_TEXT = "错误", "更新失败！确定后返回程序！"


class CaseFailed(Exception):
    pass


def check(cond, what):
    if not cond:
        raise CaseFailed(what)


def now_ms():
    return int(time.time() * 1000)


def win(path):
    """The Wine path of a host path (Z: is the host's root)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")
