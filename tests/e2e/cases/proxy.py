"""The system proxy: the user's Internet settings written where Windows keeps them, nginx on the
next port as the proxy (it serves a request for a whole address from the same folder), and
nothing on the one after it, a proxy that can't be reached."""

import os
import re
import struct
import subprocess
import time

from cases import case
from cases.failed_download import untouched_after_failed_download
from cases.success import successful_update
from harness import APP, OK_TITLE, UPDATE, CaseFailed, check, win
from harness.runlog import expect_log, run_log
from harness.servers import TLS_HOST, TLS_PORT, Nginx, TunnelProxy
from harness.update_run import UpdateRun
from harness.watch import Watch, box, titled

PROXY_DIRECT, PROXY_STATIC, PROXY_SCRIPT = 1, 2, 4
PACKAGE_VIA_PROXY = "GET http://127.0.0.1:%d/soft/zrvideo.zip HTTP/1.1"


def dead_port(s):
    """A port of the case's loopback that nothing listens on."""
    return s.port + 2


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
    check(s.wine(["regedit", "/S", win(path)]).wait() == 0, "proxy configuration written")


def update_with_proxy_config(s, report, flags, proxy="", bypass="", script="", pac=None,
                             origin=False, origin_address="127.0.0.1", proxy_server=True,
                             proxy_extra=""):
    """A whole update with this proxy configuration; returns (proxy's requests, origin's requests,
    the run log's block, with times). The origin listens on origin_address; without proxy_server
    nothing listens on the proxy's port."""
    c = UpdateRun(s)
    c.publish(c.package_files())
    if pac is not None:
        open(os.path.join(c.www, "proxy.pac"), "w").write(pac)
    forward = None
    if proxy_server:
        forward = Nginx(os.path.join(s.work, "proxy"), c.www, s.port + 1, extra=proxy_extra)
    # Else a direct request fails.
    server = Nginx(s.work, c.www, s.port, address=origin_address) if origin else None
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
    got = ([r["line"] for r in forward.requests() if r["line"]] if forward else [],
           [r["line"] for r in server.requests()] if server else [],
           run_log(c.run, with_times=True))
    for running in (forward, server):
        if running:
            running.stop()
    return got


def texts(block):
    """The run log's lines without their times."""
    return [re.sub(r"^\[ *\+\d+\.\d{3}\] ", "", line) for line in block]


def seconds_at(block, pattern):
    """The time of the first line of the block that matches pattern."""
    for line in block:
        m = re.match(r"\[ *\+(\d+\.\d{3})\] (.*)$", line)
        if re.search(pattern, m[2]):
            return float(m[1])
    raise CaseFailed("run log: nothing matches %r" % pattern)


@case
def static_proxy_from_the_users_proxy_configuration(s, report):
    via_proxy, _, log = update_with_proxy_config(
        s, report, PROXY_DIRECT | PROXY_STATIC,
        proxy="https=127.0.0.1:9;http=127.0.0.1:%d" % (s.port + 1), bypass="<local>;*.example")
    log = texts(log)
    check(via_proxy == [PACKAGE_VIA_PROXY % s.port],
          "the proxy was asked for the whole address: %s" % via_proxy)
    expect_log(log, r"^proxy: proxy 127\.0\.0\.1:%d from the user's proxy configuration; "
                    r"direct once it can't be reached 3 attempts in a row$" % (s.port + 1))


@case
def server_in_the_bypass_list_is_reached_direct(s, report):
    via_proxy, direct, log = update_with_proxy_config(
        s, report, PROXY_DIRECT | PROXY_STATIC, proxy="127.0.0.1:%d" % (s.port + 1),
        bypass="*.example; 127.0.0.*", origin=True)
    log = texts(log)
    check(via_proxy == [], "nothing through the proxy: %s" % via_proxy)
    check(direct == ["GET /soft/zrvideo.zip HTTP/1.1"], "one direct request: %s" % direct)
    expect_log(log, r"^proxy: direct: the bypass list covers 127\.0\.0\.1$")


@case
def configuration_script_names_the_proxy(s, report):
    pac = ('function FindProxyForURL(url, host) {\n'
           '  if (host == "127.0.0.1" && url.indexOf("/soft/zrvideo.zip") > 0)\n'
           '    return "PROXY 127.0.0.1:%d; DIRECT";\n'
           '  return "DIRECT";\n}\n' % (s.port + 1))
    via_proxy, _, log = update_with_proxy_config(
        s, report, PROXY_DIRECT | PROXY_SCRIPT,
        script="http://127.0.0.1:%d/proxy.pac" % (s.port + 1), pac=pac)
    log = texts(log)
    check(via_proxy == ["GET /proxy.pac HTTP/1.1", PACKAGE_VIA_PROXY % s.port],
          "the script, then the package through the proxy: %s" % via_proxy)
    # Whichever look-up the system has, the script's list ends in its direct entry.
    expect_log(log, r"^proxy: the proxy look-up's list for 127\.0\.0\.1: proxy 127\.0\.0\.1:%d, "
                    r"direct( \(the last ours: .*\))?$" % (s.port + 1))


