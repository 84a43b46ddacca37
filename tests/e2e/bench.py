"""The whole update of a large package (e2e.py --bench MB, run by bench/e2e/bench.sh): the updater
under Wine against curl + unzip natively, same server, same run. Never part of the tests."""

import os
import random
import subprocess
import threading
import time

from harness import APP, NOTICE, OK_TITLE, UPDATE, now_ms
from harness.servers import Nginx
from harness.update_run import UpdateRun
from harness.watch import Watch, box, titled


def bench(s, report):
    c = UpdateRun(s)
    mb = s.args.bench
    rnd = random.Random(11)
    # Mostly media that does not compress, some text-like data, in 20 files: about MB on disk.
    files = [(APP, c.v2)]
    size = mb * 1000 * 1000 // 19
    for i in range(20):
        data = rnd.randbytes(size) if i % 10 else (b"frame %08d;" % i) * (size // 15)
        files.append(("media/part%02d.bin" % i, data))
    files.insert(1, ("media", None))
    c.publish(files)
    report["package_bytes"] = os.path.getsize(c.package)
    server = Nginx(s.work, c.www, s.port)
    native = os.path.join(s.work, "native")
    os.makedirs(native)
    t0 = time.time()
    subprocess.run(["curl", "-s", "-o", os.path.join(native, "zrvideo.zip"),
                    "http://127.0.0.1:%d/soft/zrvideo.zip" % s.port], check=True)
    t1 = time.time()
    subprocess.run(["unzip", "-o", "-q", os.path.join(native, "zrvideo.zip"), "-d", native])
    t2 = time.time()
    report["native_curl_s"] = round(t1 - t0, 2)
    report["native_unzip_s"] = round(t2 - t1, 2)
    report["native_total_s"] = round(t2 - t0, 2)
    n_native = len(server.requests())

    watch = Watch(s)
    seen = {}
    stop = threading.Event()

    def watch_dir():  # when the first unpacked bytes appear beside the package
        while not stop.is_set():
            names = set(os.listdir(c.run)) | (set(os.listdir(os.path.join(c.run, "media")))
                                              if os.path.isdir(os.path.join(c.run, "media"))
                                              else set())
            if "zrvideo.zip" in names and "package" not in seen:
                seen["package"] = now_ms()
            if any(n.startswith("part") or n == "media" for n in names) and "unpack" not in seen:
                seen["unpack"] = now_ms()
            time.sleep(0.005)

    threading.Thread(target=watch_dir, daemon=True).start()
    c.start()
    notice = watch.wait(titled(NOTICE), 30, "no notice window")
    update = watch.wait(titled(UPDATE), 30, "no update window")
    ok = watch.wait(box(OK_TITLE), 600, "no success box")
    stop.set()
    req = [r for r in server.requests()[n_native:] if r["status"] == 200][0]
    t_got = req["t"]
    report["updater_start_to_box_s"] = round((ok["t"] - c.t_start) / 1000, 2)
    report["ratio"] = round((ok["t"] - c.t_start) / 1000 / (t2 - t0), 2)
    report["phase_start_to_notice_s"] = round((notice["t"] - c.t_start) / 1000, 2)
    report["phase_handover_s"] = round((update["t"] - notice["t"]) / 1000, 2)
    report["phase_download_s"] = round(req["seconds"], 2)
    report["phase_update_window_to_last_byte_s"] = round((t_got - update["t"]) / 1000, 2)
    if "unpack" in seen:
        report["phase_check_s"] = round((seen["unpack"] - t_got) / 1000, 2)
        report["phase_unpack_to_box_s"] = round((ok["t"] - seen["unpack"]) / 1000, 2)
    s.probe("press-ok", OK_TITLE, "5000")
    c.exit_code(60)
    watch.stop()
    server.stop()
