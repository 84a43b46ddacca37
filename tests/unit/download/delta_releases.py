#!/usr/bin/env python3
"""Releases of one package, as a maker makes them, for the delta's tests and its bench.

    delta_releases.py OUT [--files N] [--size BYTES] [--maker python|zip] [--zrpack PATH]
                          [--only NAME,...] [--percent P]... [--clustered P]...
                          [--then COMMAND...]

A release folder of N files (incompressible, BYTES on average, in 20 folders, with fixed times)
is packed as kept.zip; copies of the folder made as a maker copies them (times kept) and changed
are packed as its successors:

    one.zip            one file changed
    every.zip          every file changed
    reordered.zip      the same files packed in the reverse order
    added_removed.zip  one file added, one removed
    pctP.zip           files picked at random changed until they hold P % of the data
    pctPc.zip          the same, the files one after the other in the package (a component)

Each is packed by Info-ZIP (`zip -X`, by a list of names) or Python's zipfile, signed with
minisign and the tests' key (version=2.x in its trusted comment) and the signature embedded by
`zrpack embed` when given, else by the harness's own embedding. --only makes only those named.
--then runs COMMAND afterwards with OUT in ZR_DELTA_DIR, and ends with its exit code.
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "e2e"))
from harness.packages import sign  # noqa: E402

KEY = os.path.join(HERE, "..", "..", "fixtures", "test.key")
FOLDERS = 20
TIME = 1_700_000_000  # the release's files' time; a changed file gets a later one


def write(path, data, when):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.utime(path, (when, when))


def release_one(folder, files, size, seed):
    rng = random.Random(seed)
    names = []
    for i in range(files):
        name = "data%02d/file%04d.bin" % (i % FOLDERS, i)
        write(os.path.join(folder, name), rng.randbytes(rng.randint(size // 2, size * 3 // 2)),
              TIME)
        names.append(name)
    for d in sorted({os.path.dirname(n) for n in names}):
        os.utime(os.path.join(folder, d), (TIME, TIME))
    return names


def change(folder, name, seed):
    path = os.path.join(folder, name)
    size = os.path.getsize(path)
    write(path, random.Random(seed).randbytes(size), TIME + 3600)


def pack(maker, folder, names, archive):
    """names: the files in the order they go in; their folders go in before them."""
    order, seen = [], set()
    for n in names:
        d = os.path.dirname(n)
        if d not in seen:
            seen.add(d)
            order.append(d + "/")
        order.append(n)
    if maker == "zip":
        # Without -r a folder's name adds its entry alone.
        subprocess.run(["zip", "-qX", archive, "-@"], cwd=folder, check=True,
                       input="\n".join(order).encode(), stdout=subprocess.DEVNULL)
        return
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        for n in order:
            if n.endswith("/"):
                z.mkdir(n.rstrip("/"))
            else:
                z.write(os.path.join(folder, n), n)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--files", type=int, default=2000)
    ap.add_argument("--size", type=int, default=2500)
    ap.add_argument("--maker", choices=("python", "zip"), default="python")
    ap.add_argument("--zrpack")
    ap.add_argument("--only", default="")
    ap.add_argument("--percent", type=float, action="append", default=[])
    ap.add_argument("--clustered", type=float, action="append", default=[])
    ap.add_argument("--then", nargs=argparse.REMAINDER, default=[])
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    wanted = set(filter(None, args.only.split(",")))

    def want(name):
        return not wanted or name in wanted

    work = tempfile.mkdtemp(prefix="zr-releases-")
    try:
        base = os.path.join(work, "kept")
        names = release_one(base, args.files, args.size, 1)
        version = [0]

        def publish(name, folder, order):
            archive = os.path.join(args.out, name + ".zip")
            if os.path.exists(archive):
                os.remove(archive)
            pack(args.maker, folder, order, archive)
            sign(archive, KEY, "2.%d.0.0" % version[0], args.zrpack)
            version[0] += 1

        def successor(name, edit, order=None):
            if not want(name):
                return
            folder = os.path.join(work, name)
            shutil.copytree(base, folder, copy_function=shutil.copy2)
            kept_names = list(names)
            edit(folder, kept_names)
            publish(name, folder, order(kept_names) if order else kept_names)

        publish("kept", base, names)

        def one(folder, _):
            change(folder, names[len(names) // 2], 2)

        def every(folder, _):
            for i, n in enumerate(names):
                change(folder, n, 100 + i)

        def added_removed(folder, in_it):
            os.remove(os.path.join(folder, in_it.pop(len(in_it) // 3)))
            added = "data00/added.bin"
            write(os.path.join(folder, added), random.Random(3).randbytes(args.size), TIME + 60)
            in_it.append(added)

        successor("one", one)
        successor("every", every)
        successor("reordered", lambda f, n: None, order=lambda n: list(reversed(n)))
        successor("added_removed", added_removed)
        total = sum(os.path.getsize(os.path.join(base, n)) for n in names)

        def some(name, p, picked):
            def edit(folder, _):
                done = 0
                for k, n in enumerate(picked):
                    if done >= total * p / 100:
                        break
                    change(folder, n, 10_000 + k)
                    done += os.path.getsize(os.path.join(folder, n))
            successor(name, edit)

        for p in args.percent:
            some("pct%g" % p, p, random.Random(int(p * 1000)).sample(names, len(names)))
        for p in args.clustered:
            start = random.Random(int(p * 1000) + 1).randrange(len(names))
            some("pct%gc" % p, p, names[start:] + names[:start])
    finally:
        shutil.rmtree(work)
    if args.then:
        sys.exit(subprocess.run(args.then, env=dict(os.environ, ZR_DELTA_DIR=args.out)).returncode)


if __name__ == "__main__":
    main()
