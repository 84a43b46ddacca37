"""Two updates in a row: the first fetches the whole package and keeps it; the second reads the
kept package, asks for the new package's end, copies every unchanged entry from the kept package
and fetches only the changed one, proves the rebuilt file by its signature and installs it."""

import os
import random
import zipfile

from cases import case
from cases.installation import update_once
from harness import OK_TITLE, check
from harness.packages import sign
from harness.runlog import expect_log, run_log
from harness.servers import Nginx
from harness.update_run import UpdateRun, tree
from harness.watch import Watch

# A maker who packs an untouched release folder gives every unchanged file its time again.
RELEASE_TIME = (2024, 5, 1, 12, 0, 0)
CHANGED = "data/readme.txt"


def publish_release(c, files, version):
    """c.publish, with the entries' times those of the release folder's files."""
    with zipfile.ZipFile(c.package, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files:
            if data is None:
                info = zipfile.ZipInfo(name.rstrip("/") + "/", RELEASE_TIME)
                info.external_attr = 0x10
                z.writestr(info, b"")
            else:
                info = zipfile.ZipInfo(name, RELEASE_TIME)
                info.compress_type = zipfile.ZIP_DEFLATED
                z.writestr(info, data)
    sign(c.package, c.s.args.key, version, c.s.args.pack)
    return open(c.package, "rb").read()


def record_of(package, name):
    """[first, end) of an entry's local header, data and descriptor in package, from the offsets
    of the central directory."""
    with zipfile.ZipFile(package) as z:
        infos = sorted(z.infolist(), key=lambda i: i.header_offset)
        for k, info in enumerate(infos):
            if info.filename == name:
                end = infos[k + 1].header_offset if k + 1 < len(infos) else z.start_dir
                return info.header_offset, end
    raise AssertionError("no entry %s" % name)


@case
def the_second_update_fetches_only_what_changed(s, report):
    c = UpdateRun(s)
    files = c.package_files([("lib/codec.bin/extra.dat", random.Random(8).randbytes(120_000))])
    first = publish_release(c, files, "2.0.0.0")
    server = Nginx(s.work, c.www, s.port)
    watch = Watch(s)
    update_once(s, c, watch, OK_TITLE)
    kept = os.path.join(c.run, "zrvideo.prev.zip")
    check(open(kept, "rb").read() == first, "the first update kept its package")
    first_requests = server.requests()
    check([(r["status"], r["bytes"]) for r in first_requests] == [(200, len(first))],
          "the first update fetched the whole package: %s" % first_requests)
    expect_log(run_log(c.run), "delta: no kept package to build on")

    files = [(n, b"version 3\r\n" * 60 if n == CHANGED else d) for n, d in files]
    third = publish_release(c, files, "3.0.0.0")
    update_once(s, c, watch, OK_TITLE)
    requests = server.requests()[len(first_requests):]
    report["package_bytes"] = len(third)
    report["requests"] = [(r["status"], r["range"], r["bytes"]) for r in requests]
    fetched = sum(r["bytes"] for r in requests)
    report["fetched_bytes"] = fetched
    check([r["status"] for r in requests] == [206, 206], "the end and one range: %s" % requests)
    check(requests[0]["range"] == "bytes=-65536" and requests[0]["bytes"] == 65536,
          "the end first: %s" % requests[0])
    first_byte, end = record_of(c.package, CHANGED)
    asked = [int(v) for v in requests[1]["range"][len("bytes="):].split("-")]
    check(asked[0] <= first_byte and asked[1] + 1 >= end,
          "the range %s holds the changed entry's record [%d, %d)" % (asked, first_byte, end))
    # The changed entry, the headers around it that merging takes along, and the end: far less
    # than the package, whose unchanged 270 KB came from the kept one.
    check(fetched < 65536 + (end - first_byte) + 16384,
          "fetched %d bytes of a package of %d" % (fetched, len(third)))
    check(open(kept, "rb").read() == third, "the rebuilt package is kept for the next update")
    check(tree(c.run) == c.expected_tree(files), "exactly release 3 is installed")
    expect_log(run_log(c.run),
               "delta: the kept package is read; the new package's end comes first",
               r"request: GET /soft/zrvideo\.zip HTTP/1\.1 to .*, Range: bytes=-65536$",
               r"new package: %d bytes, \d+ entries, version 3\.0\.0\.0 \(key [0-9A-F]{16}\)"
               % len(third),
               r"delta: \d+ entries, \d+ bytes copied from the kept package; %d bytes fetched"
               % fetched,
               r", If-Range: \"",
               r"delta: the rebuilt package is the signed one: \d+ bytes copied, %d fetched in 2 "
               r"requests" % fetched,
               r"the connection completed the file",
               r"download ended with %d of %d bytes: the package is complete"
               % (len(third), len(third)),
               r"package check passed: key id [0-9A-F]+, package version 3\.0\.0\.0",
               r"kept the package as .*zrvideo\.prev\.zip")
    watch.stop()
    server.stop()
