#!/usr/bin/env python3
"""Makes the seeds of delta_fuzz: a kept package and the end of a new one, signed by minisign
with the tests' key. Run from the source tree: python3 tests/fuzz/install/make_delta_seeds.py"""
import io
import os
import struct
import subprocess
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
KEY = os.path.join(HERE, "..", "..", "fixtures", "test.key")
OUT = os.path.join(HERE, "seeds", "delta")


class Unseekable:
    """A stream that zipfile can't seek in, so that every entry gets a data descriptor."""

    def __init__(self, f):
        self.f = f

    def write(self, b):
        return self.f.write(b)

    def flush(self):
        self.f.flush()


def package(files, streamed=False, zip64=False):
    raw = io.BytesIO()
    with zipfile.ZipFile(Unseekable(raw) if streamed else raw, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files:
            info = zipfile.ZipInfo(name, date_time=(2025, 1, 1, 12, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            with z.open(info, "w", force_zip64=zip64) as o:
                o.write(data)
    return raw.getvalue()


def signed(archive, version="2.0.0.0"):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "p.zip")
        with open(path, "wb") as f:
            f.write(archive)
        subprocess.run(["minisign", "-S", "-q", "-s", KEY, "-m", path, "-t",
                        "version=" + version], check=True, stdin=subprocess.DEVNULL)
        with open(path + ".minisig", "rb") as f:
            sig = f.read()
    # The comment length is the last field of a comment-less archive.
    return archive[:-2] + struct.pack("<H", len(sig)) + sig


def central_offset(archive):
    end = archive.rfind(b"PK\x05\x06")
    return struct.unpack("<I", archive[end + 16:end + 20])[0]


def seed(name, kept, new, end_from):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(struct.pack("<I", len(kept)) + kept + struct.pack("<I", len(new)) + new[end_from:])


def main():
    os.makedirs(OUT, exist_ok=True)
    one = [("app.exe", os.urandom(3000)), ("lib/a.dll", b"a" * 400), ("readme.txt", b"hello " * 50)]
    two = [one[0], ("lib/a.dll", b"b" * 400), one[2], ("new.txt", b"new")]
    kept = package(one)
    new = signed(package(two))
    seed("changed-from-directory", kept, new, central_offset(new))
    seed("changed-whole", kept, new, 0)
    seed("changed-directory-cut", kept, new, central_offset(new) + 10)
    seed("reordered", kept, signed(package(list(reversed(one)))), 0)
    same = signed(package(one))
    seed("same-from-directory", kept, same, central_offset(same))
    streamed = signed(package(two, streamed=True))
    seed("streamed", package(one, streamed=True), streamed, central_offset(streamed))
    wide = signed(package(two, zip64=True))
    seed("zip64", package(one, zip64=True), wide, central_offset(wide))
    seed("unsigned", kept, package(two), 0)


if __name__ == "__main__":
    main()
