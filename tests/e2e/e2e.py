#!/usr/bin/env python3
"""The whole update under Wine: the real zrupdater.exe in a fresh scratch run directory, a signed
package from nginx (or a scripted server for faults) on loopback, the windows read and answered
through zr_probe, the stand-in application logging each start.

This is the runner. The pieces the cases are made of are in harness/, the cases by theme in
cases/, the demo's narrative in demo.py, the benchmark in bench.py, the harness's self-test in
self_test.py.

Each case runs in namespaces of its own (network, mount, pid): its own loopback, so the port built
into the test exe is free and no traffic leaves the machine; its own Wine prefix (an overlay over
the shared template) with its own wineserver, which is where Wine's sockets are made; its own Xvfb.
When a case ends, everything it started ends with its pid namespace.

  e2e.py --build B --source S --probe P --standin-v1 A1 --standin-v2 A2 [--updater U]
         [--updater-https UH] [--arch win64|win32] [--case NAME ...]
         [--self-test | --demo | --bench MB]

UH is the same program built for https://zr-tls.test/soft/zrvideo.zip (port 443): the
windows-test-https preset's build. --arch is the kind of Wine prefix the cases run in: win64 (the
default) is a 64-bit prefix with the 32-bit updater in WoW64, as most users run it; win32 a
32-bit one.
"""

import argparse
import json
import os
import subprocess
import sys
import time
import traceback

import bench
import demo
import self_test
from cases import CASES
from harness import CaseFailed
from harness.session import TEMPLATES, Session, template_of

# What a child process may run: the cases (all of them by default), and what is asked for by name.
RUNS = dict(CASES, harness=self_test.harness, demo=demo.demo, bench=bench.bench)


def run_child(args):
    """Runs one case in this process, which the parent started inside the case's namespaces, and
    prints its result as the line the parent looks for."""
    report = {"case": args.child}
    s = Session(args, args.child)
    try:
        t = time.time()
        RUNS[args.child](s, report)
        report["ok"] = True
        report["seconds"] = round(time.time() - t, 1)
    except CaseFailed as e:
        report["ok"] = False
        report["failure"] = str(e)
        s.screenshot("at-failure")
    except Exception:
        report["ok"] = False
        report["failure"] = traceback.format_exc()
        s.screenshot("at-failure")
    finally:
        s.close()
    print("ZR-RESULT " + json.dumps(report, ensure_ascii=False), flush=True)
    return 0 if report["ok"] else 1


def run_parent(args, names):
    failed = 0
    results = []
    isolate = ["unshare", "-n", "-m", "-p", "-f", "--kill-child", "--mount-proc",
               "--propagation", "private"]
    if subprocess.run(isolate + ["true"], stderr=subprocess.DEVNULL).returncode != 0:
        # A container without the right to make namespaces: the cases then share this machine's
        # loopback, so the port must be free, and each prefix is a full copy.
        print("e2e: no namespaces here; running on the shared loopback", flush=True)
        isolate = []
    for name in names:
        cmd = isolate + [sys.executable, os.path.abspath(__file__), "--child", name] + args.forward
        t = time.time()
        try:
            p = subprocess.run(cmd, capture_output=True, timeout=args.case_timeout)
            out, err = p.stdout, p.stderr
        except subprocess.TimeoutExpired as e:
            out, err = e.stdout or b"", e.stderr or b""
        out, err = out.decode("utf-8", "replace"), err.decode("utf-8", "replace")
        lines = [l for l in out.splitlines() if l.startswith("ZR-RESULT ")]
        report = json.loads(lines[-1][10:]) if lines else {
            "case": name, "ok": False, "failure": "no result (timeout %ss?)\n%s\n%s" % (
                args.case_timeout, out[-2000:], err[-2000:])}
        report["wall_s"] = round(time.time() - t, 1)
        results.append(report)
        status = "PASS" if report["ok"] else "FAIL"
        failed += not report["ok"]
        extra = {k: v for k, v in report.items() if k not in ("case", "ok", "failure")}
        print("%s %-50s %s" % (status, name, json.dumps(extra, ensure_ascii=False)), flush=True)
        if not report["ok"]:
            print("     " + report["failure"].replace("\n", "\n     "), flush=True)
    return failed, results


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--probe", required=True)
    ap.add_argument("--standin-v1", required=True)
    ap.add_argument("--standin-v2", required=True)
    ap.add_argument("--updater")
    ap.add_argument("--updater-https")
    ap.add_argument("--key", help="minisign secret key without password (default: test key)")
    ap.add_argument("--pack", help="the maker's tool to embed signatures (default: built in)")
    ap.add_argument("--wine-dir", help="holds the templates (default: SOURCE/build/wine)")
    ap.add_argument("--arch", choices=sorted(TEMPLATES), default="win64",
                    help="the kind of Wine prefix (default: win64)")
    ap.add_argument("--case", action="append", default=[])
    ap.add_argument("--self-test", action="store_true")
    ap.add_argument("--demo", action="store_true")
    ap.add_argument("--bench", type=int, metavar="MB")
    ap.add_argument("--port", type=int, default=18080, help="built into the updater under test")
    ap.add_argument("--case-timeout", type=int, default=120)
    ap.add_argument("--json", help="write all results here")
    ap.add_argument("--child")
    args, _ = ap.parse_known_args()
    args.key = args.key or os.path.join(args.source, "tests", "fixtures", "test.key")
    args.wine_dir = args.wine_dir or os.path.join(args.source, "build", "wine")
    if args.updater_https and not os.path.isfile(args.updater_https):
        # Its cases fail on their own check, with this line to say why.
        print("no https variant at %s: build the windows-test-https preset first"
              % args.updater_https, flush=True)
        args.updater_https = None
    if args.child:
        return run_child(args)

    if not os.path.isfile(os.path.join(template_of(args.wine_dir, args.arch), ".zr-ready")):
        subprocess.run(["bash", "-c", 'ZR_WINE_DIR="$1"; source "$2"; wine_make_template', "-",
                        args.wine_dir, os.path.join(args.source, "scripts", "wine-session.sh")],
                       check=True)
    forward = []
    for k in ("build", "source", "probe", "standin_v1", "standin_v2", "updater", "updater_https",
              "key", "pack", "wine_dir", "arch", "bench", "port"):
        v = getattr(args, k)
        if v is not None:
            forward += ["--" + k.replace("_", "-"), str(v)]
    args.forward = forward
    if args.self_test:
        names = ["harness"]
    elif args.demo:
        names = ["demo"]
    elif args.bench:
        names = ["bench"]
        args.case_timeout = max(args.case_timeout, 900)
    else:
        if not args.updater:
            print("e2e: --updater is required")
            return 1
        names = args.case or list(CASES)
    failed, results = run_parent(args, names)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, ensure_ascii=False, indent=1)
    print("e2e (%s prefix): %d of %d cases passed" % (args.arch, len(results) - failed,
                                                      len(results)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
