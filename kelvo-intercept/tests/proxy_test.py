#!/usr/bin/python3
"""The framework run as a pass-through proxy against real clients and servers on 127.0.0.1.

Usage: proxy_test.py PATH_TO_intercept_passthrough
"""
import http.server
import json
import os
import shutil
import signal
import socket
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

PROXY_BIN = None


def wait_for(cond, timeout=5.0):
    end = time.time() + timeout
    while time.time() < end:
        if cond():
            return True
        time.sleep(0.01)
    return cond()


class Upstream(http.server.BaseHTTPRequestHandler):
    """Echoes what it received as JSON; a few paths behave badly on purpose."""
    protocol_version = "HTTP/1.1"
    heads = []  # paths whose head has arrived, before their body is read
    seen = []  # (method, path, header pairs as received, body)
    events = {}

    def log_message(self, *a):
        pass

    def _body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b""):
                        pass
                    return out
                out += self.rfile.read(size)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length", "0"))
        return self.rfile.read(n)

    def _echo(self):
        Upstream.heads.append(self.path)
        body = self._body()
        Upstream.seen.append((self.command, self.path, list(self.headers.items()), body))
        p = self.path
        if p.startswith("/status/"):
            code = int(p.split("/")[2])
            self.send_response_only(code, "Custom")
            if code not in (204, 304) and code >= 200:
                self.send_header("Content-Length", "2")
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(b"ok")
            else:
                self.end_headers()
            return
        if p == "/big":
            size = 8 * 1024 * 1024
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            chunk = bytes(range(256)) * 256
            for _ in range(size // len(chunk)):
                self.wfile.write(chunk)
            return
        if p == "/chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for part in (b"hello ", b"chunked ", b"world"):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.write(b"0\r\nX-Trailer: yes\r\n\r\n")
            return
        if p == "/reset":
            self.send_response(200)
            self.send_header("Content-Length", "100000")
            self.end_headers()
            self.wfile.write(b"x" * 1000)
            self.wfile.flush()
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            self.connection.close()
            self.close_connection = True
            return
        if p == "/close-delimited":
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end")
            self.close_connection = True
            return
        if p == "/no-reason":
            self.wfile.write(b"HTTP/1.1 200\r\nContent-Length: 2\r\nX-Up: 1\r\n\r\nok")
            return
        if p == "/bare-lf":
            self.wfile.write(b"HTTP/1.1 201 Made\nContent-Length: 2\nX-Up: 1\n\nok")
            return
        if p == "/bad-framing":
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n")
            self.close_connection = True
            return
        if p.startswith("/slow"):
            # Waits for the proxy to go away (or 5 s), and records which came first.
            self.connection.settimeout(5)
            try:
                gone = self.connection.recv(1) == b""
            except socket.timeout:
                gone = False
            Upstream.events[p] = "closed" if gone else "timeout"
            if not gone:
                self.send_response(200)
                self.send_header("Content-Length", "4")
                self.end_headers()
                self.wfile.write(b"slow")
            self.close_connection = True
            return
        if p == "/stall-head" or p == "/stall-body":
            # Sends nothing (or a head and part of the body), then waits for the proxy to let go.
            if p == "/stall-body":
                self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789")
                self.wfile.flush()
            self.connection.settimeout(10)
            try:
                gone = self.connection.recv(1) == b""
            except socket.timeout:
                gone = False
            Upstream.events[p] = ("closed" if gone else "timeout", time.time())
            self.close_connection = True
            return
        if p == "/trickle":
            # A long poll that turns into an event stream: every gap is shorter than the limit.
            time.sleep(0.3)
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(8):
                self.wfile.write(b"6\r\nevent%d\r\n" % i)
                self.wfile.flush()
                time.sleep(0.3)
            self.wfile.write(b"0\r\n\r\n")
            return
        if p.startswith("/wait"):
            time.sleep(0.5)
        out = json.dumps({"method": self.command, "path": self.path, "headers": list(self.headers.items()),
                          "body": body.decode("latin-1")}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(out)

    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = _echo


class ThreadingServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class EchoTcp(socketserver.BaseRequestHandler):
    """Raw echo until the peer half-closes, then a last line and a close."""

    def handle(self):
        data = b""
        while True:
            b = self.request.recv(65536)
            if not b:
                break
            data += b
            self.request.sendall(b)
        self.request.sendall(b"|bye")
        self.request.close()


class ThreadingTcp(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


def start_proxy(*args, env=None):
    e = dict(os.environ)
    e.update(env or {})
    p = subprocess.Popen([PROXY_BIN, "--port", "0", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=e)
    line = p.stdout.readline().decode()
    assert line.startswith("listening on"), line
    return p, int(line.split()[-1])


def stop_proxy(p):
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def raw(port, data, timeout=5.0, half_close=False):
    """Sends bytes to the proxy and returns everything it answers until it closes."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(data)
    if half_close:
        s.shutdown(socket.SHUT_WR)
    out = read_to_close(s)
    s.close()
    return out


def ask(s, url):
    """Sends a GET of `url` on the open connection `s`; its answer's head and what came with it."""
    s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % url).encode())
    got = b""
    while b"\r\n\r\n" not in got:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
    return got


def read_to_close(s):
    """Everything the peer sends until it closes; "<timeout>" marks a peer that did not."""
    out = b""
    try:
        while True:
            b = s.recv(65536)
            if not b:
                return out
            out += b
    except socket.timeout:
        return out + b"<timeout>"


def accepted(pid, port, clients):
    """How many of the `clients` (sockets connected to `port`) the process `pid` holds the
    accepted end of, read from Linux's /proc: a connection still in the listener's backlog has
    no descriptor."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue  # closed meanwhile
        if link.startswith("socket:["):
            inodes.add(link[8:-1])
    wanted = {c.getsockname()[1] for c in clients}
    held = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                local, remote, inode = int(fields[1].rsplit(":", 1)[1], 16), int(fields[2].rsplit(":", 1)[1], 16), fields[9]
                if local == port and remote in wanted and inode in inodes:
                    held.add(remote)
    return len(held)


def curl(*args):
    r = subprocess.run(["curl", "-sS", "--max-time", "10", *args], capture_output=True)
    return r.returncode, r.stdout, r.stderr.decode()


class ProxyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.up = ThreadingServer(("127.0.0.1", 0), Upstream)
        cls.up_port = cls.up.server_address[1]
        threading.Thread(target=cls.up.serve_forever, daemon=True).start()
        cls.echo = ThreadingTcp(("127.0.0.1", 0), EchoTcp)
        cls.echo_port = cls.echo.server_address[1]
        threading.Thread(target=cls.echo.serve_forever, daemon=True).start()
        cls.proxy, cls.port = start_proxy()

    @classmethod
    def tearDownClass(cls):
        stop_proxy(cls.proxy)
        cls.up.shutdown()
        cls.echo.shutdown()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.up_port, path)

    def proxied(self, path, *args):
        return curl("-x", "http://127.0.0.1:%d" % self.port, *args, self.url(path))

    def test_get_through_curl(self):
        rc, out, err = self.proxied("/hello?x=1")
        self.assertEqual(rc, 0, err)
        seen = json.loads(out)
        self.assertEqual(seen["path"], "/hello?x=1")
        names = [n for n, _ in seen["headers"]]
        self.assertIn("Host", names)
        self.assertNotIn("Proxy-Connection", names)
        self.assertEqual(dict(seen["headers"])["Host"], "127.0.0.1:%d" % self.up_port)

    def test_forwarded_headers(self):
        req = ("GET %s HTTP/1.1\r\nHost: wrong.example\r\ncookie: a=1\r\nX-MiXed-Case: v\r\n"
               "Connection: close, X-Drop-Me\r\nX-Drop-Me: 1\r\nKeep-Alive: 5\r\nCookie: b=2\r\n\r\n" % self.url("/h"))
        out = raw(self.port, req.encode())
        self.assertTrue(out.startswith(b"HTTP/1.1 200"), out[:200])
        seen = json.loads(out.split(b"\r\n\r\n", 1)[1])
        headers = seen["headers"]
        self.assertIn(["X-MiXed-Case", "v"], headers)  # arrival spelling kept
        self.assertEqual([v for n, v in headers if n.lower() == "cookie"], ["a=1; b=2"])
        self.assertEqual(dict((n.lower(), v) for n, v in headers)["host"], "127.0.0.1:%d" % self.up_port)
        for gone in ("x-drop-me", "keep-alive", "connection"):
            self.assertNotIn(gone, [n.lower() for n, _ in headers])
        self.assertIn(b"\r\nConnection: close\r\n", out)

    def test_host_without_default_port(self):
        # Port 80 is the default for http, so the Host header carries none; nothing listens
        # there, so the answer is a 502, and that is fine: only the framing is looked at.
        out = raw(self.port, b"GET http://127.0.0.1:80/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        self.assertTrue(out.startswith(b"HTTP/1.1 502"), out[:100])

    def test_keep_alive_and_pipelining(self):
        one = ("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % self.url("/a")).encode()
        last = ("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % self.url("/b")).encode()
        out = raw(self.port, one + one + last)
        self.assertEqual(out.count(b"HTTP/1.1 200"), 3, out)

    def test_chunked_request_and_response(self):
        body = b"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"
        req = ("POST %s HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" % self.url("/post")).encode()
        out = raw(self.port, req + body)
        seen = json.loads(out.split(b"\r\n\r\n", 1)[1])
        self.assertEqual(seen["body"], "hello world")
        rc, out, err = self.proxied("/chunked", "--raw", "-D", "-")
        self.assertIn(b"Transfer-Encoding: chunked", out)
        self.assertIn(b"X-Trailer: yes", out)
        rc, out, err = self.proxied("/chunked")
        self.assertEqual(out, b"hello chunked world")

    def test_framing_is_redone_for_each_side(self):
        # A body delimited by the upstream closing reaches an HTTP/1.1 client chunked.
        out = raw(self.port, ("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % self.url("/close-delimited")).encode())
        head, body = out.split(b"\r\n\r\n", 1)
        self.assertIn(b"Transfer-Encoding: chunked", head)
        self.assertEqual(body, b"d\r\nuntil the end\r\n0\r\n\r\n")
        # A chunked body reaches an HTTP/1.0 client delimited by the close.
        out = raw(self.port, ("GET %s HTTP/1.0\r\n\r\n" % self.url("/chunked")).encode())
        head, body = out.split(b"\r\n\r\n", 1)
        self.assertNotIn(b"chunked", head.lower())
        self.assertIn(b"Connection: close", head)
        self.assertEqual(body, b"hello chunked world")

    def test_expect_100_continue(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        s.sendall(("PUT %s HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n" % self.url("/put")).encode())
        first = s.recv(4096)
        self.assertTrue(first.startswith(b"HTTP/1.1 100 Continue\r\n\r\n"), first)
        s.sendall(b"data")
        out = first[len(b"HTTP/1.1 100 Continue\r\n\r\n"):]
        while b"}" not in out:
            b = s.recv(65536)
            if not b:
                break
            out += b
        s.close()
        self.assertIn(b'"body": "data"', out)
        rc, out, err = self.proxied("/put", "-H", "Expect: 100-continue", "--data-binary", "x" * 2000)
        self.assertEqual(json.loads(out)["body"], "x" * 2000)

    def test_no_body_statuses_and_odd_status(self):
        for code in (204, 304):
            rc, out, err = self.proxied("/status/%d" % code, "-D", "-")
            self.assertIn(b"HTTP/1.1 %d" % code, out)
            self.assertTrue(out.endswith(b"\r\n\r\n"), out)
        rc, out, err = self.proxied("/status/599", "-D", "-")
        self.assertTrue(out.startswith(b"HTTP/1.1 599 Custom"), out)
        out = raw(self.port, ("HEAD %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % self.url("/status/200")).encode())
        self.assertTrue(out.startswith(b"HTTP/1.1 200"), out)
        self.assertTrue(out.endswith(b"\r\n\r\n"), out)

    def test_malformed_requests_get_4xx_and_are_never_forwarded(self):
        u = self.url("/smuggle").encode()
        cases = [
            (b"POST " + u + b" HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400),
            (b"POST " + u + b" HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 400),
            (b"POST " + u + b" HTTP/1.1\r\nHost: x\r\nContent-Length: 5x\r\n\r\nhello", 400),
            (b"POST " + u + b" HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 400),
            (b"POST " + u + b" HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n", 400),
            (b"GARBAGE\r\n\r\n", 400),
            (b"THIS IS NOT HTTP\r\n\r\n", 400),
            (b"GET " + u + b"/a b HTTP/1.1\r\nHost: x\r\n\r\n", 400),
            (b"GET " + u.replace(b"://", b"://u:p@") + b" HTTP/1.1\r\nHost: x\r\n\r\n", 400),
            (b"GET " + u + b"#frag HTTP/1.1\r\nHost: x\r\n\r\n", 400),
            (b"CONNECT 127.0.0.1:%d garbage\r\n\r\n" % self.up_port, 400),
            (b"GET " + u + b" HTTP/1.1\rHost: x\r\n\r\n", 400),
            (b"GET " + u + b" HTTP/1.1\r\nHost: x\rX: y\r\n\r\n", 400),
            (b"POST " + u + b" HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400),
            (b"GET " + u + b" HTTP/1.1\r\nHost: x\r\nBad\x00Header: 1\r\n\r\n", 400),
            (b"GET " + u + b" HTTP/1.1\r\nHost: x\r\nhost: y\r\n\r\n", 400),
            (b"GET " + u + b" HTTP/1.0\r\nHost: x\r\nHost: x\r\n\r\n", 400),
            (b"GET " + u + b" HTTP/2.0\r\nHost: x\r\n\r\n", 505),
            (b"GET " + u + b"?" + b"a" * 20000 + b" HTTP/1.1\r\nHost: x\r\n\r\n", 414),
            (b"GET " + u + b"?" + b"a" * 70000 + b" HTTP/1.1\r\nHost: x\r\n\r\n", 414),
            (b"GET " + u + b" HTTP/1.1\r\nHost: x\r\n" + b"X-Big: " + b"b" * 70000 + b"\r\n\r\n", 431),
        ]
        before = len([s for s in Upstream.seen if s[1].startswith("/smuggle")])
        for data, status in cases:
            out = raw(self.port, data)
            self.assertTrue(out.startswith(b"HTTP/1.1 %d" % status), (data[:80], out[:120]))
        # A bad chunk size is found in the body, after the head went out: the upstream never
        # gets a complete request and the client gets a 400.
        out = raw(self.port, b"POST " + u + b" HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n")
        self.assertTrue(out.startswith(b"HTTP/1.1 400"), out[:120])
        after = len([s for s in Upstream.seen if s[1].startswith("/smuggle")])
        self.assertEqual(before, after)
        rc, out, err = self.proxied("/still-alive")
        self.assertEqual(rc, 0, err)

    def test_http10_request_with_transfer_encoding_closes(self):
        # Whatever follows such a request could be read two ways: nothing after it is served.
        u = self.url("/te10").encode()
        out = raw(self.port, b"POST " + u + b" HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n"
                  b"0\r\n\r\nGET " + u + b" HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertTrue(out.startswith(b"HTTP/1.1 400"), out[:120])
        self.assertEqual(out.count(b"HTTP/1.1 "), 1, out)
        self.assertFalse([s for s in Upstream.seen if s[1] == "/te10"])

    def test_port_that_is_no_port_is_refused(self):
        for target in (b"http://127.0.0.1:65536/a", b"http://127.0.0.1:8o8o/a", b"http://127.0.0.1:99999999999/a"):
            out = raw(self.port, b"GET " + target + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            self.assertTrue(out.startswith(b"HTTP/1.1 400"), (target, out[:120]))
        out = raw(self.port, b"CONNECT 127.0.0.1:65536 HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertTrue(out.startswith(b"HTTP/1.1 400"), out[:120])

    def test_bare_lf_heads_from_clients(self):
        one = ("GET %s HTTP/1.1\nHost: x\nX-Mark: lf\n\n" % self.url("/lf1")).encode()
        last = ("POST %s HTTP/1.1\r\nHost: x\nContent-Length: 3\nConnection: close\r\n\nabc" % self.url("/lf2")).encode()
        out = raw(self.port, one + last)
        self.assertEqual(out.count(b"HTTP/1.1 200"), 2, out)
        seen = {s[1]: s for s in Upstream.seen if s[1] in ("/lf1", "/lf2")}
        self.assertIn(("X-Mark", "lf"), seen["/lf1"][2])
        self.assertEqual(seen["/lf2"][3], b"abc")

    def test_heads_real_servers_send(self):
        # No reason phrase, and bare LF line ends: relayed as the server meant them.
        rc, out, err = self.proxied("/no-reason", "-D", "-")
        self.assertEqual(rc, 0, err)
        self.assertTrue(out.startswith(b"HTTP/1.1 200 OK\r\n"), out)
        self.assertIn(b"X-Up: 1\r\n", out)
        self.assertTrue(out.endswith(b"\r\n\r\nok"), out)
        rc, out, err = self.proxied("/bare-lf", "-D", "-")
        self.assertEqual(rc, 0, err)
        self.assertTrue(out.startswith(b"HTTP/1.1 201 Made\r\n"), out)
        self.assertIn(b"X-Up: 1\r\n", out)
        self.assertTrue(out.endswith(b"\r\n\r\nok"), out)

    def test_bad_upstream_framing_is_an_upstream_error(self):
        rc, out, err = self.proxied("/bad-framing", "-D", "-")
        self.assertTrue(out.startswith(b"HTTP/1.1 502"), out)
        self.assertIn(b"invalid upstream response", out)

    def test_upstream_down_and_own_listener(self):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        dead = s.getsockname()[1]
        s.close()
        rc, out, err = curl("-x", "http://127.0.0.1:%d" % self.port, "http://127.0.0.1:%d/" % dead)
        self.assertIn(b"Connection refused", out)
        for host in ("127.0.0.1", "localhost", "0.0.0.0"):
            rc, out, err = curl("-x", "http://127.0.0.1:%d" % self.port, "-D", "-", "http://%s:%d/loop" % (host, self.port))
            self.assertTrue(out.startswith(b"HTTP/1.1 502"), (host, out))
            self.assertIn(b"own listener", out)
        out = raw(self.port, b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: x\r\n\r\n" % self.port)
        self.assertTrue(out.startswith(b"HTTP/1.1 502"), out)
        self.assertIn(b"own listener", out)
        out = raw(self.port, b"GET /origin-form HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        self.assertTrue(out.startswith(b"HTTP/1.1 502"), out)

    def test_connect_relay_with_half_close(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (self.echo_port, self.echo_port))
        head = s.recv(4096)
        self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
        s.sendall(b"ping")
        self.assertEqual(s.recv(4), b"ping")
        s.shutdown(socket.SHUT_WR)
        rest = b""
        while True:
            b = s.recv(4096)
            if not b:
                break
            rest += b
        self.assertEqual(rest, b"|bye")
        s.close()

    def test_large_download_streams(self):
        rc, out, err = self.proxied("/big")
        self.assertEqual(rc, 0, err)
        self.assertEqual(len(out), 8 * 1024 * 1024)
        self.assertEqual(out[:512], bytes(range(256)) * 2)

    def test_upstream_reset_mid_body(self):
        rc, out, err = self.proxied("/reset")
        self.assertNotEqual(rc, 0)
        self.assertLess(len(out), 100000)
        rc, out, err = self.proxied("/after-reset")
        self.assertEqual(rc, 0, err)

    def test_client_disconnects_mid_body(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        s.sendall(("POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" % self.url("/partial")).encode() + b"y" * 10)
        # Left while its body is being forwarded.
        self.assertTrue(wait_for(lambda: "/partial" in Upstream.heads))
        s.close()
        rc, out, err = self.proxied("/after-partial")
        self.assertEqual(rc, 0, err)

    def test_client_gone_cancels_forward(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % self.url("/slow-cancel")).encode())
        self.assertTrue(wait_for(lambda: any(x[1] == "/slow-cancel" for x in Upstream.seen)))
        s.close()
        self.assertTrue(wait_for(lambda: "/slow-cancel" in Upstream.events, 8))
        self.assertEqual(Upstream.events["/slow-cancel"], "closed")

    def test_client_gone_on_a_kept_connection(self):
        # Later requests of a connection are watched as well as its first: the wait for each
        # next request takes over the last exchange's watch, and the next exchange starts anew.
        s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        for i in range(3):
            got = ask(s, self.url("/kept-%d" % i))
            self.assertTrue(got.startswith(b"HTTP/1.1 200"), got)
        s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % self.url("/slow-kept")).encode())
        self.assertTrue(wait_for(lambda: any(x[1] == "/slow-kept" for x in Upstream.seen)))
        s.close()
        self.assertTrue(wait_for(lambda: "/slow-kept" in Upstream.events, 8))
        self.assertEqual(Upstream.events["/slow-kept"], "closed")


class TunnelInterceptTest(unittest.TestCase):
    """CONNECT tunnels chosen for interception: plain HTTP and TLS inside."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        cls.cert = os.path.join(cls.tmp, "c.pem")
        cls.key = os.path.join(cls.tmp, "k.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", cls.key, "-out", cls.cert,
                        "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                       check=True, capture_output=True)
        cls.up = ThreadingServer(("127.0.0.1", 0), Upstream)
        threading.Thread(target=cls.up.serve_forever, daemon=True).start()
        cls.tls_up = ThreadingServer(("127.0.0.1", 0), Upstream)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cls.cert, cls.key)
        cls.tls_up.socket = ctx.wrap_socket(cls.tls_up.socket, server_side=True)
        threading.Thread(target=cls.tls_up.serve_forever, daemon=True).start()
        cls.proxy, cls.port = start_proxy("--intercept", "--tls-cert", cls.cert, "--tls-key", cls.key)
        cls.strict, cls.strict_port = start_proxy("--intercept", "--tls-cert", cls.cert, "--tls-key", cls.key)

    @classmethod
    def tearDownClass(cls):
        stop_proxy(cls.proxy)
        stop_proxy(cls.strict)
        cls.up.shutdown()
        cls.tls_up.shutdown()
        shutil.rmtree(cls.tmp)

    def test_plain_http_inside_tunnel(self):
        port = self.up.server_address[1]
        rc, out, err = curl("-p", "-x", "http://127.0.0.1:%d" % self.port, "http://127.0.0.1:%d/in-tunnel?q=1" % port)
        self.assertEqual(rc, 0, err)
        self.assertEqual(json.loads(out)["path"], "/in-tunnel?q=1")

    def test_tls_inside_tunnel_verified_upstream(self):
        port = self.tls_up.server_address[1]
        # The upstream's certificate is self-signed: the default verification refuses it, and
        # the failure names the certificate.
        rc, out, err = curl("-k", "-x", "http://127.0.0.1:%d" % self.strict_port, "-D", "-",
                            "https://127.0.0.1:%d/tls" % port)
        self.assertIn(b"\r\n\r\nHTTP/1.1 502", out)
        self.assertIn(b"certificate", out)

    def test_tls_inside_tunnel(self):
        port = self.tls_up.server_address[1]
        proxy, pport = start_proxy("--intercept", "--tls-cert", self.cert, "--tls-key", self.key, "--insecure-upstream")
        try:
            rc, out, err = curl("--cacert", self.cert, "-x", "http://127.0.0.1:%d" % pport,
                                "https://127.0.0.1:%d/tls-path" % port)
            self.assertEqual(rc, 0, err)
            self.assertEqual(json.loads(out)["path"], "/tls-path")
        finally:
            stop_proxy(proxy)


    def open_plain_tunnel(self, port):
        """A socket with an intercepted tunnel to the plain upstream open on it (its 200 read)."""
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        target = "127.0.0.1:%d" % self.up.server_address[1]
        s.sendall(("CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (target, target)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(65536)
            self.assertTrue(chunk, head)
            head += chunk
        self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
        return s

    def test_client_gone_inside_a_plain_tunnel_cancels_forward(self):
        # The tunnel runs apart from the connection it was asked on: leaving must still reach
        # the request it carries, the first one and a later one on the same tunnel.
        for i, before in enumerate((0, 2)):
            with self.subTest(answered_before=before):
                s = self.open_plain_tunnel(self.port)
                for j in range(before):
                    got = ask(s, "/kept-in-tunnel-%d" % j)
                    self.assertTrue(got.startswith(b"HTTP/1.1 200"), got)
                path = "/slow-in-tunnel-%d" % i
                s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % path).encode())
                self.assertTrue(wait_for(lambda: any(x[1] == path for x in Upstream.seen)))
                s.close()
                self.assertTrue(wait_for(lambda: path in Upstream.events, 8))
                self.assertEqual(Upstream.events[path], "closed")

    def test_shutdown_lets_a_request_inside_a_tunnel_finish(self):
        proxy, port = start_proxy("--intercept", "--tls-cert", self.cert, "--tls-key", self.key)
        try:
            s = self.open_plain_tunnel(port)
            s.sendall(b"GET /wait-in-tunnel HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertTrue(wait_for(lambda: any(x[1] == "/wait-in-tunnel" for x in Upstream.seen)))
            proxy.send_signal(signal.SIGTERM)
            out = read_to_close(s)
            s.close()
            self.assertTrue(out.startswith(b"HTTP/1.1 200"), out)
            self.assertIn(b"/wait-in-tunnel", out)
            self.assertEqual(proxy.wait(10), 0)
        finally:
            stop_proxy(proxy)


class StallTest(unittest.TestCase):
    """Bodies and response heads that stop arriving, under a short stall limit."""
    LIMIT = 1.5

    @classmethod
    def setUpClass(cls):
        cls.up = ThreadingServer(("127.0.0.1", 0), Upstream)
        threading.Thread(target=cls.up.serve_forever, daemon=True).start()
        cls.proxy, cls.port = start_proxy(env={"INTERCEPT_STALL_MS": str(int(cls.LIMIT * 1000))})

    @classmethod
    def tearDownClass(cls):
        stop_proxy(cls.proxy)
        cls.up.shutdown()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.up.server_address[1], path)

    def timed_raw(self, data):
        start = time.time()
        out = raw(self.port, data, timeout=15)
        return out, time.time() - start

    def test_request_body_that_stops_gets_502_and_a_close(self):
        req = "POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc" % self.url("/stalled-post")
        out, took = self.timed_raw(req.encode())
        self.assertTrue(out.startswith(b"HTTP/1.1 502"), out)
        self.assertIn(b"request body stalled for 1500 ms", out)
        self.assertIn(b"\r\nConnection: close\r\n", out)
        self.assertNotIn(b"<timeout>", out)  # closed by the proxy after the answer
        self.assertGreaterEqual(took, self.LIMIT * 0.9)
        # The upstream got what arrived and was let go.
        self.assertTrue(wait_for(lambda: any(x[1] == "/stalled-post" and x[3] == b"abc" for x in Upstream.seen)))

    def test_upstream_that_sends_no_head_gets_502(self):
        out, took = self.timed_raw(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % self.url("/stall-head")).encode())
        self.assertTrue(out.startswith(b"HTTP/1.1 502"), out)
        self.assertIn(b"timed out waiting for the response head", out)
        self.assertNotIn(b"<timeout>", out)
        self.assertGreaterEqual(took, self.LIMIT * 0.9)
        self.assertTrue(wait_for(lambda: "/stall-head" in Upstream.events, 10))
        self.assertEqual(Upstream.events["/stall-head"][0], "closed")

    def test_response_body_that_stops_closes_both_sides(self):
        out, took = self.timed_raw(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % self.url("/stall-body")).encode())
        head, body = out.split(b"\r\n\r\n", 1)
        self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
        self.assertEqual(body, b"0123456789")  # cut short, then closed (no <timeout>)
        self.assertGreaterEqual(took, self.LIMIT * 0.9)
        self.assertTrue(wait_for(lambda: "/stall-body" in Upstream.events, 10))
        self.assertEqual(Upstream.events["/stall-body"][0], "closed")

    def test_slow_but_steady_traffic_keeps_working(self):
        # Each gap is shorter than the limit, the whole exchange longer.
        start = time.time()
        rc, out, err = curl("-N", "-x", "http://127.0.0.1:%d" % self.port, self.url("/trickle"))
        self.assertEqual(rc, 0, err)
        self.assertEqual(out, b"".join(b"event%d" % i for i in range(8)))
        self.assertGreater(time.time() - start, self.LIMIT)
        s = socket.create_connection(("127.0.0.1", self.port), timeout=15)
        s.sendall(("POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\nConnection: close\r\n\r\n" % self.url("/drip")).encode())
        for c in b"dripdrip":
            time.sleep(0.3)
            s.sendall(bytes([c]))
        out = read_to_close(s)
        s.close()
        self.assertTrue(out.startswith(b"HTTP/1.1 200"), out)
        self.assertIn(b'"body": "dripdrip"', out)


