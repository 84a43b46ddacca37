#!/usr/bin/env python3
"""Runs a command with the TLS test servers up on loopback, certificates made fresh for the run.

    tls_servers.py --work DIR [--namespace] [--netns] -- COMMAND...

nginx serves www/ over TLS on one port per certificate or protocol setting, and in plain HTTP on
PLAIN; a scripted server of ours plays the faults nginx cannot (a silent peer, a trickle, a drop
without close_notify). GOOD also answers /to-plain (302 to PLAIN's /file, with a cookie), /to-ftp
(302 to an ftp URL), /to-file (302 to /file, with a cookie), /to-same-scheme (302 to
https://zr-tls.test/file, no port), /r307 (307 to /r308, which is a 308 to /file),
/to-plain-307 (307 to PLAIN's /file) and /long-header (a header over 4097 bytes). BUSY answers
/busy/N/NAME with 503 and Retry-After: 1 N times, then with /file (ranges and ETag "busy"
honoured), counting each NAME on its own.
The command finds them in its environment:

    ZR_TLS_PORT_<NAME>   the port of each server below
    ZR_TLS_PIN_*         the pins of the keys (pins.env of make_certs.sh)
    ZR_TLS_LOGS          nginx's access logs, one per server: <name>.log, a line per request:
                         status "request" "Host" "Range" "Cookie" "Referer" "If-Range";
                         old-handshakes.log has a line for each handshake that completed with
                         OLDLOG
    ZR_TLS_FILE_SIZE     size of /file, whose byte i is (i * 131 + (i >> 13)) mod 256;
                         /small is its first 1000 bytes
    SSL_CERT_FILE        a bundle of the system's roots and the test root (OpenSSL reads it)

With --namespace (for Wine, whose SChannel reads the roots from the system's bundle and the
names from /etc/hosts) the command runs in a private mount namespace where that bundle and a
hosts file naming the test hosts are bind-mounted over /etc/ssl/certs/ca-certificates.crt and
/etc/hosts; ZR_TLS_RESOLVE=1 tells it that the test names resolve. That needs root; without it
the run is skipped (exit 77).

With --netns (native runs only: under Wine the sockets belong to the wineserver, which stays
outside) the servers and the command share a loopback of their own, where DEFAULT serves GOOD's
certificate on the https port, 443, itself.
"""
import argparse
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from harness import nginx  # noqa: E402  (the frame of every nginx of the tests)
from harness.servers import LoopbackServer, parse_head, read_head  # noqa: E402  (and of ours)

FILE_SIZE = 1024 * 1024 + 1234
SMALL_SIZE = 1000

# name: (certificate, protocols, ciphers)
NGINX_SERVERS = {
    "GOOD": ("good.pem", "TLSv1.2 TLSv1.3", None),
    "TLS12": ("good.pem", "TLSv1.2", None),
    "OTHER": ("other.pem", "TLSv1.2 TLSv1.3", None),
    "EXPIRED": ("expired.pem", "TLSv1.2 TLSv1.3", None),
    "UNKNOWN": ("unknown.pem", "TLSv1.2 TLSv1.3", None),
    "USAGE": ("usage.pem", "TLSv1.2 TLSv1.3", None),
    # OpenSSL 3 allows TLS 1.0 and 1.1 only at security level 0.
    "OLD": ("good.pem", "TLSv1 TLSv1.1", "DEFAULT:@SECLEVEL=0"),
}
# On a loopback of our own (--netns) only: GOOD again, on the default port.
DEFAULT_SERVER = ("good.pem", "TLSv1.2 TLSv1.3", None)
HTTPS_PORT = 443
# Three fields of 1500 bytes: one would pass nginx's limit on a parameter.
LONG_HEADER = " ".join('add_header X-Long-%d "%s";' % (i, "x" * 1500) for i in range(3))


def pattern(size):
    return bytes((i * 131 + (i >> 13)) & 0xFF for i in range(size))


def free_ports(count):
    held = []
    for _ in range(count):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        held.append(s)
    ports = [s.getsockname()[1] for s in held]
    for s in held:
        s.close()
    return ports


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


