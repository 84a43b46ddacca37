"""One update run: a run directory holding version 1 of the stand-in application and the updater,
a package published in the server's root, the updater started and its exit awaited."""

import hashlib
import os
import random
import shutil
import subprocess

from harness import APP, CaseFailed, check, now_ms, win
from harness.packages import flip_a_bit_of_the_first_entry, make_zip, sign
from harness.runlog import RUN_LOG
from harness.session import PROGRAM_FILES
from harness.watch import titled


def digest(data):
    return hashlib.sha256(data).hexdigest()


def tree(root):
    """{relative path: sha256} of every file below root, but the run log, which has checks of
    its own (harness.runlog)."""
    out = {}
    for d, _, files in os.walk(root):
        for f in files:
            p = os.path.join(d, f)
            rel = os.path.relpath(p, root)
            if rel != RUN_LOG:
                out[rel] = digest(open(p, "rb").read())
    return out


def check_tree(got, want, what):
    """check() that two tree()s are equal, naming the files that differ (five of each kind)."""
    check(got == want, "%s: extra %s, missing %s, differs %s" % (
        what, sorted(set(got) - set(want))[:5], sorted(set(want) - set(got))[:5],
        sorted(k for k in got if k in want and got[k] != want[k])[:5]))


class UpdateRun:
    """run: the run directory (WORK/run_name, or with program_files the folder of that name in the
    program files of the prefix's drive C:, where 32-bit programs are installed); www: the
    server's root, the package at www/soft/zrvideo.zip; v1, v2: the stand-in application's two
    versions."""

    def __init__(self, s, run_name="app", updater=None, program_files=False):
        self.s = s
        if program_files:
            self.run = os.path.join(s.prefix, "drive_c", PROGRAM_FILES[s.args.arch], run_name)
        else:
            self.run = os.path.join(s.work, run_name)
        os.makedirs(self.run)
        self.www = os.path.join(s.work, "www")
        os.makedirs(os.path.join(self.www, "soft"))
        self.package = os.path.join(self.www, "soft", "zrvideo.zip")
        self.v1 = open(s.args.standin_v1, "rb").read()
        self.v2 = open(s.args.standin_v2, "rb").read()
        self.updater_exe = updater or s.args.updater
        shutil.copy(self.updater_exe, os.path.join(self.run, "zrupdater.exe"))
        self.put(APP, self.v1)
        self.updater = None
        self.t_start = None

    def win(self, path):
        """The path as the updater sees it: on drive C: inside the prefix, else on Z:."""
        rel = os.path.relpath(path, os.path.join(self.s.prefix, "drive_c"))
        if rel == ".." or rel.startswith(".." + os.sep):
            return win(path)
        return "C:\\" + rel.replace(os.sep, "\\")

    def put(self, rel, data):
        p = os.path.join(self.run, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        open(p, "wb").write(data)

    def package_files(self, extra=()):
        """Version 2 of the application and a few files, one with a Chinese name, in folders."""
        files = [(APP, self.v2), ("data", None), ("data/readme.txt", b"version 2\r\n" * 50),
                 ("说明 文档.txt", "第二版".encode("utf-8") * 100),
                 ("lib/codec.bin", None),
                 ("lib/codec.bin/core.dat", random.Random(7).randbytes(150_000))]
        return files + list(extra)

    def publish(self, files, signed=True, version="2.0.0.0", tamper=False):
        """The package of these files on the server; with tamper, changed after it was signed."""
        make_zip(self.package, files)
        if signed:
            sign(self.package, self.s.args.key, version, self.s.args.pack)
        if tamper:
            flip_a_bit_of_the_first_entry(self.package)
        return open(self.package, "rb").read()

    def expected_tree(self, files):
        """tree() of the run directory holding exactly these files of a package, and the package
        itself kept as zrvideo.prev.zip."""
        expected = {n.replace("/", os.sep): digest(d) for n, d in files if d is not None}
        expected.setdefault("zrupdater.exe", digest(open(self.updater_exe, "rb").read()))
        expected["zrvideo.prev.zip"] = digest(open(self.package, "rb").read())
        return expected

    def start_app_v1(self, watch):
        self.s.wine([os.path.join(self.run, APP)], cwd=self.run)
        return watch.wait(titled("Zelvar视频助手 1.0.0.0"), 20, "application v1 did not start")

    def start(self):
        # Started from elsewhere: the updater finds its run directory by itself.
        self.t_start = now_ms()
        self.updater = self.s.wine([os.path.join(self.run, "zrupdater.exe")], cwd=self.s.work)
        return self.updater

    def exit_code(self, timeout):
        try:
            return self.updater.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise CaseFailed("the updater did not end within %ss" % timeout)
