#!/usr/bin/env python3
"""The whole update under Wine: the real zrupdater.exe in a fresh scratch run directory, a signed
package from nginx (or a scripted server for faults) on loopback, the windows read and answered
through zr_probe, the stand-in application logging each start.

Each case runs in namespaces of its own (network, mount, pid): its own loopback, so the port built
into the test exe is free and no traffic leaves the machine; its own Wine prefix (an overlay over
the shared template) with its own wineserver, which is where Wine's sockets are made; its own Xvfb.
When a case ends, everything it started ends with its pid namespace.

  e2e.py --build B --source S --probe P --standin-v1 A1 --standin-v2 A2 [--updater U]
         [--updater-https UH] [--case NAME ...] [--self-test | --demo | --bench MB]

UH is the same program built for https://zr-tls.test/soft/zrvideo.zip (port 443).
"""

import argparse
import hashlib
import http.server
import json
import os
import random
import re
import shlex
import shutil
import socketserver
import struct
import subprocess
import sys
import threading
import time
import traceback
import zipfile

NOTICE = "《Zelvar视频助手》升级程序"
UPDATE = "《Zelvar视频助手》正在更新中...."
APP = "Zelvar视频助手.exe"
OK_TITLE, OK_TEXT = "恭喜", "更新成功！确定后返回程序！"
FAIL_TITLE, FAIL_TEXT = "错误", "更新失败！确定后返回程序！"
PORT = 18080  # built into the windows-test exe; --port for other builds
TLS_HOST, TLS_PORT = "zr-tls.test", 443  # built into its https variant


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


# ---------------------------------------------------------------------------------------------
# Packages: ZIP archives made with Python's zipfile (names with the UTF-8 flag), signed with
# minisign, the signature embedded in the archive comment exactly as the maker's tool does it.


def make_zip(path, files):
    """files: list of (name, bytes or None for a folder entry)."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files:
            if data is None:
                info = zipfile.ZipInfo(name.rstrip("/") + "/")
                info.external_attr = 0x10
                z.writestr(info, b"")
            else:
                z.writestr(name, data)


def embed_signature(path, signature_text):
    """Rewrites the comment length of the end record and appends the signature as the comment."""
    data = bytearray(open(path, "rb").read())
    end = data.rfind(b"PK\x05\x06")
    check(end >= 0 and struct.unpack_from("<H", data, end + 20)[0] == 0, "zip without comment")
    struct.pack_into("<H", data, end + 20, len(signature_text))
    open(path, "wb").write(bytes(data) + signature_text)


def sign(path, key, version, pack_tool=None):
    sig = path + ".minisig"
    subprocess.run(["minisign", "-S", "-s", key, "-m", path, "-x", sig,
                    "-t", "version=%s zrvideo" % version], check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL)
    if pack_tool:
        subprocess.run([pack_tool, "embed", path, sig], check=True, stdout=subprocess.DEVNULL)
    else:
        embed_signature(path, open(sig, "rb").read())
    os.remove(sig)


# ---------------------------------------------------------------------------------------------
# Servers on the case's own loopback.


class Nginx:
    """A static server with Range support; its access log tells which requests came. With tls
    (a folder of tests/tls/make_certs.sh) it serves over TLS with the certificate for TLS_HOST."""

    def __init__(self, work, root, port=None, rate=None, tls=None):
        port = port or PORT
        listen = "%d" % port
        if tls:
            listen = ("%d ssl; ssl_certificate %s/good.pem; ssl_certificate_key %s/leaf.key; "
                      "ssl_protocols TLSv1.2 TLSv1.3" % (port, tls, tls))
        self.dir = os.path.join(work, "nginx")
        os.makedirs(os.path.join(self.dir, "logs"), exist_ok=True)
        self.log = os.path.join(self.dir, "logs", "access.log")
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""daemon off; master_process off; worker_processes 1; user root;
pid %(d)s/nginx.pid; error_log %(d)s/logs/error.log;
events { worker_connections 64; }
http {
  log_format zr '$msec $request_time $status $body_bytes_sent "$request" "$http_range"';
  access_log %(d)s/logs/access.log zr;
  client_body_temp_path %(d)s/tmp; proxy_temp_path %(d)s/tmp; fastcgi_temp_path %(d)s/tmp;
  uwsgi_temp_path %(d)s/tmp; scgi_temp_path %(d)s/tmp;
  types { application/zip zip; }
  server { listen 127.0.0.1:%(p)s; root %(r)s; %(l)s }
}
""" % {"d": self.dir, "p": listen, "r": root, "l": "limit_rate %d;" % rate if rate else ""})
        open(self.log, "w").close()
        self.proc = subprocess.Popen(["nginx", "-p", self.dir, "-c", conf],
                                     stderr=subprocess.DEVNULL)
        wait_port(port)

    def requests(self):
        out = []
        for line in open(self.log, encoding="utf-8", errors="replace"):
            m = re.match(r'(\S+) (\S+) (\d+) (\d+) "(.*)" "(.*)"$', line.rstrip("\n"))
            out.append({"t": float(m[1]) * 1000, "seconds": float(m[2]), "status": int(m[3]),
                        "bytes": int(m[4]), "line": m[5], "range": m[6]})
        return out

    def stop(self):
        self.proc.kill()
        self.proc.wait()


class ScriptedServer:
    """Answers GET with a script: the first request gets the status line, the headers and `send`
    bytes of the body (all of it without `send`, at `rate` bytes/s if given), then the connection
    is closed; later requests are closed at once (`later` "close") or answered 404."""

    def __init__(self, body, send=None, rate=None, later="close", port=None):
        port = port or PORT
        self.body, self.send, self.rate, self.later = body, send, rate, later
        self.requests = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                server.requests.append({"t": now_ms(), "line": self.requestline,
                                        "range": self.headers.get("Range")})
                if len(server.requests) > 1 and server.send is not None:
                    self.close_connection = True
                    if server.later == "404":  # a status that ends the task without retry
                        self.send_response(404)
                        self.send_header("Content-Length", "0")
                        self.end_headers()
                    else:
                        self.connection.shutdown(2)
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(server.body)))
                self.send_header("Content-Type", "application/zip")
                self.end_headers()
                data = server.body if server.send is None else server.body[:server.send]
                step = 8192
                for i in range(0, len(data), step):
                    try:
                        self.wfile.write(data[i:i + step])
                        self.wfile.flush()
                    except OSError:
                        return
                    if server.rate:
                        time.sleep(step / server.rate)
                self.close_connection = True

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True
            allow_reuse_address = True

        self.httpd = Server(("127.0.0.1", port), Handler)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def stop(self):
        self.httpd.shutdown()


def wait_port(port, timeout=5.0):
    import socket
    end = time.time() + timeout
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.02)
    raise CaseFailed("server on port %d did not come up" % port)


# ---------------------------------------------------------------------------------------------
# The Wine session of one case.


def wine_env(source):
    """The environment of Wine's processes, written once in scripts/wine.env for the shell too."""
    env = {}
    for line in open(os.path.join(source, "scripts", "wine.env"), encoding="utf-8"):
        if line.strip() and not line.startswith("#"):
            name, _, value = shlex.split(line)[0].partition("=")
            env[name] = value
    return env