class Nginx:
    def __init__(self, work, certs, default_port=False):
        self.work, self.certs = work, certs
        self.servers = dict(NGINX_SERVERS)
        if default_port:
            self.servers["DEFAULT"] = DEFAULT_SERVER
        self.proc = None
        self.ports = {}
        os.makedirs(os.path.join(work, "www"), exist_ok=True)
        with open(os.path.join(work, "www", "file"), "wb") as f:
            f.write(pattern(FILE_SIZE))
        with open(os.path.join(work, "www", "small"), "wb") as f:
            f.write(pattern(SMALL_SIZE))
        for _ in range(5):
            if self.start():
                return
        raise RuntimeError("nginx did not start; see %s/logs/error.log" % work)

    def start(self):
        names = [n for n in self.servers if n != "DEFAULT"] + ["PLAIN"]
        self.ports = dict(zip(names, free_ports(len(names))))
        if "DEFAULT" in self.servers:
            self.ports["DEFAULT"] = HTTPS_PORT
        w, c = self.work, self.certs
        conf = ['log_format zr \'$status "$request" "$http_host" "$http_range" "$http_cookie" '
                '"$http_referer" "$http_if_range"\';']
        for name, (cert, protocols, ciphers) in self.servers.items():
            conf += [" server {",
                     "  listen 127.0.0.1:%d ssl;" % self.ports[name],
                     "  root %s/www;" % w,
                     "  access_log %s/logs/%s.log zr;" % (w, name.lower()),
                     "  ssl_certificate %s/%s;" % (c, cert),
                     "  ssl_certificate_key %s/leaf.key;" % c,
                     "  ssl_protocols %s;" % protocols]
            if ciphers:
                conf.append("  ssl_ciphers %s;" % ciphers)
            if name == "GOOD":
                conf += ["  absolute_redirect off;",
                         '  location = /to-plain { add_header Set-Cookie "tls=1"; '
                         "return 302 http://zr-tls.test:%d/file; }" % self.ports["PLAIN"],
                         "  location = /to-ftp { return 302 ftp://zr-tls.test/file; }",
                         '  location = /to-file { add_header Set-Cookie "tls=1"; '
                         "return 302 /file; }",
                         "  location = /to-same-scheme { return 302 https://zr-tls.test/file; }",
                         "  location = /r307 { return 307 /r308; }",
                         "  location = /r308 { return 308 /file; }",
                         "  location = /to-plain-307 { return 307 http://zr-tls.test:%d/file; }"
                         % self.ports["PLAIN"],
                         '  location = /long-header { %s return 200 "x"; }' % LONG_HEADER]
            conf.append(" }")
        conf += [" server {",
                 "  listen 127.0.0.1:%d;" % self.ports["PLAIN"],
                 "  root %s/www;" % w,
                 "  access_log %s/logs/plain.log zr;" % w,
                 " }"]
        nginx.write_config(w, conf)
        self.proc = nginx.start(w)
        for _ in range(300):
            if all(accepts(p) for p in self.ports.values()):
                # Another run's nginx may hold one of the ports: ours must still be up.
                time.sleep(0.05)
                if self.proc.poll() is None:
                    return True
            if self.proc.poll() is not None:
                return False  # a port was taken meanwhile: try others
            time.sleep(0.01)
        self.stop()
        return False

    def stop(self):
        if self.proc:
            nginx.stop(self.proc)


class FaultServers:
    """One listener per fault, on the e2e harness's frame: each connection on its own thread,
    closed after its handler, a failing one (the client went, TLS refused) just ends."""

    def __init__(self, certs, logs, relay_port):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(os.path.join(certs, "good.pem"),
                                     os.path.join(certs, "leaf.key"))
        self.relay_port = relay_port
        # TLS 1.0 and 1.1 only, noting each handshake that a client let complete.
        self.old = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.old.minimum_version = ssl.TLSVersion.TLSv1
        self.old.maximum_version = ssl.TLSVersion.TLSv1_1
        self.old.set_ciphers("DEFAULT:@SECLEVEL=0")
        self.old.load_cert_chain(os.path.join(certs, "good.pem"),
                                 os.path.join(certs, "leaf.key"))
        self.old_log = os.path.join(logs, "old-handshakes.log")
        open(self.old_log, "w").close()
        self.busy_counts = {}
        self.busy_lock = threading.Lock()
        self.servers = {name: LoopbackServer(0, handler, timeout=30)
                        for name, handler in (("STALL", self.stall), ("CLOSE", self.close_at_once),
                                              ("DRIP", self.drip), ("TRUNCATE", self.truncate),
                                              ("NOTIFY", self.notify),
                                              ("OLDLOG", self.old_handshake),
                                              ("BUSY", self.busy))}
        self.ports = {name: server.port for name, server in self.servers.items()}

    @staticmethod
    def stall(conn):
        """Takes the client's hello and says nothing, until the client goes."""
        while conn.recv(4096):
            pass

    @staticmethod
    def close_at_once(conn):
        conn.recv(4096)

    def drip(self, conn):
        """nginx's handshake, one byte every 20 ms: never silent for long, never done in time."""
        upstream = socket.create_connection(("127.0.0.1", self.relay_port))
        done = threading.Event()

        def forward():
            try:
                while not done.is_set():
                    data = conn.recv(4096)
                    if not data:
                        break
                    upstream.sendall(data)
            except OSError:
                pass
            done.set()

        threading.Thread(target=forward, daemon=True).start()
        upstream.settimeout(0.5)
        try:
            while not done.is_set():
                try:
                    data = upstream.recv(4096)
                except socket.timeout:
                    continue
                if not data:
                    break
                for i in range(len(data)):
                    if done.is_set():
                        break
                    conn.sendall(data[i:i + 1])
                    time.sleep(0.02)
        finally:
            done.set()
            upstream.close()

    def old_handshake(self, conn):
        tls = self.old.wrap_socket(conn, server_side=True)
        with open(self.old_log, "a") as f:
            f.write("%s completed\n" % tls.version())
        while tls.recv(4096):
            pass

    def answer(self, conn, length, send):
        tls = self.context.wrap_socket(conn, server_side=True)
        if not read_head(tls):
            return None
        tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % length)
        tls.sendall(pattern(send))
        return tls

    def busy(self, conn):
        """/busy/N/NAME: 503 with Retry-After: 1 for the first N requests of NAME, then /file."""
        tls = self.context.wrap_socket(conn, server_side=True)
        head = read_head(tls)
        if not head:
            return
        line, fields = parse_head(head)
        path = line.split(" ")[1]
        parts = path.split("/")
        times = int(parts[2]) if len(parts) == 4 and parts[1] == "busy" else 0
        with self.busy_lock:
            seen = self.busy_counts.get(path, 0)
            self.busy_counts[path] = seen + 1
        if seen < times:
            tls.sendall(b"HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\n"
                        b"Content-Length: 0\r\n\r\n")
        else:
            body = pattern(FILE_SIZE)
            first = 0
            asked = fields.get("range", "")
            if asked.startswith("bytes=") and fields.get("if-range", '"busy"') == '"busy"':
                first = int(asked[6:].split("-")[0])
            if first:
                head = ("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes %d-%d/%d\r\n"
                        % (first, FILE_SIZE - 1, FILE_SIZE))
            else:
                head = "HTTP/1.1 200 OK\r\n"
            head += 'ETag: "busy"\r\nContent-Length: %d\r\n\r\n' % (FILE_SIZE - first)
            tls.sendall(head.encode() + body[first:])
        try:
            tls.unwrap()
        except (OSError, ssl.SSLError):
            pass

    def truncate(self, conn):
        """Part of the body, then the TCP connection ends without close_notify."""
        tls = self.answer(conn, FILE_SIZE, 30000)
        if tls:
            tls.close()  # frees the TLS state without a shutdown: no close_notify
            conn.shutdown(socket.SHUT_RDWR)

    def notify(self, conn):
        """The whole body, then close_notify, then the end."""
        tls = self.answer(conn, 30000, 30000)
        if tls:
            try:
                tls.unwrap()
            except (OSError, ssl.SSLError):
                pass  # the client ended without answering our close_notify

    def close(self):
        for server in self.servers.values():
            server.stop()


