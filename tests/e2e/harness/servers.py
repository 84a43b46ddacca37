"""The servers on the case's own loopback: nginx for what a real server does, and servers of ours
for the faults nginx cannot play, all on one frame (LoopbackServer, read_head, parse_head) that
the TLS suite's fault servers (tests/tls/tls_servers.py) use too."""

import os
import re
import socket
import socketserver
import threading
import time

from harness import CaseFailed, check, now_ms
from harness import nginx

TLS_HOST, TLS_PORT = "zr-tls.test", 443  # built into the https variant of the test exe


class Nginx:
    """A static server with Range support; its access log tells which requests came. With tls
    (a folder of tests/tls/make_certs.sh) it serves over TLS with the certificate for TLS_HOST.
    It listens on `address` of the case's loopback (another one is another host to the updater);
    `extra` is more of its server block (a location that answers otherwise, say)."""

    def __init__(self, work, root, port, rate=None, tls=None, address="127.0.0.1", extra=""):
        listen = "%d" % port
        if tls:
            listen = ("%d ssl; ssl_certificate %s/good.pem; ssl_certificate_key %s/leaf.key; "
                      "ssl_protocols TLSv1.2 TLSv1.3" % (port, tls, tls))
        self.dir = os.path.join(work, "nginx")
        self.log = os.path.join(self.dir, "logs", "access.log")
        nginx.write_config(self.dir, [
            "log_format zr '$msec $request_time $status $body_bytes_sent \"$request\" "
            "\"$http_range\"';",
            "access_log %s zr;" % self.log,
            "types { application/zip zip; }",
            "server { listen %s:%s; root %s; %s %s }"
            % (address, listen, root, "limit_rate %d;" % rate if rate else "", extra)])
        open(self.log, "w").close()
        self.proc = nginx.start(self.dir)
        wait_port(port, address=address)

    def requests(self):
        out = []
        for line in open(self.log, encoding="utf-8", errors="replace"):
            m = re.match(r'(\S+) (\S+) (\d+) (\d+) "(.*)" "(.*)"$', line.rstrip("\n"))
            out.append({"t": float(m[1]) * 1000, "seconds": float(m[2]), "status": int(m[3]),
                        "bytes": int(m[4]), "line": m[5], "range": m[6]})
        return out

    def stop(self):
        nginx.stop(self.proc)


def wait_port(port, timeout=5.0, address="127.0.0.1"):
    end = time.time() + timeout
    while time.time() < end:
        try:
            socket.create_connection((address, port), 0.2).close()
            return
        except OSError:
            time.sleep(0.02)
    raise CaseFailed("server on port %d did not come up" % port)


def read_head(conn):
    """A request's head up to its empty line (with whatever came after it), at most 8 KiB; b""
    when the peer closed before its end. conn may be a TLS socket."""
    head = b""
    while b"\r\n\r\n" not in head and len(head) < 8192:
        got = conn.recv(4096)
        if not got:
            return b""
        head += got
    return head


def parse_head(head):
    """The request line of a head from read_head and its header fields, names in lower case."""
    lines = head.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
    fields = {k.strip().lower(): v.strip()
              for k, _, v in (line.partition(":") for line in lines[1:] if line)}
    return lines[0], fields


class LoopbackServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    """The one frame of the tests' own servers: a TCP listener on loopback (port 0: a free one,
    see .port) that hands each connection to handle(conn) on a thread of its own and closes it
    after. A connection that fails on the way (the client went, a TLS handshake refused) just
    ends; timeout, if given, bounds each wait on it."""
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, port, handle, timeout=None):
        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                if timeout:
                    self.request.settimeout(timeout)
                try:
                    handle(self.request)
                except OSError:  # ssl.SSLError among them
                    pass

        super().__init__(("127.0.0.1", port), Handler)
        self.port = self.server_address[1]
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def stop(self):
        self.shutdown()
        self.server_close()