class Session:
    def __init__(self, args, name):
        self.args = args
        self.name = name
        self.work = os.path.join(args.build, "e2e", name)
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.artifacts = os.path.join(args.build, "e2e-artifacts", name)
        shutil.rmtree(self.artifacts, ignore_errors=True)
        os.makedirs(self.artifacts)
        self.procs = []
        subprocess.run(["ip", "link", "set", "lo", "up"], stderr=subprocess.DEVNULL)
        self.env = dict(os.environ, **wine_env(args.source))
        self.env["WINEPREFIX"] = self.make_prefix()
        read, write = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0",
                                      "1280x1024x24", "-nolisten", "tcp"], pass_fds=(write,),
                                     stderr=subprocess.DEVNULL)
        os.close(write)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read, 16)
            check(chunk, "Xvfb gave no display")
            number += chunk
        os.close(read)
        self.display = ":" + number.decode().strip()
        self.env["DISPLAY"] = self.display
        self.applog = os.path.join(self.work, "app-starts.log")
        self.env["ZR_STANDIN_LOG"] = win(self.applog)
        self.env["ZR_STANDIN_TIMEOUT_MS"] = "60000"
        subprocess.run(["wineserver", "-p"], env=self.env, check=True)
        # Title bars and message boxes draw in Tahoma, which has no Chinese: let the screenshots
        # show it. Also boots the prefix, so the first timed process does not pay for that.
        fonts = os.path.join(self.work, "fonts.reg")
        with open(fonts, "w", encoding="utf-16") as f:
            f.write("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software"
                    "\\Microsoft\\Windows NT\\CurrentVersion\\FontSubstitutes]\r\n")
            for face in ("Tahoma", "MS Shell Dlg", "MS Shell Dlg 2", "MS Sans Serif"):
                f.write('"%s"="WenQuanYi Zen Hei"\r\n' % face)
        self.wine(["regedit", "/S", win(fonts)]).wait()

    def make_prefix(self):
        template = os.path.join(self.args.wine_dir, "template")
        check(os.path.isfile(os.path.join(template, ".zr-ready")),
              "no Wine template at %s (source scripts/wine-session.sh; wine_make_template)"
              % template)
        prefix = os.path.join(self.work, "prefix")
        upper, workdir = os.path.join(self.work, "upper"), os.path.join(self.work, "ovl")
        for d in (prefix, upper, workdir):
            os.makedirs(d)
        r = subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                            "lowerdir=%s,upperdir=%s,workdir=%s" % (template, upper, workdir),
                            prefix], stderr=subprocess.DEVNULL)
        if r.returncode != 0:  # no overlayfs here: a copy costs a second more
            os.rmdir(prefix)
            shutil.copytree(template, prefix, symlinks=True)
        return prefix

    def wine(self, argv, cwd=None, stdout=subprocess.DEVNULL):
        p = subprocess.Popen(["wine"] + argv, env=self.env, cwd=cwd or self.work,
                             stdout=stdout, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def probe(self, *argv, timeout=30):
        p = self.wine([self.args.probe] + list(argv), stdout=subprocess.PIPE)
        out, _ = p.communicate(timeout=timeout)
        return p.returncode, out.decode("utf-8", "replace")

    def screenshot(self, name, crop=None):
        """The whole screen; with crop (x, y, w, h) also name-cropped.png of that region."""
        path = os.path.join(self.artifacts, name + ".png")
        subprocess.run(["import", "-display", self.display, "-window", "root", path],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if crop:
            x, y, w, h = crop
            subprocess.run(["convert", path, "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage",
                            os.path.join(self.artifacts, name + "-cropped.png")],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return path

    def app_starts(self):
        if not os.path.exists(self.applog):
            return []
        out = []
        for line in open(self.applog, encoding="utf-8"):
            fields = line.split()
            rec = {"kind": fields[0]}
            for f in fields[1:]:
                if "=" in f:
                    k, v = f.split("=", 1)
                    rec[k] = v
            if "exe" in rec:  # the path may hold blanks
                rec["exe"] = line.split(" exe=", 1)[1].split(" cwd=")[0]
            rec["t"] = int(rec["t"])
            out.append(rec)
        return [r for r in out if r["kind"] == "start"]

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
        subprocess.run(["wineserver", "-k"], env=self.env, stderr=subprocess.DEVNULL)
        self.xvfb.kill()


class Watch:
    """zr_probe's record of every window state change, read as it grows."""

    def __init__(self, session):
        self.session = session
        self.path = os.path.join(session.work, "windows.jsonl")
        self.stop_file = os.path.join(session.work, "watch.stop")
        if os.path.exists(self.stop_file):  # left by an earlier watch of the same session
            os.remove(self.stop_file)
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
    if e.get("title") == UPDATE and e.get("bars"):
        return int(e["bars"][0].split("/")[0])
    return None


# ---------------------------------------------------------------------------------------------
# Run directories.


RUN_LOG = "zrupdater.log"


def tree(root):
    """{relative path: sha256} of every file below root, but the run log, which has checks of
    its own (run_log)."""
    out = {}
    for d, _, files in os.walk(root):
        for f in files:
            p = os.path.join(d, f)
            rel = os.path.relpath(p, root)
            if rel != RUN_LOG:
                out[rel] = hashlib.sha256(open(p, "rb").read()).hexdigest()
    return out


def run_log(folder):
    """The texts of the last block of folder's run log, without their times; checks the form
    that Notepad on Windows 7 needs: UTF-8 with a byte-order mark, CRLF line ends."""
    path = os.path.join(folder, RUN_LOG)
    check(os.path.isfile(path), "no run log at %s" % path)
    data = open(path, "rb").read()
    check(data.startswith(b"\xef\xbb\xbf"), "run log without a byte-order mark")
    text = data[3:].decode("utf-8")
    check(text.endswith("\r\n") and "\n" not in text.replace("\r\n", ""),
          "run log lines end in CR LF")
    lines = text[:-2].split("\r\n")
    starts = [i for i, l in enumerate(lines) if l.startswith("==== zrupdater run of ")]
    check(starts, "no block in the run log")
    block = []
    for line in lines[starts[-1] + 1:]:
        m = re.match(r"\[ *\+\d+\.\d{3}\] (.*)$", line)
        check(m, "run log line without its time: %r" % line)
        block.append(m[1])
    return block


def expect_log(block, *wanted):
    """Each wanted text (a regular expression) matches a line of the block, in this order."""
    at = 0
    for w in wanted:
        for i in range(at, len(block)):
            if re.search(w, block[i]):
                at = i + 1
                break
        else:
            raise CaseFailed("run log: nothing matches %r after line %d of:\n  %s"
                             % (w, at, "\n  ".join(block)))


def digest(data):
    return hashlib.sha256(data).hexdigest()


class Case:
    """One update run: a run directory holding version 1, a package, a server, the updater."""

    def __init__(self, s, run_name="app", updater=None):
        self.s = s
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

    def put(self, rel, data):
        p = os.path.join(self.run, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        open(p, "wb").write(data)

    def package_files(self, extra=()):
        files = [(APP, self.v2), ("data", None), ("data/readme.txt", b"version 2\r\n" * 50),
                 ("说明 文档.txt", "第二版".encode("utf-8") * 100),
                 ("lib/codec.bin", None),
                 ("lib/codec.bin/core.dat", random.Random(7).randbytes(150_000))]
        return files + list(extra)

    def publish(self, files, signed=True, version="2.0.0.0", tamper=False):
        make_zip(self.package, files)
        if signed:
            sign(self.package, self.s.args.key, version, self.s.args.pack)
        if tamper:
            # One bit inside the first entry's compressed data, after the signature was made.
            data = bytearray(open(self.package, "rb").read())
            name_len, extra_len = struct.unpack_from("<HH", data, 26)
            data[30 + name_len + extra_len + 100] ^= 0x01
            open(self.package, "wb").write(bytes(data))
        return open(self.package, "rb").read()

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


def expect_windows_open(watch):
    titles = [e["title"] for e in watch.current()]
    check(NOTICE in titles, "notice window open: %s" % titles)
    check(UPDATE in titles, "update window open: %s" % titles)
    check(not any(e.get("class") == "#32770" for e in watch.current()), "no message box")


def close_both(case, watch, how="escape"):
    t0 = time.time()
    for title in (UPDATE, NOTICE):
        rc, _ = case.s.probe(how, title, "5000")
        check(rc == 0, "%s did not close on %s" % (title, how))
    rc = case.exit_code(15)
    return rc, time.time() - t0


# ---------------------------------------------------------------------------------------------
# The cases.

CASES = {}


def case(fn):
    CASES[fn.__name__] = fn
    return fn


def successful_update(s, c, report, legacy=True, extra=(), aside_ok=False, tls=None):
    """The happy path's checks, shared by the cases that end in an installed version 2; with tls
    (a certificate folder) the package comes over https from TLS_HOST on TLS_PORT."""
    if legacy:
        c.put("video.exe", c.v1)
        c.put("zrvideo.exe", c.v1)
    c.put("data/readme.txt", b"version 1\r\n")
    files = c.package_files(extra)
    c.publish(files)
    server = Nginx(s.work, c.www, port=TLS_PORT if tls else None, tls=tls)
    watch = Watch(s)
    c.start_app_v1(watch)
    c.start()

    notice = watch.wait(titled(NOTICE), 30, "no notice window")
    update = watch.wait(titled(UPDATE), 30, "no update window")
    report["start_to_notice_ms"] = notice["t"] - c.t_start
    report["notice_to_update_ms"] = update["t"] - notice["t"]
    check(50 <= update["t"] - notice["t"] <= 1500,
          "update window %d ms after the notice" % (update["t"] - notice["t"]))
    # In front of the notice window, which stays visible behind it.
    front = watch.wait(lambda e: titled(UPDATE)(e) and e["foreground"], 5,
                       "update window never in front")
    both = [e for e in watch.current() if e["title"] in (NOTICE, UPDATE)]
    check(len(both) == 2, "both windows visible")
    z = {e["title"]: e["z"] for e in both}
    check(z[UPDATE] < z[NOTICE], "update window above the notice window: %s" % z)
    check(front["rect"][2:] == [333, 64], "update window 333x64: %s" % front["rect"])

    ok = watch.wait(box(OK_TITLE), 60, "no success box")
    report["start_to_box_ms"] = ok["t"] - c.t_start
    check(ok["texts"] == [OK_TEXT], "box text %s" % ok["texts"])
    check(len(ok["buttons"]) == 1, "one button: %s" % ok["buttons"])
    full = watch.wait(lambda e: bar(e) == 100, 5, "the bar did not reach 100")
    s.screenshot("success-box")
    # The box belongs to the worker thread: the UI thread's windows stay enabled and their tick
    # goes on writing 100 to the bar, which the probe sets to 0 again and again meanwhile.
    rc, out = s.probe("nudge-bar", UPDATE, "3", "3000")
    nudges = [json.loads(l) for l in out.splitlines() if l.startswith("{")]
    check(rc == 0 and len(nudges) == 3 and all(n["old"] == 100 for n in nudges),
          "the tick did not write 100 back while the box was up: %s" % out)
    report["tick_back_ms"] = [n["back_ms"] for n in nudges]
    check([e for e in watch.current() if box(OK_TITLE)(e)], "the box stayed up meanwhile")
    ours = [e for e in watch.current() if e["title"] in (NOTICE, UPDATE)]
    check(len(ours) == 2, "both windows open under the box: %s" % [e["title"] for e in ours])
    under_box = watch.find(lambda e: e.get("title") in (NOTICE, UPDATE) and e["t"] >= ok["t"])
    check(all(e["enabled"] for e in ours + under_box), "windows disabled under the box: %s"
          % [(e["title"], e["t"]) for e in ours + under_box if not e["enabled"]])
    at_full = [bar(e) for e in under_box if e["t"] >= full["t"] and bar(e) is not None]
    check(set(at_full) <= {0, 100}, "the bar left 100 under the box: %s" % at_full)
    time.sleep(0.3)
    check(not [a for a in s.app_starts() if a["version"] == "2.0.0.0"],
          "version 2 started before the box was closed")
    t_ok = now_ms()
    rc, out = s.probe("press-ok", OK_TITLE, "5000")
    check(rc == 0, "could not press OK: %s" % out)
    check(c.exit_code(30) == 0, "exit code 0")
    starts = [a for a in s.app_starts() if a["version"] == "2.0.0.0"]
    check(len(starts) == 1, "version 2 started once: %s" % starts)
    check(starts[0]["t"] >= t_ok, "version 2 started after OK")
    check(starts[0]["exe"] == win(os.path.join(c.run, APP)), "started from the application path")
    report["ok_to_app_ms"] = starts[0]["t"] - t_ok
    report["bars_seen"] = sorted({bar(e) for e in watch.events() if bar(e) is not None})
    check(not [r for r in server.requests() if r["status"] != 200], "one plain GET")
    watch.stop()
    server.stop()

    expected = {n: digest(d) for n, d in files if d is not None}
    old_updater = digest(open(c.updater_exe, "rb").read())
    expected.setdefault("zrupdater.exe", old_updater)
    for gone in ("video.exe", "zrvideo.exe"):
        expected.pop(gone, None)
    expected = {k.replace("/", os.sep): v for k, v in expected.items()}
    got = tree(c.run)
    if aside_ok:  # the running updater can only be renamed aside; it goes at the next restart
        report["left_aside"] = sorted(k for k in got if re.fullmatch(r"~zr\d+\.old", k))
        for k in report["left_aside"]:
            check(got.pop(k) == old_updater, "only the old updater is left aside")
        # Named in the committed journal, which stays until the next start has removed it.
        journals = [k for k in got if re.fullmatch(r"~zr\d+\.journal", k)]
        check(len(journals) == len(report["left_aside"]) == 1,
              "one journal for the aside: %s" % journals)
        got.pop(journals[0])
    check(got == expected, "run directory holds exactly the package: extra %s, missing %s, "
          "differs %s" % (sorted(set(got) - set(expected)), sorted(set(expected) - set(got)),
                          sorted(k for k in got if k in expected and got[k] != expected[k])))
    return watch, server


@case
def happy_path(s, report):
    c = Case(s)
    successful_update(s, c, report)
    size = os.path.getsize(c.package)
    run = re.escape(win(c.run))
    expect_log(run_log(c.run),
               r"^zrupdater 2\.0\.0\.0 on Windows \d+\.\d+\.\d+.*, code page 936$",
               r"^run directory %s$" % run,
               r"^the run directory is writable$",
               r"^installed application 1\.0\.0\.0$",
               r"^proxy: ",
               r"^download of http://127\.0\.0\.1:%d/soft/zrvideo\.zip to %s\\zrvideo\.zip "
               r"started$" % (PORT, run),
               r"^request: GET /soft/zrvideo\.zip HTTP/1\.1 to 127\.0\.0\.1:%d$" % PORT,
               r"^answer: HTTP/1\.1 200 OK; Content-Length: %d$" % size,
               r"^received %d bytes of the body; %d of %d stored$" % (size, size, size),
               r"^the connection completed the file$",
               r"^download ended with %d of %d bytes: the package is complete$" % (size, size),
               r"^Taskkill ended with exit code 0$",
               r"^package %s\\zrvideo\.zip: %d bytes$" % (run, size),
               r"^package check passed: key id [0-9A-F]{16}, package version 2\.0\.0\.0, "
               r"installed 1\.0\.0\.0$",
               r"^unpacked \d+ entries$",
               r"^deleted %s\\zrvideo\.zip$" % run,
               r"^deleted %s\\video\.exe$" % run,
               r"^box shown: %s$" % OK_TEXT,
               r"^box closed$",
               r"^started %s\\%s$" % (run, re.escape(APP)),
               r"^exit code 0$")
    # The worker reports the size while the connection goes on: between the start and the end.
    expect_log(run_log(c.run), r"^download of .* started$", r"^package size %d bytes$" % size,
               r"^download ended with ")


@case
def stale_package_is_replaced(s, report):
    c = Case(s)
    c.put("zrvideo.zip", b"PK\x03\x04 from an earlier run")
    successful_update(s, c, report)
    check(not os.path.exists(os.path.join(c.run, "zrvideo(1).zip")), "no zrvideo(1).zip")


@case
def read_only_stale_package_is_what_gets_checked(s, report):
    c = Case(s)
    stale = os.path.join(c.run, "zrvideo.zip")
    make_zip(stale, [(APP, b"unsigned stale package")])  # unsigned: the check refuses it
    os.chmod(stale, 0o444)  # Wine's read-only attribute
    before = tree(c.run)
    new = c.publish(c.package_files())
    server = Nginx(s.work, c.www)
    watch = Watch(s)
    c.start()
    fail = watch.wait(box(FAIL_TITLE), 60, "no failure box")
    check(fail["texts"] == [FAIL_TEXT], "failure text: %s" % fail["texts"])
    check(fail["icon"], "error icon")
    renamed = os.path.join(c.run, "zrvideo(1).zip")
    check(os.path.exists(renamed) and open(renamed, "rb").read() == new,
          "the new package arrived as zrvideo(1).zip")
    full = watch.wait(lambda e: bar(e) == 100, 5, "the bar did not reach 100")
    s.screenshot("failure-box")
    # As under the success box: the windows stay enabled and the tick goes on.
    rc, out = s.probe("nudge-bar", UPDATE, "3", "3000")
    nudges = [json.loads(l) for l in out.splitlines() if l.startswith("{")]
    check(rc == 0 and len(nudges) == 3 and all(n["old"] == 100 for n in nudges),
          "the tick did not write 100 back while the box was up: %s" % out)
    report["tick_back_ms"] = [n["back_ms"] for n in nudges]
    check([e for e in watch.current() if box(FAIL_TITLE)(e)], "the box stayed up meanwhile")
    ours = [e for e in watch.current() if e["title"] in (NOTICE, UPDATE)]
    check(len(ours) == 2, "both windows open under the box: %s" % [e["title"] for e in ours])
    under_box = watch.find(lambda e: e.get("title") in (NOTICE, UPDATE) and e["t"] >= fail["t"])
    check(all(e["enabled"] for e in ours + under_box), "windows disabled under the box: %s"
          % [(e["title"], e["t"]) for e in ours + under_box if not e["enabled"]])
    at_full = [bar(e) for e in under_box if e["t"] >= full["t"] and bar(e) is not None]
    check(set(at_full) <= {0, 100}, "the bar left 100 under the box: %s" % at_full)
    t_ok = now_ms()
    check(s.probe("press-ok", FAIL_TITLE, "5000")[0] == 0, "press OK")
    check(c.exit_code(30) == 0, "exit code 0")
    after = tree(c.run)
    after.pop("zrvideo(1).zip", None)
    check(after == before, "nothing installed: %s vs %s" % (sorted(after), sorted(before)))
    starts = s.app_starts()
    check(len(starts) == 1 and starts[0]["version"] == "1.0.0.0" and starts[0]["t"] >= t_ok,
          "version 1 restarted after OK: %s" % starts)
    watch.stop()
    server.stop()


def untouched_after_failed_download(s, c, watch, report, expect_file_len=None, how="escape"):
    before = tree(c.run)
    expect_windows_open(watch)
    if expect_file_len is None:
        check(not os.path.exists(os.path.join(c.run, "zrvideo.zip")), "no package written")
    else:
        p = os.path.join(c.run, "zrvideo.zip")
        check(os.path.getsize(p) == expect_file_len, "package at its announced length")
    apps = [e for e in watch.current() if e["title"] == "Zelvar视频助手 1.0.0.0"]
    check(len(apps) == 1, "the running application left alone")
    check(len(s.app_starts()) == 1, "no restart")
    s.screenshot("windows-open")
    rc, took = close_both(c, watch, how)
    report["close_to_exit_s"] = round(took, 2)
    check(rc == 0, "exit code 0 after closing both windows, got %s" % rc)
    check(took < 6, "ended at once, not after the retries (%.1fs)" % took)
    check(tree(c.run) == before, "run directory unchanged")


@case
def not_found(s, report):
    c = Case(s)
    server = Nginx(s.work, c.www)  # nothing published: 404
    watch = Watch(s)
    c.start_app_v1(watch)
    c.start()
    watch.wait(titled(UPDATE), 30, "no update window")
    end = time.time() + 20
    while not server.requests() and time.time() < end:
        time.sleep(0.05)
    reqs = server.requests()
    check(len(reqs) == 1 and reqs[0]["status"] == 404, "one request, 404: %s" % reqs)
    check(reqs[0]["line"] == "GET /soft/zrvideo.zip HTTP/1.1", "request line %s" % reqs[0])
    time.sleep(2.2)  # two ticks: nothing may follow
    check(all(bar(e) in (None, 0) for e in watch.events()), "bar stays at 0")
    untouched_after_failed_download(s, c, watch, report)
    check(len(server.requests()) == 1, "no retry of a 404")
    watch.stop()
    expect_log(run_log(c.run),
               r"^download of http://127\.0\.0\.1:%d/soft/zrvideo\.zip .* started$" % PORT,
               r"^request: GET /soft/zrvideo\.zip HTTP/1\.1 to 127\.0\.0\.1:%d$" % PORT,
               r"^answer: HTTP/1\.1 404 Not Found",
               r"^the connection failed: protocol error: HTTP 404$",
               r"^download ended with 0 of 0 bytes: nothing is installed$",
               r"^exit code 0$")


@case
def transfer_dropped_for_good(s, report):
    c = Case(s)
    body = random.Random(3).randbytes(400_000)
    server = ScriptedServer(body, send=100_000)
    watch = Watch(s)
    c.start_app_v1(watch)
    c.start()
    watch.wait(lambda e: (bar(e) or 0) > 0, 30, "the bar never moved")
    time.sleep(1.2)
    seen = {bar(e) for e in watch.events() if bar(e) is not None}
    check(max(seen) == 25, "bar at 25 (100000 of 400000 bytes): %s" % sorted(seen))
    untouched_after_failed_download(s, c, watch, report, expect_file_len=len(body))
    report["requests"] = len(server.requests)
    server.stop()
    watch.stop()


@case
def transfer_ends_short(s, report):
    """The continuation after a drop is refused: the task ends with fewer bytes than announced."""
    c = Case(s)
    body = random.Random(4).randbytes(400_000)
    server = ScriptedServer(body, send=100_000, later="404")
    watch = Watch(s)
    c.start_app_v1(watch)
    c.start()
    watch.wait(lambda e: (bar(e) or 0) > 0, 30, "the bar never moved")
    end = time.time() + 15  # the continuation comes after the 5 s wait before a retry
    while len(server.requests) < 2 and time.time() < end:
        time.sleep(0.05)
    check(len(server.requests) == 2, "one continuation: %s" % server.requests)
    check(server.requests[1]["range"] == "bytes=100000-", "continuation from the bytes stored: %s"
          % server.requests[1])
    # The task has ended now: its count is gone, and the next tick shows 0 again.
    t = now_ms()
    watch.wait(lambda e: e["t"] > t and bar(e) == 0, 5, "the bar did not fall back to 0")
    untouched_after_failed_download(s, c, watch, report, expect_file_len=len(body))
    server.stop()
    watch.stop()


def on_small_file_system(c, room):
    """Puts the run directory on a tmpfs of its own (the case has its own mount namespace) with
    about `room` bytes free once the files that are there now are back in it."""
    held = {}
    for d, _, files in os.walk(c.run):
        for f in files:
            p = os.path.join(d, f)
            held[os.path.relpath(p, c.run)] = open(p, "rb").read()
    pages = sum((len(data) + 4095) // 4096 for data in held.values())
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % (pages * 4096 + room),
                        "zr-small-run", c.run], capture_output=True)
    check(r.returncode == 0, "could not mount a small run directory: %s" % r.stderr)
    for rel, data in held.items():
        c.put(rel, data)


@case
def run_directory_fills_during_download(s, report):
    """The disk fills while the package arrives: the writes that it refuses fail the connection,
    which is retried from what was stored; the updater stays up, installs nothing, and ends with
    0 when both windows are closed."""
    c = Case(s)
    on_small_file_system(c, 256 * 1024)
    package = c.publish(c.package_files([("lib/big.bin", random.Random(9).randbytes(1_000_000))]))
    server = Nginx(s.work, c.www)
    watch = Watch(s)
    c.start_app_v1(watch)
    c.start()
    watch.wait(lambda e: (bar(e) or 0) > 0, 30, "the bar never moved")
    end = time.time() + 20  # the continuation comes after the 5 s wait before a retry
    while len(server.requests()) < 2 and time.time() < end:
        time.sleep(0.05)
    reqs = server.requests()
    check(len(reqs) >= 2, "the failed write was retried: %s" % reqs)
    check(reqs[0]["range"] == "-" and re.fullmatch(r"bytes=[1-9]\d*-", reqs[1]["range"]),
          "a plain request, then a continuation from what was stored: %s" % reqs)
    stored = int(reqs[1]["range"][6:-1])
    report["stored_before_full"] = stored
    check(stored < len(package), "the disk was full before the end")
    check(c.updater.poll() is None, "the updater is still running")
    seen = {bar(e) for e in watch.events() if bar(e) is not None}
    check(max(seen) < 100, "the bar never showed a whole package: %s" % sorted(seen))
    untouched_after_failed_download(s, c, watch, report, expect_file_len=len(package))
    server.stop()
    watch.stop()


@case
def update_over_https(s, report):
    """The exe built for https://zr-tls.test/soft/zrvideo.zip updates end to end over TLS from
    nginx on port 443, on Wine's SChannel. Certificates are made for the case; the case's mount
    namespace has the test root in the system's CA bundle, where Wine takes its roots, and the
    test name in /etc/hosts."""
    check(s.args.updater_https, "no --updater-https: the https variant of the exe")
    certs = os.path.join(s.work, "certs")
    subprocess.run(["bash", os.path.join(s.args.source, "tests", "tls", "make_certs.sh"), certs],
                   check=True, stdout=subprocess.DEVNULL)
    for name, over in (("bundle.pem", "/etc/ssl/certs/ca-certificates.crt"),
                       ("hosts", "/etc/hosts")):
        r = subprocess.run(["mount", "--bind", os.path.join(certs, name), over],
                           capture_output=True)
        check(r.returncode == 0, "could not bind-mount %s over %s: %s" % (name, over, r.stderr))
    c = Case(s, updater=s.args.updater_https)
    watch, server = successful_update(s, c, report, tls=certs)
    reqs = server.requests()
    check(len(reqs) == 1 and reqs[0]["line"] == "GET /soft/zrvideo.zip HTTP/1.1",
          "one GET over TLS: %s" % reqs)


@case
def server_unreachable(s, report):
    c = Case(s)
    watch = Watch(s)  # no server at all: every connection is refused
    c.start_app_v1(watch)
    c.start()
    watch.wait(titled(UPDATE), 30, "no update window")
    time.sleep(2.5)
    check(all(bar(e) in (None, 0) for e in watch.events()), "bar stays at 0")
    untouched_after_failed_download(s, c, watch, report, how="close")
    watch.stop()


def refused_package(s, report, **publish):
    c = Case(s)
    c.put("data/readme.txt", b"version 1\r\n")
    c.publish(c.package_files(), **publish)
    before = tree(c.run)
    server = Nginx(s.work, c.www)
    watch = Watch(s)
    c.start_app_v1(watch)
    c.start()
    fail = watch.wait(box(FAIL_TITLE), 60, "no failure box")
    check(fail["texts"] == [FAIL_TEXT], "failure text: %s" % fail["texts"])
    check(fail["icon"] and len(fail["buttons"]) == 1, "error icon, one button")
    check(not watch.find(box(OK_TITLE)), "no success box")
    s.screenshot("failure-box")
    t_ok = now_ms()
    check(s.probe("press-ok", FAIL_TITLE, "5000")[0] == 0, "press OK")
    check(c.exit_code(30) == 0, "exit code 0")
    check(tree(c.run) == before, "nothing changed in the run directory but the package deleted")
    restarted = [a for a in s.app_starts() if a["t"] >= t_ok]
    check(len(restarted) == 1 and restarted[0]["version"] == "1.0.0.0", "application restarted")
    watch.stop()
    server.stop()
    return c


@case
def tampered_package(s, report):
    c = refused_package(s, report, tamper=True)
    expect_log(run_log(c.run),
               r"^download ended with \d+ of \d+ bytes: the package is complete$",
               r"^package check failed: signature rejected: signature: does not match the "
               r"archive's bytes; nothing was unpacked$",
               r"^box shown: %s$" % FAIL_TEXT,
               r"^exit code 0$")


@case
def unsigned_package(s, report):
    refused_package(s, report, signed=False)


@case
def notice_closed_before_first_tick(s, report):
    server = None
    for attempt in range(3):
        c = Case(s, run_name="app%d" % attempt)
        c.publish(c.package_files())
        server = Nginx(s.work, c.www)
        watch = Watch(s)
        # Waiting inside Wine already, the probe closes the window within a poll of seeing it.
        closer = s.wine([s.args.probe, "close", NOTICE, "30000"])
        c.start()
        check(c.exit_code(30) == 0, "exit code 0")
        closer.wait(timeout=10)
        time.sleep(0.3)
        watch.stop()
        server.stop()
        shown = watch.find(lambda e: e.get("title") == NOTICE and e["event"] == "shown")
        gone = watch.find(lambda e: e.get("title") == NOTICE and e["event"] == "gone")
        check(shown and gone, "the notice window came and went")
        report["notice_open_ms"] = gone[0]["t"] - shown[0]["t"]
        if report["notice_open_ms"] < 80:
            break  # closed before the first tick could come: the case holds
        # A loaded machine let the tick come first; that run proves nothing either way.
        shutil.rmtree(c.www)
    report["attempts"] = attempt + 1
    check(not watch.find(titled(UPDATE)), "no update window")
    check(server.requests() == [], "no request reached the server")


@case
def update_window_closed_mid_download(s, report):
    c = Case(s)
    body = c.publish(c.package_files([("big.bin", random.Random(5).randbytes(600_000))]))
    server = ScriptedServer(body, rate=250_000)  # about 3 s
    watch = Watch(s)
    c.start()
    watch.wait(lambda e: (bar(e) or 0) > 0, 30, "the bar never moved")
    check(s.probe("escape", UPDATE, "5000")[0] == 0, "Escape closes the update window")
    check(not watch.find(box(OK_TITLE)), "closed before the end of the download")
    ok = watch.wait(box(OK_TITLE), 60, "no success box")
    check(not [e for e in watch.current() if e["title"] == UPDATE], "update window stays closed")
    check(s.probe("press-ok", OK_TITLE, "5000")[0] == 0, "press OK")
    check(c.exit_code(30) == 0, "exit code 0")
    check(open(os.path.join(c.run, APP), "rb").read() == c.v2, "version 2 installed")
    report["box_after_start_ms"] = ok["t"] - c.t_start
    server.stop()
    watch.stop()


STAGED = re.compile(r"~zr\d+\.new$")
RUN_ONCE = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce"


def many_small_files(folders=20, per_folder=75):
    """A package part that takes the staging a while under Wine, yet stays small."""
    files = [("many", None)]
    for d in range(folders):
        files.append(("many/d%02d" % d, None))
        files += [("many/d%02d/f%03d.txt" % (d, f), b"file %d of folder %d\r\n" % (f, d) * 6)
                  for f in range(per_folder)]
    return files


def staged_files(run):
    return [f for _, _, names in os.walk(run) for f in names if STAGED.match(f)]


def wait_for_staging(c, timeout=60):
    end = time.time() + timeout
    while time.time() < end:
        if staged_files(c.run):
            return
        time.sleep(0.002)
    raise CaseFailed("the staging never began")


def run_once_values(s):
    """The user's RunOnce values as `reg query` lists them: {name: command}."""
    p = s.wine(["reg", "query", RUN_ONCE], stdout=subprocess.PIPE)
    out, _ = p.communicate(timeout=30)
    values = {}
    for line in out.decode("gbk", "replace").splitlines():
        m = re.match(r"\s+(\S+)\s+REG_SZ\s+(.*)$", line)
        if m:
            values[m[1]] = m[2].strip()
    return values


def expected_tree(s, files):
    expected = {n.replace("/", os.sep): digest(d) for n, d in files if d is not None}
    expected.setdefault("zrupdater.exe", digest(open(s.args.updater, "rb").read()))
    return expected


@case
def both_windows_closed_while_staging(s, report):
    """Escape on both windows while the staging runs: the end waits for the installation, which
    shows its box, restarts the application and ends with 0 over the whole new tree."""
    c = Case(s)
    files = c.package_files(many_small_files())
    c.publish(files)
    report["package_bytes"] = os.path.getsize(c.package)
    server = Nginx(s.work, c.www)
    watch = Watch(s)
    c.start_app_v1(watch)
    c.start()
    watch.wait(titled(UPDATE), 30, "no update window")
    wait_for_staging(c)
    for title in (UPDATE, NOTICE):
        check(s.probe("escape", title, "5000")[0] == 0, "Escape closes %s" % title)
    # Both closed before anything was moved: the staging was still running.
    report["staged_when_closed"] = len(staged_files(c.run))
    check(open(os.path.join(c.run, APP), "rb").read() == c.v1, "closed while the staging ran")
    check(not watch.find(box(OK_TITLE)), "closed before the box")
    check(c.updater.poll() is None, "the updater goes on after both windows closed")
    ok = watch.wait(box(OK_TITLE), 60, "no success box after both windows were closed")
    check(ok["texts"] == [OK_TEXT], "box text %s" % ok["texts"])
    check(not [e for e in watch.current() if e["title"] in (UPDATE, NOTICE)],
          "the windows stay closed")
    t_ok = now_ms()
    check(s.probe("press-ok", OK_TITLE, "5000")[0] == 0, "press OK")
    check(c.exit_code(30) == 0, "exit code 0")
    starts = [a for a in s.app_starts() if a["version"] == "2.0.0.0"]
    check(len(starts) == 1 and starts[0]["t"] >= t_ok, "version 2 started after OK: %s" % starts)
    got, want = tree(c.run), expected_tree(s, files)
    check(got == want, "the whole new tree: extra %s, missing %s" % (
        sorted(set(got) - set(want))[:5], sorted(set(want) - set(got))[:5]))
    watch.stop()
    server.stop()


@case
def installation_cut_off_then_repaired_at_logon(s, report):
    """The updater killed during its installation: the repair run registered for the next logon
    (`zrupdater.exe /repair`) puts the old tree back without a window and removes itself."""
    c = Case(s)
    c.put("data/readme.txt", b"version 1\r\n")
    c.put("~zrfoo", b"the application's own")
    before = tree(c.run)
    c.publish(c.package_files(many_small_files()))
    server = Nginx(s.work, c.www)
    watch = Watch(s)
    c.start()
    wait_for_staging(c)
    registered = {k: v for k, v in run_once_values(s).items() if k.startswith("ZrupdaterRepair-")}
    check(len(registered) == 1, "one repair registered while installing: %s" % registered)
    command = list(registered.values())[0]
    check(command == '"%s" /repair' % win(os.path.join(c.run, "zrupdater.exe")),
          "the repair command: %s" % command)
    c.updater.kill()
    c.updater.wait(timeout=10)
    report["left_by_the_kill"] = len([k for k in tree(c.run) if k not in before])
    check(report["left_by_the_kill"] > 1, "the kill left the installation unfinished")
    server.stop()
    # What the system does at the next logon.
    t0 = now_ms()
    repair = s.wine([os.path.join(c.run, "zrupdater.exe"), "/repair"], cwd=s.work)
    check(repair.wait(timeout=60) == 0, "the repair run ends with 0")
    report["repair_ms"] = now_ms() - t0
    check(not watch.find(lambda e: e.get("title") in (NOTICE, UPDATE) and e["t"] >= t0),
          "the repair run shows no window")
    after = tree(c.run)
    after.pop("zrvideo.zip", None)  # the downloaded package is no part of the installation
    check(after == before, "exactly the old tree again: extra %s, missing %s, differs %s" % (
        sorted(set(after) - set(before))[:5], sorted(set(before) - set(after))[:5],
        sorted(k for k in after if k in before and after[k] != before[k])[:5]))
    check(not [k for k in run_once_values(s) if k.startswith("ZrupdaterRepair-")],
          "the repair removed its registration")
    watch.stop()


@case
def run_directory_with_blanks_and_chinese(s, report):
    c = Case(s, run_name="Program Files/视频 助手 目录")
    successful_update(s, c, report)


@case
def package_holds_the_updater_and_legacy_executables(s, report):
    c = Case(s)
    new_updater = open(s.args.updater, "rb").read() + b"\0" * 16  # a different build
    extra = [("zrupdater.exe", new_updater), ("video.exe", b"legacy 1"),
             ("zrvideo.exe", b"legacy 2")]
    successful_update(s, c, report, legacy=False, extra=extra, aside_ok=True)
    check(open(os.path.join(c.run, "zrupdater.exe"), "rb").read() == new_updater,
          "the updater itself was replaced")
    # The next start (the new updater) removes the old image and the journal before anything.
    expected = tree(c.run)
    for k in [k for k in expected if re.fullmatch(r"~zr\d+\.(old|journal)", k)]:
        expected.pop(k)
    t0 = now_ms()
    watch = Watch(s)
    c.start()
    watch.wait(lambda e: titled(UPDATE)(e) and e["t"] >= t0, 30,
               "the next start shows no update window")
    got = tree(c.run)
    got.pop("zrvideo.zip", None)
    check(got == expected, "the next start removed exactly the aside and its journal: %s"
          % sorted(set(got) ^ set(expected)))
    check(close_both(c, watch)[0] == 0, "exit code 0")
    watch.stop()


# The system proxy: the user's Internet settings written where Windows keeps them, nginx on the
# next port as the proxy (it serves a request for a whole address from the same folder).

PROXY_DIRECT, PROXY_STATIC, PROXY_SCRIPT = 1, 2, 4


def set_user_proxy(s, flags, proxy="", bypass="", script=""):
    """HKCU's DefaultConnectionSettings: version, counter, flags, then proxy, bypass list and
    script address, each as a length and its bytes."""
    def text(t):
        b = t.encode("ascii")
        return struct.pack("<I", len(b)) + b
    blob = (struct.pack("<III", 0x46, 1, flags) + text(proxy) + text(bypass) + text(script)
            + b"\0" * 32)
    path = os.path.join(s.work, "proxy.reg")
    with open(path, "w", encoding="utf-16") as f:
        f.write("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Microsoft"
                "\\Windows\\CurrentVersion\\Internet Settings\\Connections]\r\n")
        f.write('"DefaultConnectionSettings"=hex:%s\r\n' % ",".join("%02x" % b for b in blob))
    check(s.wine(["regedit", "/S", win(path)]).wait() == 0, "proxy settings written")


def update_with_proxy_settings(s, report, flags, proxy="", bypass="", script="", pac=None,
                               origin=False):
    """A whole update with these settings; returns (proxy's requests, origin's requests)."""
    c = Case(s)
    c.publish(c.package_files())
    if pac is not None:
        open(os.path.join(c.www, "proxy.pac"), "w").write(pac)
    forward = Nginx(os.path.join(s.work, "proxy"), c.www, port=PORT + 1)
    server = Nginx(s.work, c.www) if origin else None  # else a direct request finds nobody
    set_user_proxy(s, flags, proxy, bypass, script)
    watch = Watch(s)
    c.start_app_v1(watch)
    c.start()
    ok = watch.wait(box(OK_TITLE), 60, "no success box")
    report["start_to_box_ms"] = ok["t"] - c.t_start
    check(s.probe("press-ok", OK_TITLE, "5000")[0] == 0, "press OK")
    check(c.exit_code(30) == 0, "exit code 0")
    check(open(os.path.join(c.run, APP), "rb").read() == c.v2, "version 2 installed")
    check([a["version"] for a in s.app_starts()] == ["1.0.0.0", "2.0.0.0"], "restarted once")
    watch.stop()
    # The proxy form ends with one more CR LF, which nginx takes for the start of another
    # request on the connection and logs empty when it closes.
    got = ([r["line"] for r in forward.requests() if r["line"]],
           [r["line"] for r in server.requests()] if server else [])
    forward.stop()
    if server:
        server.stop()
    return got


PACKAGE_VIA_PROXY = "GET http://127.0.0.1:%d/soft/zrvideo.zip HTTP/1.1"


@case
def static_proxy_from_the_users_settings(s, report):
    via_proxy, _ = update_with_proxy_settings(
        s, report, PROXY_DIRECT | PROXY_STATIC,
        proxy="https=127.0.0.1:9;http=127.0.0.1:%d" % (PORT + 1), bypass="<local>;*.example")
    check(via_proxy == [PACKAGE_VIA_PROXY % PORT], "the proxy was asked for the whole address: %s"
          % via_proxy)


@case
def server_in_the_bypass_list_is_reached_direct(s, report):
    via_proxy, direct = update_with_proxy_settings(
        s, report, PROXY_DIRECT | PROXY_STATIC, proxy="127.0.0.1:%d" % (PORT + 1),
        bypass="*.example; 127.0.0.*", origin=True)
    check(via_proxy == [], "nothing through the proxy: %s" % via_proxy)
    check(direct == ["GET /soft/zrvideo.zip HTTP/1.1"], "one direct request: %s" % direct)


@case
def configuration_script_names_the_proxy(s, report):
    pac = ('function FindProxyForURL(url, host) {\n'
           '  if (host == "127.0.0.1" && url.indexOf("/soft/zrvideo.zip") > 0)\n'
           '    return "PROXY 127.0.0.1:%d; DIRECT";\n'
           '  return "DIRECT";\n}\n' % (PORT + 1))
    via_proxy, _ = update_with_proxy_settings(
        s, report, PROXY_DIRECT | PROXY_SCRIPT,
        script="http://127.0.0.1:%d/proxy.pac" % (PORT + 1), pac=pac)
    check(via_proxy == ["GET /proxy.pac HTTP/1.1", PACKAGE_VIA_PROXY % PORT],
          "the script, then the package through the proxy: %s" % via_proxy)


# A run directory that needs administrator rights: here a read-only mount in the case's own
# mount namespace, which refuses even root (Wine says access denied). The updater is started as
# Explorer starts programs under UAC, un-elevated, through zr_limited_start; Wine grants "runas"
# without a prompt and, in Wine 8, without elevation, so the helper can't write either.


def protect(c):
    for argv in (["mount", "--bind", c.run, c.run],
                 ["mount", "-o", "remount,bind,ro", c.run]):
        check(subprocess.run(argv, stderr=subprocess.DEVNULL).returncode == 0,
              "could not make the run directory read-only")
    try:
        open(os.path.join(c.run, "probe.tmp"), "w").close()
        raise CaseFailed("the run directory is still writable")
    except OSError:
        pass


def start_through(s, c, *flags):
    """Starts the updater through zr_limited_start; returns (process, pid of the updater)."""
    starter = os.path.join(s.args.build, "tests", "win", "elevation", "zr_limited_start.exe")
    c.t_start = now_ms()
    p = s.wine([starter] + list(flags) + [os.path.join(c.run, "zrupdater.exe")],
               stdout=subprocess.PIPE)
    line = p.stdout.readline().decode(errors="replace").split()
    check(len(line) == 2 and line[0] == "pid", "the starter gave no pid: %s" % line)
    return p, int(line[1])


def starter_exit(p, timeout):
    try:
        out, _ = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        raise CaseFailed("the updater did not end within %ss" % timeout)
    return out.decode(errors="replace").split(), p.returncode


def failure_shown_by(s, c, watch, server, pid, report):
    """The windows as on a failed download, both of process pid; nothing asked of the server."""
    notice = watch.wait(titled(NOTICE), 30, "no notice window")
    update = watch.wait(titled(UPDATE), 30, "no update window")
    report["start_to_notice_ms"] = notice["t"] - c.t_start
    check(notice["pid"] == pid and update["pid"] == pid, "the windows are of process %d: %d, %d"
          % (pid, notice["pid"], update["pid"]))
    time.sleep(2.2)  # two ticks
    check(all(bar(e) in (None, 0) for e in watch.events()), "bar stays at 0")
    check(server.requests() == [], "no request: %s" % server.requests())
    expect_windows_open(watch)
    s.screenshot("windows-open")


@case
def protected_folder_helper_cannot_write_either(s, report):
    c = Case(s)
    c.publish(c.package_files())
    server = Nginx(s.work, c.www)
    watch = Watch(s)
    c.start_app_v1(watch)
    protect(c)
    before = tree(c.run)
    starter, first = start_through(s, c)
    helper = watch.wait(titled(NOTICE), 30, "no notice window")["pid"]
    check(helper != first, "the windows are the helper's, not the first instance's")
    check(not watch.find(lambda e: e.get("pid") == first), "the first instance shows no window")
    failure_shown_by(s, c, watch, server, helper, report)
    check(starter.poll() is None, "the first instance waits for the helper")
    for title in (UPDATE, NOTICE):
        check(s.probe("escape", title, "5000")[0] == 0, "%s closed" % title)
    out, rc = starter_exit(starter, 15)
    check(rc == 0 and out[-2:] == ["exit", "0"], "the first instance ends with 0: %s" % out)
    check(len(s.app_starts()) == 1, "nothing installed, so nothing restarted")
    check(tree(c.run) == before, "run directory unchanged")
    watch.stop()
    server.stop()


@case
def protected_folder_when_already_elevated(s, report):
    c = Case(s)
    c.publish(c.package_files())
    server = Nginx(s.work, c.www)
    watch = Watch(s)
    protect(c)
    starter, pid = start_through(s, c, "--as-is")  # Wine starts programs elevated
    failure_shown_by(s, c, watch, server, pid, report)
    others = {e["pid"] for e in watch.events() if e.get("title") in (NOTICE, UPDATE)}
    check(others == {pid}, "no helper was asked for: %s" % others)
    for title in (UPDATE, NOTICE):
        check(s.probe("escape", title, "5000")[0] == 0, "%s closed" % title)
    out, rc = starter_exit(starter, 15)
    check(rc == 0, "exit code 0: %s" % out)
    watch.stop()
    server.stop()


# ---------------------------------------------------------------------------------------------
# Self-test of the harness without the updater, the demo narrative and the speed comparison.


@case
def harness(s, report):
    os.makedirs(os.path.join(s.work, "www", "soft"))
    open(os.path.join(s.work, "www", "soft", "zrvideo.zip"), "wb").write(b"x" * 1000)
    server = Nginx(s.work, os.path.join(s.work, "www"))
    got = subprocess.run(["curl", "-s", "http://127.0.0.1:%d/soft/zrvideo.zip" % PORT],
                         capture_output=True).stdout
    check(got == b"x" * 1000, "nginx serves on the case's loopback")
    check(server.requests()[0]["status"] == 200, "access log read")
    server.stop()
    scripted = ScriptedServer(b"y" * 5000, send=1000)
    r = subprocess.run(["curl", "-s", "http://127.0.0.1:%d/x" % PORT], capture_output=True)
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
    check(s.probe("close", "Zelvar视频助手", "5000")[0] == 0, "probe closes a window")
    watch.wait(lambda e: e["event"] == "gone", 5, "window gone seen")
    s.screenshot("desktop")
    watch.stop()


def bench_case(s, report):
    """100 MB package: the updater under Wine vs curl + unzip natively, same server, same run."""
    c = Case(s)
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
    server = Nginx(s.work, c.www)
    native = os.path.join(s.work, "native")
    os.makedirs(native)
    t0 = time.time()
    subprocess.run(["curl", "-s", "-o", os.path.join(native, "zrvideo.zip"),
                    "http://127.0.0.1:%d/soft/zrvideo.zip" % PORT], check=True)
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


def demo_case(s, report):
    """The narrative of `make demo`: everything a watcher would see, with its time."""
    c = Case(s)
    c.put("video.exe", c.v1)
    c.put("zrvideo.exe", c.v1)
    c.put("data/readme.txt", b"version 1\r\n")
    before = tree(c.run)
    files = c.package_files([("media", None),
                             ("media/intro.bin", random.Random(9).randbytes(1_500_000))])
    c.publish(files)
    server = Nginx(s.work, c.www, rate=400_000)  # slow enough to watch the bar move
    watch = Watch(s)
    c.start_app_v1(watch)
    c.start()
    shots = {}
    notice = watch.wait(titled(NOTICE), 30, "no notice window")
    watch.wait(titled(UPDATE), 30, "no update window")
    watch.wait(lambda e: 0 < (bar(e) or 0) < 100, 30, "no progress seen")
    x, y, w, h = notice["rect"]
    around = (x - 8, y - 8, w + 16, h + 16)
    shots["downloading"] = s.screenshot("downloading", around)
    ok = watch.wait(box(OK_TITLE), 60, "no success box")
    watch.wait(lambda e: bar(e) == 100, 5, "the bar did not reach 100")
    shots["success"] = s.screenshot("success-box", around)
    s.probe("press-ok", OK_TITLE, "5000")
    rc = c.exit_code(30)
    app = watch.wait(titled("Zelvar视频助手 2.0.0.0"), 10, "version 2 not seen")
    time.sleep(0.3)
    x, y, w, h = app["rect"]
    shots["restarted"] = s.screenshot("restarted", (max(0, x - 4), max(0, y - 4), w + 8, h + 8))
    report["exit_code"] = rc
    report["screenshots"] = shots
    t0 = c.t_start
    lines = []
    last = {}
    for e in watch.events():
        if not e.get("title"):  # Taskkill's hidden console and the like
            continue
        key = e["hwnd"]
        desc = "%s %s" % (e["event"], json.dumps(e["title"], ensure_ascii=False))
        if e["foreground"] and e["event"] != "gone":
            desc += " (in front)"
        if e.get("class") == "#32770":
            desc += " box: %s buttons %s" % (e["texts"], e["buttons"])
        b = bar(e)
        if b is not None:
            desc += " bar %d" % b
        if e["event"] != "changed" or last.get(key) != desc:
            lines.append("%+7d ms  %s" % (e["t"] - t0, desc))
        last[key] = desc
    report["windows"] = lines
    report["bars_seen"] = sorted({bar(e) for e in watch.events() if bar(e) is not None})
    after = tree(c.run)
    report["replaced"] = sorted(k for k in after if k in before and after[k] != before[k])
    report["added"] = sorted(k for k in after if k not in before)
    report["removed"] = sorted(k for k in before if k not in after)
    report["app_starts"] = ["%+7d ms  version %s from %s" % (a["t"] - t0, a["version"], a["exe"])
                            for a in s.app_starts()]
    report["requests"] = [r["line"] + " -> %d, %d bytes" % (r["status"], r["bytes"])
                          for r in server.requests()]
    watch.stop()
    server.stop()


# ---------------------------------------------------------------------------------------------


def run_child(args):
    report = {"case": args.child}
    s = Session(args, args.child)
    try:
        t = time.time()
        if args.child == "bench":
            bench_case(s, report)
        elif args.child == "demo":
            demo_case(s, report)
        else:
            CASES[args.child](s, report)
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
        if os.path.exists(os.path.join(s.work, "windows.jsonl")):
            shutil.copy(os.path.join(s.work, "windows.jsonl"), s.artifacts)
        subprocess.run(["umount", "-l", os.path.join(s.work, "prefix")],
                       stderr=subprocess.DEVNULL)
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
            out = p.stdout.decode("utf-8", "replace")
        except subprocess.TimeoutExpired as e:
            out = (e.stdout or b"").decode("utf-8", "replace")
        lines = [l for l in out.splitlines() if l.startswith("ZR-RESULT ")]
        report = json.loads(lines[-1][10:]) if lines else {
            "case": name, "ok": False, "failure": "no result (timeout %ss?)\n%s" % (
                args.case_timeout, out[-2000:])}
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
    ap.add_argument("--wine-dir", help="holds template/ (default: SOURCE/build/wine)")
    ap.add_argument("--case", action="append", default=[])
    ap.add_argument("--self-test", action="store_true")
    ap.add_argument("--demo", action="store_true")
    ap.add_argument("--bench", type=int, metavar="MB")
    ap.add_argument("--port", type=int, default=18080)
    ap.add_argument("--case-timeout", type=int, default=120)
    ap.add_argument("--json", help="write all results here")
    ap.add_argument("--child")
    args, _ = ap.parse_known_args()
    global PORT
    PORT = args.port
    args.key = args.key or os.path.join(args.source, "tests", "fixtures", "test.key")
    args.wine_dir = args.wine_dir or os.path.join(args.source, "build", "wine")
    if args.child:
        return run_child(args)

    if not os.path.isfile(os.path.join(args.wine_dir, "template", ".zr-ready")):
        subprocess.run(["bash", "-c", 'ZR_WINE_DIR="$1"; source "$2"; wine_make_template', "-",
                        args.wine_dir, os.path.join(args.source, "scripts", "wine-session.sh")],
                       check=True)
    forward = []
    for k in ("build", "source", "probe", "standin_v1", "standin_v2", "updater", "updater_https",
              "key", "pack", "wine_dir", "bench", "port"):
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
        names = args.case or [n for n in CASES if n != "harness"]
    failed, results = run_parent(args, names)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, ensure_ascii=False, indent=1)
    print("e2e: %d of %d cases passed" % (len(results) - failed, len(results)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
