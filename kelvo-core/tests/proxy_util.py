"""Local upstreams, curl through the proxy and flow helpers for the proxy's end-to-end tests.

Standard library only; every server listens on 127.0.0.1 and nothing leaves this machine.
"""
import gzip
import http.server
import json
import os
import socket
import ssl
import subprocess
import tempfile
import threading
import unittest

import harness


class Upstream:
    """A threaded HTTP (or, with a certificate, HTTPS) server on 127.0.0.1.

    `routes` maps a path (without query) to a function(handler) that writes the answer;
    unknown paths answer 200 "hello". Every request head seen is kept in `seen`."""

    def __init__(self, routes=None, certfile=None, keyfile=None):
        self.routes = routes or {}
        self.seen = []
        outer = self

        class H(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def _any(self):
                length = int(self.headers.get("content-length") or 0)
                body = self.rfile.read(length) if length else b""
                outer.seen.append({"method": self.command, "path": self.path,
                                   "headers": list(self.headers.items()), "body": body,
                                   "version": self.request_version})
                route = outer.routes.get(self.path.split("?")[0])
                if route:
                    route(self)
                else:
                    send(self, 200, b"hello", [("Content-Type", "text/plain")])

            do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = _any

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
        self.server.daemon_threads = True
        if certfile:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(certfile, keyfile)
            self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def send(h, status, body, headers=()):
    """Writes a whole answer with a content-length."""
    h.send_response(status)
    for k, v in headers:
        h.send_header(k, v)
    h.send_header("Content-Length", str(len(body)))
    h.end_headers()
    if h.command != "HEAD":
        h.wfile.write(body)


def gzip_route(text):
    data = gzip.compress(text)
    return lambda h: send(h, 200, data, [("Content-Type", "text/plain"), ("Content-Encoding", "gzip")])


def self_signed(directory, cn="localhost", days=30):
    """A self-signed P-256 certificate for localhost and 127.0.0.1 (openssl CLI)."""
    cert = os.path.join(directory, cn + ".crt")
    key = os.path.join(directory, cn + ".key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", key, "-out", cert, "-days", str(days), "-subj", "/CN=" + cn,
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True)
    return cert, key


def cert_sha256(cert):
    der = subprocess.run(["openssl", "x509", "-in", cert, "-outform", "DER"], check=True,
                         capture_output=True).stdout
    import hashlib
    return hashlib.sha256(der).hexdigest()


class CurlResult:
    def __init__(self, code, status, headers, body, stderr, version=None):
        self.code, self.status, self.headers, self.body, self.stderr = code, status, headers, body, stderr
        self.version = version  # of the final answer's status line: "HTTP/1.1", "HTTP/2"

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None


def curl(proxy_port, url, *args, timeout=30):
    """curl through the proxy; returns exit code, final status, headers and body. With a
    proxy_port of None the URL is asked for as it is (a client that speaks to the proxy port as
    to an origin)."""
    with tempfile.NamedTemporaryFile() as hdr:
        via = [] if proxy_port is None else ["-x", "http://127.0.0.1:%d" % proxy_port]
        cmd = ["curl", "-sS"] + via + ["-D", hdr.name, "-o", "-", "--max-time", str(timeout)] + list(args) + [url]
        p = subprocess.run(cmd, capture_output=True, timeout=timeout + 10)
        with open(hdr.name, "rb") as f:
            raw = f.read().decode("latin-1")
    status, headers, version = 0, [], None
    for line in raw.split("\r\n"):
        if line.startswith("HTTP/"):
            parts = line.split(" ", 2)
            if parts[0] != "HTTP/1.1" or len(parts) < 2 or parts[1] != "200" or not line.endswith("Connection established"):
                status, headers, version = int(parts[1]), [], parts[0]
        elif ":" in line:
            k, v = line.split(":", 1)
            headers.append((k.strip(), v.strip()))
    return CurlResult(p.returncode, status, headers, p.stdout, p.stderr.decode("utf-8", "replace"), version)


def tls_tunnel(proxy_port, authority, cafile, alpn):
    """A TLS connection inside a CONNECT tunnel through the proxy, offering the ALPN names
    `alpn`; the proxy intercepts it with a leaf for the authority's host."""
    s = socket.create_connection(("127.0.0.1", proxy_port), timeout=10)
    s.sendall(("CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (authority, authority)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(1)
    assert head.startswith(b"HTTP/1.1 200"), head
    ctx = ssl.create_default_context(cafile=cafile)
    ctx.set_alpn_protocols(alpn)
    return ctx.wrap_socket(s, server_hostname=authority.rsplit(":", 1)[0])


def notification_for(client, method, flow_id, timeout=10):
    """The params of the first `method` notification of a flow; other lines are kept."""
    for n in list(client.notifications):
        if n.get("method") == method and n["params"].get("flowId") == flow_id:
            client.notifications.remove(n)
            return n["params"]
    while True:
        msg = client.read_message(timeout)
        if msg is None:
            raise EOFError("connection closed before %s of flow %d" % (method, flow_id))
        if "id" in msg:
            client._replies[msg["id"]] = msg
        elif msg.get("method") == method and msg["params"].get("flowId") == flow_id:
            return msg["params"]
        else:
            client.notifications.append(msg)


def completed(client, flow_id, timeout=10):
    return notification_for(client, "flow.completed", flow_id, timeout)


def began(client, timeout=10):
    return client.wait_notification("flow.began", timeout)["params"]


def detail(client, flow_id):
    reply = client.call("flow.getDetail", {"flowId": flow_id})
    assert "result" in reply, reply
    return reply["result"]


def listing(client):
    reply = client.call("flow.list", {})
    assert "result" in reply, reply
    return reply["result"]


def ok(reply):
    assert "result" in reply, reply
    return reply["result"]


def free_port():
    """A port free now, for a server the test starts on it."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


# Bound and never listening, for the rest of the run: such a port refuses connections, and no
# other socket can take it meanwhile (a port closed again may be bound by a test running beside
# this one, and a connect to it would then succeed).
_refusing = []


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    _refusing.append(s)
    return s.getsockname()[1]


class CoreWithCert(unittest.TestCase):
    """A fresh core with an app client per test, and one self-signed upstream certificate for
    the class (`cert`, `key`); `ca` is the core's root CA file. `core_env` adds to the core's
    environment."""
    core_env = None

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.cert, cls.key = self_signed(cls.tmp.name)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        self.core = harness.Core(env=self.core_env)
        self.app = self.core.client(hello="app")
        self.ca = self.core.state_dir + "/ca/ca.crt"

    def tearDown(self):
        self.app.close()
        self.core.stop()


class TwoRoads(CoreWithCert):
    """A core with two local origins of the class's `origin_class` (an Upstream): `plain` (HTTP),
    reached on the plain proxy, and `secure` (HTTPS, its certificate pinned), reached inside a
    decrypted tunnel to localhost. A road is "plain" or "tunnel"."""
    origin_class = Upstream

    def setUp(self):
        super().setUp()
        self.plain = self.origin_class()
        self.secure = self.origin_class(certfile=self.cert, keyfile=self.key)
        ok(self.app.call("decrypt.replaceAll", {"hosts": ["localhost"]}))
        ok(self.app.call("mapping.replaceAll", {"mappings": [
            {"id": "m0", "domain": "unused.test", "upstream": "https://localhost:%d" % self.secure.port,
             "tls": {"mode": "pin", "pinnedCertSha256": cert_sha256(self.cert)}}]}))

    def tearDown(self):
        self.plain.close()
        self.secure.close()
        super().tearDown()

    def origin(self, road):
        return self.secure if road == "tunnel" else self.plain

    def authority(self, road):
        return ("localhost:%d" if road == "tunnel" else "127.0.0.1:%d") % self.origin(road).port

    def origin_url(self, road):
        return "http://" + self.authority(road)

    def connect(self, road, alpn, receive_buffer=None):
        """A client connection of the road: to the proxy, or TLS inside a tunnel offering `alpn`."""
        if road != "tunnel":
            s = socket.socket()
            if receive_buffer:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
            s.settimeout(10)
            s.connect(("127.0.0.1", self.core.proxy_port))
            return s
        t = tls_tunnel(self.core.proxy_port, self.authority(road), self.ca, [alpn])
        if receive_buffer:
            t.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.assertEqual(t.selected_alpn_protocol(), alpn)
        return t