class LifecycleTest(unittest.TestCase):
    def setUp(self):
        self.up = ThreadingServer(("127.0.0.1", 0), Upstream)
        threading.Thread(target=self.up.serve_forever, daemon=True).start()

    def tearDown(self):
        self.up.shutdown()

    def test_idle_connection_is_reaped(self):
        proxy, port = start_proxy(env={"INTERCEPT_IDLE_MS": "200", "INTERCEPT_HEAD_MS": "200"})
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            start = time.time()
            self.assertEqual(s.recv(1), b"")  # closed by the proxy, not by the 5 s timeout
            self.assertLess(time.time() - start, 4)
            s.close()
        finally:
            stop_proxy(proxy)

    def after_an_answer(self, env, more=b""):
        """On a connection to a proxy started with `env`, after one answer, sends `more`: what
        the proxy sends until it closes the connection, and how long that took."""
        proxy, port = start_proxy(env=env)
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            first = ask(s, "http://127.0.0.1:%d/first" % self.up.server_address[1])
            self.assertTrue(first.startswith(b"HTTP/1.1 200"), first)
            start = time.time()
            s.sendall(more)
            out = read_to_close(s)
            s.close()
            return out, time.time() - start
        finally:
            stop_proxy(proxy)

    def test_kept_connection_is_reaped(self):
        # After an answer the connection waits for its next request no longer than the idle
        # timeout, though that wait was begun during the exchange.
        out, took = self.after_an_answer({"INTERCEPT_IDLE_MS": "300", "INTERCEPT_HEAD_MS": "10000"})
        self.assertEqual(out, b"")
        self.assertLess(took, 5)  # closed by the proxy, not by the 10 s timeout

    def test_head_that_stops_halfway_gets_408(self):
        # The second request on a kept connection starts and never ends: the head timeout
        # answers it, and nothing waits on for the idle timeout.
        out, took = self.after_an_answer({"INTERCEPT_IDLE_MS": "10000", "INTERCEPT_HEAD_MS": "500"},
                                         b"GET http://127.0.0.1/ HTTP/1.1\r\nHost:")
        self.assertIn(b"HTTP/1.1 408", out)
        self.assertTrue(0.4 < took < 5, took)

    def test_first_bytes_wait_counts_from_the_accept(self):
        # A client that sends a prefix of the HTTP/2 preface late and then nothing more gets no
        # longer than the head timeout from its connect.
        proxy, port = start_proxy(env={"INTERCEPT_HEAD_MS": "3000"})
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            start = time.time()
            time.sleep(2.0)
            s.sendall(b"PR")
            out = read_to_close(s)
            s.close()
            self.assertEqual(out, b"")
            self.assertLess(time.time() - start, 4.2)  # 5 s if the wait began again at the first byte
        finally:
            stop_proxy(proxy)

    def test_shutdown_closes_connections_that_sent_nothing(self):
        proxy, port = start_proxy()
        silent = [socket.create_connection(("127.0.0.1", port), timeout=5) for _ in range(3)]
        self.assertTrue(wait_for(lambda: accepted(proxy.pid, port, silent) == 3), "the proxy never accepted them")
        proxy.send_signal(signal.SIGTERM)
        self.assertEqual(proxy.wait(5), 0)  # long before the head timeout
        for s in silent:
            self.assertEqual(read_to_close(s), b"")
            s.close()

    def test_burst_of_connections_is_served(self):
        # Opened together, accepted in batches: each is served on its own.
        proxy, port = start_proxy(env={"INTERCEPT_THREADS": "2"})
        try:
            conns = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(200)]
            for i, s in enumerate(conns):  # one at a time: the upstream's own backlog is small
                s.sendall(b"GET http://127.0.0.1:%d/n%d HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                          % (self.up.server_address[1], i))
                out = read_to_close(s)
                s.close()
                self.assertTrue(out.startswith(b"HTTP/1.1 200"), out[:200])
                self.assertIn(b'"/n%d"' % i, out)
        finally:
            stop_proxy(proxy)

    def test_graceful_shutdown_lets_request_finish(self):
        proxy, port = start_proxy()
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(b"GET http://127.0.0.1:%d/wait HTTP/1.1\r\nHost: x\r\n\r\n" % self.up.server_address[1])
        self.assertTrue(wait_for(lambda: any(x[1] == "/wait" for x in Upstream.seen)))
        proxy.send_signal(signal.SIGTERM)
        out = b""
        while True:
            b = s.recv(65536)
            if not b:
                break
            out += b
        self.assertTrue(out.startswith(b"HTTP/1.1 200"), out)
        self.assertIn(b"Connection: close", out)
        self.assertEqual(proxy.wait(10), 0)
        self.assertIn(b"stopped", proxy.stdout.read())


if __name__ == "__main__":
    PROXY_BIN = sys.argv.pop(1)
    unittest.main(verbosity=2)