class RecordingServer:
    """A server of ours that notes each request that reaches it (its time, line, Range and
    If-Range, in .requests) before answer(conn, head, number) answers it; number counts from 1."""

    def __init__(self, port):
        self.requests = []
        self.lock = threading.Lock()
        self.server = LoopbackServer(port, self.handle)

    def handle(self, conn):
        head = read_head(conn)
        if not head:
            return
        line, fields = parse_head(head)
        with self.lock:
            self.requests.append({"t": now_ms(), "line": line, "range": fields.get("range"),
                                  "if_range": fields.get("if-range")})
            number = len(self.requests)
        self.answer(conn, head, number)

    def stop(self):
        self.server.stop()


class ScriptedServer(RecordingServer):
    """Answers GET with a script: the first request gets the status line, the headers and `send`
    bytes of the body (all of it without `send`, at `rate` bytes/s if given), then the connection
    is closed; later requests are closed at once (`later` "close") or answered 404."""

    def __init__(self, body, port, send=None, rate=None, later="close"):
        self.body, self.send, self.rate, self.later = body, send, rate, later
        super().__init__(port)

    def answer(self, conn, head, number):
        if number > 1 and self.send is not None:
            if self.later == "404":  # a status that ends the task without retry
                conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
            else:
                conn.shutdown(socket.SHUT_RDWR)
            return
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n"
                     b"Content-Type: application/zip\r\n\r\n" % len(self.body))
        data = self.body if self.send is None else self.body[:self.send]
        step = 8192
        for i in range(0, len(data), step):
            conn.sendall(data[i:i + step])
            if self.rate:
                time.sleep(step / self.rate)


class TunnelProxy:
    """A proxy that opens CONNECT tunnels, as the proxies of companies do for https: it logs each
    request line, answers 200 and then passes the bytes both ways to the named port on the case's
    loopback. Anything but CONNECT gets 405."""

    def __init__(self, port):
        self.lines = []
        self.server = LoopbackServer(port, self.handle)

    def handle(self, conn):
        head = read_head(conn)
        if not head:
            return
        line = head.split(b"\r\n", 1)[0].decode(errors="replace")
        self.lines.append(line)
        parts = line.split()
        if len(parts) != 3 or parts[0] != "CONNECT":
            conn.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return
        try:
            upstream = socket.create_connection(("127.0.0.1", int(parts[1].rsplit(":", 1)[1])), 5)
        except (OSError, ValueError):
            conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        rest = head.split(b"\r\n\r\n", 1)[1]
        if rest:
            upstream.sendall(rest)

        def pump(src, dst):
            try:
                while True:
                    data = src.recv(65536)
                    if not data:
                        break
                    dst.sendall(data)
            except OSError:
                pass
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        back = threading.Thread(target=pump, args=(upstream, conn), daemon=True)
        back.start()
        pump(conn, upstream)
        back.join(10)
        upstream.close()

    def stop(self):
        self.server.stop()


class FrontServer(RecordingServer):
    """What a CDN's edge does in front of the maker's server, by a script: each connection takes
    the next step, ("answer", head) sends that whole answer and closes, ("relay", cut, then)
    passes the request to the upstream port and its answer back, and after `cut` bytes of the
    answer (None: all of it) calls `then` (if given) and closes. Past the script, every
    connection is relayed whole. Strict: stop() fails the case when a step of the script was
    never asked for."""

    def __init__(self, port, upstream, steps):
        self.steps = list(steps)
        self.upstream = upstream
        super().__init__(port)

    def answer(self, conn, head, number):
        with self.lock:
            step = self.steps.pop(0) if self.steps else ("relay", None, None)
        if step[0] == "answer":
            conn.sendall(step[1])
            return
        _, cut, then = step
        upstream = socket.create_connection(("127.0.0.1", self.upstream), 5)
        upstream.sendall(head)
        passed = 0
        try:
            while cut is None or passed < cut:
                data = upstream.recv(65536)
                if not data:
                    break
                if cut is not None:
                    data = data[:cut - passed]
                conn.sendall(data)
                passed += len(data)
        finally:
            upstream.close()
        if then:
            then()

    def stop(self):
        super().stop()
        with self.lock:
            left = list(self.steps)
        check(not left, "the front's script has %d steps that no request took: %s"
              % (len(left), [step[0] for step in left]))