@case
def https_package_through_the_proxys_tunnel(s, report):
    """The https variant of the exe behind a proxy that the user's proxy configuration names for
    https: the package comes through the proxy's CONNECT tunnel, TLS end to end with the server."""
    check(s.args.updater_https, "no --updater-https: the https variant of the exe")
    certs = os.path.join(s.work, "certs")
    subprocess.run(["bash", os.path.join(s.args.source, "tests", "tls", "make_certs.sh"), certs],
                   check=True, stdout=subprocess.DEVNULL)
    for name, over in (("bundle.pem", "/etc/ssl/certs/ca-certificates.crt"),
                       ("hosts", "/etc/hosts")):
        r = subprocess.run(["mount", "--bind", os.path.join(certs, name), over],
                           capture_output=True)
        check(r.returncode == 0, "could not bind-mount %s over %s: %s" % (name, over, r.stderr))
    proxy = TunnelProxy(s.port + 1)
    set_user_proxy(s, PROXY_DIRECT | PROXY_STATIC,
                   proxy="http=127.0.0.1:9;https=127.0.0.1:%d" % (s.port + 1), bypass="<local>")
    c = UpdateRun(s, updater=s.args.updater_https)
    _, server = successful_update(s, c, report, tls=certs)
    proxy.stop()
    check(proxy.lines == ["CONNECT %s:%d HTTP/1.1" % (TLS_HOST, TLS_PORT)],
          "one tunnel through the proxy: %s" % proxy.lines)
    reqs = server.requests()
    check(len(reqs) == 1 and reqs[0]["line"] == "GET /soft/zrvideo.zip HTTP/1.1",
          "one GET over TLS in the tunnel: %s" % reqs)


@case
def configuration_script_whose_first_proxy_is_down(s, report):
    """The script's first way can't be reached: the next attempt takes the next way at once,
    without the retry wait. (Wine's look-up gives the script's first proxy alone; the route then
    ends in a direct entry of the updater's own.)"""
    dead = dead_port(s)
    pac = ('function FindProxyForURL(url, host) {\n'
           '  if (url.indexOf("/soft/zrvideo.zip") > 0)\n'
           '    return "PROXY 127.0.0.1:%d; DIRECT";\n'
           '  return "DIRECT";\n}\n' % dead)
    _, direct, block = update_with_proxy_config(
        s, report, PROXY_DIRECT | PROXY_SCRIPT, script="http://127.0.0.1:%d/proxy.pac" % s.port,
        pac=pac, origin=True, proxy_server=False)
    check(direct == ["GET /proxy.pac HTTP/1.1", "GET /soft/zrvideo.zip HTTP/1.1"],
          "the script, then the package direct: %s" % direct)
    failed = r"^attempt at 127\.0\.0\.1:%d \(entry 1 of 2\): the proxy could not be reached: " \
             r".*; retry 1 of 999 at once$" % dead
    direct_request = r"^request: GET /soft/zrvideo\.zip HTTP/1\.1 to 127\.0\.0\.1:%d " \
                     r"\(direct, entry 2 of 2\)$" % s.port
    expect_log(texts(block),
               r"^proxy: the proxy look-up's list for 127\.0\.0\.1: proxy 127\.0\.0\.1:%d, "
               r"direct( \(the last ours: .*\))?$" % dead,
               failed,
               r"^proxy 127\.0\.0\.1:%d could not be reached \(.*\): the next attempt takes "
               r"direct \(entry 2 of 2\)$" % dead,
               direct_request,
               r"^the connection completed the file$")
    moved = seconds_at(block, direct_request) - seconds_at(block, failed)
    report["move_s"] = round(moved, 3)
    check(moved < 1.0, "the next way was taken at once, not after the retry wait: %.3f s" % moved)


