"""The system proxy: the user's Internet settings written where Windows keeps them, nginx on the
next port as the proxy (it serves a request for a whole address from the same folder)."""

import os
import struct
import subprocess

from cases import case
from cases.success import successful_update
from harness import APP, OK_TITLE, check, win
from harness.runlog import expect_log, run_log
from harness.servers import TLS_HOST, TLS_PORT, Nginx, TunnelProxy
from harness.update_run import UpdateRun
from harness.watch import Watch, box

PROXY_DIRECT, PROXY_STATIC, PROXY_SCRIPT = 1, 2, 4
PACKAGE_VIA_PROXY = "GET http://127.0.0.1:%d/soft/zrvideo.zip HTTP/1.1"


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
    """A whole update with these settings; returns (proxy's requests, origin's requests, the run
    log's block)."""
    c = UpdateRun(s)
    c.publish(c.package_files())
    if pac is not None:
        open(os.path.join(c.www, "proxy.pac"), "w").write(pac)
    forward = Nginx(os.path.join(s.work, "proxy"), c.www, s.port + 1)
    server = Nginx(s.work, c.www, s.port) if origin else None  # else a direct request fails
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
           [r["line"] for r in server.requests()] if server else [], run_log(c.run))
    forward.stop()
    if server:
        server.stop()
    return got


@case
def static_proxy_from_the_users_settings(s, report):
    via_proxy, _, log = update_with_proxy_settings(
        s, report, PROXY_DIRECT | PROXY_STATIC,
        proxy="https=127.0.0.1:9;http=127.0.0.1:%d" % (s.port + 1), bypass="<local>;*.example")
    check(via_proxy == [PACKAGE_VIA_PROXY % s.port],
          "the proxy was asked for the whole address: %s" % via_proxy)
    expect_log(log, r"^proxy: proxy 127\.0\.0\.1:%d from the user's settings; direct once it "
                    r"can't be reached 3 attempts in a row$" % (s.port + 1))


@case
def server_in_the_bypass_list_is_reached_direct(s, report):
    via_proxy, direct, log = update_with_proxy_settings(
        s, report, PROXY_DIRECT | PROXY_STATIC, proxy="127.0.0.1:%d" % (s.port + 1),
        bypass="*.example; 127.0.0.*", origin=True)
    check(via_proxy == [], "nothing through the proxy: %s" % via_proxy)
    check(direct == ["GET /soft/zrvideo.zip HTTP/1.1"], "one direct request: %s" % direct)
    expect_log(log, r"^proxy: direct: the bypass list covers 127\.0\.0\.1$")


@case
def configuration_script_names_the_proxy(s, report):
    pac = ('function FindProxyForURL(url, host) {\n'
           '  if (host == "127.0.0.1" && url.indexOf("/soft/zrvideo.zip") > 0)\n'
           '    return "PROXY 127.0.0.1:%d; DIRECT";\n'
           '  return "DIRECT";\n}\n' % (s.port + 1))
    via_proxy, _, log = update_with_proxy_settings(
        s, report, PROXY_DIRECT | PROXY_SCRIPT,
        script="http://127.0.0.1:%d/proxy.pac" % (s.port + 1), pac=pac)
    check(via_proxy == ["GET /proxy.pac HTTP/1.1", PACKAGE_VIA_PROXY % s.port],
          "the script, then the package through the proxy: %s" % via_proxy)
    # Whichever look-up the system has, the script's list ends in its direct entry.
    expect_log(log, r"^proxy: the proxy look-up's list for 127\.0\.0\.1: proxy 127\.0\.0\.1:%d, "
                    r"direct( \(the last ours: .*\))?$" % (s.port + 1))


@case
def https_package_through_the_proxys_tunnel(s, report):
    """The https variant of the exe behind a proxy that the user's settings name for https: the
    package comes through the proxy's CONNECT tunnel, TLS end to end with the server."""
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