def namespace_ok():
    return subprocess.run(["unshare", "-m", "true"], stderr=subprocess.DEVNULL).returncode == 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True)
    ap.add_argument("--namespace", action="store_true")
    ap.add_argument("--netns", action="store_true")
    ap.add_argument("command", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        ap.error("no command")
    if args.namespace and not namespace_ok():
        print("tls_servers: no mount namespace here (needs root); skipped", flush=True)
        return 77
    if args.netns and os.environ.get("ZR_TLS_NETNS") != "1":
        if subprocess.run(["unshare", "-n", "true"], stderr=subprocess.DEVNULL).returncode != 0:
            print("tls_servers: no network namespace here (needs root); skipped", flush=True)
            return 77
        return subprocess.run(["unshare", "-n", sys.executable, os.path.abspath(__file__)]
                              + sys.argv[1:], env=dict(os.environ, ZR_TLS_NETNS="1")).returncode
    if args.netns:
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    certs = os.path.join(work, "certs")
    subprocess.run(["bash", os.path.join(HERE, "make_certs.sh"), certs], check=True)
    env = dict(os.environ)
    with open(os.path.join(certs, "pins.env")) as f:
        for line in f:
            k, _, v = line.strip().partition("=")
            env[k] = v
    nginx = Nginx(os.path.join(work, "nginx"), certs, default_port=args.netns)
    faults = FaultServers(certs, os.path.join(work, "nginx", "logs"), nginx.ports["GOOD"])
    try:
        for name, port in list(nginx.ports.items()) + list(faults.ports.items()):
            env["ZR_TLS_PORT_" + name] = str(port)
        env["ZR_TLS_LOGS"] = os.path.join(work, "nginx", "logs")
        env["ZR_TLS_FILE_SIZE"] = str(FILE_SIZE)
        env["SSL_CERT_FILE"] = os.path.join(certs, "bundle.pem")
        env.pop("SSL_CERT_DIR", None)
        if args.namespace:
            env["ZR_TLS_RESOLVE"] = "1"
            command = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                       'mount --bind "$1" /etc/ssl/certs/ca-certificates.crt && '
                       'mount --bind "$2" /etc/hosts && shift 2 && exec "$@"', "sh",
                       os.path.join(certs, "bundle.pem"), os.path.join(certs, "hosts")] + command
        p = subprocess.Popen(command, env=env)
        try:
            return p.wait()
        except KeyboardInterrupt:
            p.send_signal(signal.SIGINT)
            return p.wait()
    finally:
        faults.close()
        nginx.stop()


if __name__ == "__main__":
    sys.exit(main())