@case
def static_proxy_that_nothing_listens_on(s, report):
    """Three attempts in a row that can't reach the user's static proxy, two retry waits between
    them, then a direct connection at once."""
    dead = dead_port(s)
    _, direct, block = update_with_proxy_config(
        s, report, PROXY_DIRECT | PROXY_STATIC, proxy="127.0.0.1:%d" % dead, origin=True,
        proxy_server=False)
    check(direct == ["GET /soft/zrvideo.zip HTTP/1.1"], "one direct request: %s" % direct)
    attempt = r"^attempt at 127\.0\.0\.1:%d \(entry 1 of 2\): the proxy could not be reached: " \
              r".*; retry " % dead
    turn = r"^proxy 127\.0\.0\.1:%d could not be reached \(.*\)" % dead
    expect_log(texts(block),
               r"^proxy: proxy 127\.0\.0\.1:%d from the user's proxy configuration; direct once "
               r"it can't be reached 3 attempts in a row$" % dead,
               attempt + r"1 of 999 in \d+ ms$",
               turn + r", 1 of 3 attempts in a row before direct$",
               attempt + r"2 of 999 in \d+ ms$",
               turn + r", 2 of 3 attempts in a row before direct$",
               attempt + r"3 of 999 at once$",
               turn + r", 3 attempts in a row: the next attempt takes direct \(entry 2 of 2\)$",
               r"^request: GET /soft/zrvideo\.zip HTTP/1\.1 to 127\.0\.0\.1:%d "
               r"\(direct, entry 2 of 2\)$" % s.port,
               r"^the connection completed the file$")


@case
def redirect_to_a_server_the_bypass_list_covers(s, report):
    """The proxy's answer sends the download to another server, which the bypass list covers:
    the user's rules hold for the new address, and it is fetched direct."""
    there = "http://127.0.0.2:%d/soft/zrvideo.zip" % s.port
    via_proxy, direct, block = update_with_proxy_config(
        s, report, PROXY_DIRECT | PROXY_STATIC, proxy="127.0.0.1:%d" % (s.port + 1),
        bypass="<local>;127.0.0.2", origin=True, origin_address="127.0.0.2",
        proxy_extra="location = /soft/zrvideo.zip { return 302 %s; }" % there)
    check(via_proxy == [PACKAGE_VIA_PROXY % s.port], "one request through the proxy: %s"
          % via_proxy)
    check(direct == ["GET /soft/zrvideo.zip HTTP/1.1"], "one direct request there: %s" % direct)
    expect_log(texts(block),
               r"^proxy: proxy 127\.0\.0\.1:%d from the user's proxy configuration; "
               % (s.port + 1),
               r"^request: GET http://127\.0\.0\.1:%d/soft/zrvideo\.zip HTTP/1\.1 to "
               r"127\.0\.0\.1:%d through the proxy 127\.0\.0\.1:%d \(entry 1 of 2\)$"
               % (s.port, s.port, s.port + 1),
               r"^answer: HTTP/1\.1 302 .*; Location: %s$" % re.escape(there),
               r"^proxy for %s: direct: the bypass list covers 127\.0\.0\.2$" % re.escape(there),
               r"^request: GET /soft/zrvideo\.zip HTTP/1\.1 to 127\.0\.0\.2:%d$" % s.port,
               r"^the connection completed the file$")


@case
def proxy_that_asks_for_a_password_is_never_skipped(s, report):
    """A proxy that answers is the way, whatever it answers: its 407 fails the download as any
    refusal does, and the server is never tried direct."""
    c = UpdateRun(s)
    c.publish(c.package_files())
    forward = Nginx(os.path.join(s.work, "proxy"), c.www, s.port + 1,
                    extra='add_header Proxy-Authenticate "Basic realm=corp" always; return 407;')
    server = Nginx(s.work, c.www, s.port)
    set_user_proxy(s, PROXY_DIRECT | PROXY_STATIC, proxy="127.0.0.1:%d" % (s.port + 1))
    watch = Watch(s)
    c.start_app_v1(watch)
    c.start()
    watch.wait(titled(UPDATE), 30, "no update window")
    end = time.time() + 20
    while time.time() < end:
        try:
            if any(l.startswith("download ended with ") for l in run_log(c.run)):
                break
        except CaseFailed:
            pass  # not written yet
        time.sleep(0.05)
    untouched_after_failed_download(s, c, watch, report)
    watch.stop()
    asked = [r for r in forward.requests() if r["line"]]
    check(len(asked) == 1 and asked[0]["status"] == 407 and
          asked[0]["line"] == PACKAGE_VIA_PROXY % s.port, "one request, 407: %s" % asked)
    check(server.requests() == [], "nothing direct: %s" % server.requests())
    forward.stop()
    server.stop()
    log = run_log(c.run)
    expect_log(log,
               r"^proxy: proxy 127\.0\.0\.1:%d from the user's proxy configuration; "
               % (s.port + 1),
               r"^request: GET http://127\.0\.0\.1:%d/soft/zrvideo\.zip HTTP/1\.1 to "
               r"127\.0\.0\.1:%d through the proxy 127\.0\.0\.1:%d \(entry 1 of 2\)$"
               % (s.port, s.port, s.port + 1),
               r"^answer: HTTP/1\.1 407 ",
               r"^the connection failed: the server's answer is refused: protocol error: "
               r"HTTP 407$",
               r"^download ended with 0 of 0 bytes: nothing is installed$")
    check(not any("retry" in l for l in log), "no retry: %s" % log)
