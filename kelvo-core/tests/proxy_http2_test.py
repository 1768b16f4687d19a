"""HTTP/2 clients through the real binary: curl --http2 inside intercepted tunnels (ALPN "h2"),
nghttp with prior knowledge on the proxy port and on the configuration port. Upstreams are
HTTP/1.1 servers on 127.0.0.1."""
import base64
import hashlib
import os
import socket
import subprocess
import tempfile
import threading
import unittest

import h2.config
import h2.connection
import h2.events

import harness
from proxy_util import CoreWithCert, Upstream, send, began, completed, detail, listing, ok, self_signed, cert_sha256, closed_port, \
    tls_tunnel

BIG = 20 * 1000 * 1000
UPLOAD = 3 * 1024 * 1024


def big_route(h):
    block = bytes(range(256)) * 4096  # 1 MiB
    h.send_response(200)
    h.send_header("Content-Type", "application/octet-stream")
    h.send_header("Content-Length", str(BIG))
    h.end_headers()
    left = BIG
    while left > 0:
        n = min(left, len(block))
        h.wfile.write(block[:n])
        left -= n


def big_digest():
    block = bytes(range(256)) * 4096
    d = hashlib.sha256()
    left = BIG
    while left > 0:
        n = min(left, len(block))
        d.update(block[:n])
        left -= n
    return d.hexdigest()


def echo_route(h):
    seen = h.server_outer.seen[-1]
    body = ("%s %d %s" % (seen["method"], len(seen["body"]), hashlib.sha256(seen["body"]).hexdigest())).encode()
    send(h, 200, body, [("Content-Type", "text/plain"), ("Set-Cookie", "s=1")])


def cookie_route(h):
    send(h, 200, "|".join(v for k, v in h.headers.items() if k.lower() == "cookie").encode())


class Http2Road(CoreWithCert):
    def setUp(self):
        super().setUp()
        self.up = Upstream(routes={"/big": big_route, "/echo": echo_route, "/cookies": cookie_route},
                           certfile=self.cert, keyfile=self.key)
        self.up.server.RequestHandlerClass.server_outer = self.up
        # Intercept localhost and trust the upstream's self-signed certificate by its pin.
        ok(self.app.call("decrypt.replaceAll", {"hosts": ["localhost"]}))
        ok(self.app.call("mapping.replaceAll", {"mappings": [
            {"id": "m0", "domain": "unused.test", "upstream": "https://localhost:%d" % self.up.port,
             "tls": {"mode": "pin", "pinnedCertSha256": cert_sha256(self.cert)}}]}))

    def tearDown(self):
        self.up.close()
        super().tearDown()

    def url(self, path, port=None):
        return "https://localhost:%d%s" % (port or self.up.port, path)

    def curl(self, *args, timeout=60):
        cmd = ["curl", "-sS", "--http2", "-x", "http://127.0.0.1:%d" % self.core.proxy_port, "--cacert", self.ca,
               "--max-time", str(timeout)] + list(args)
        return subprocess.run(cmd, capture_output=True, timeout=timeout + 10)

    def flows(self, n):
        """The first `n` flows to begin, with their completions."""
        out = []
        for _ in range(n):
            b = began(self.app)
            out.append((b, completed(self.app, b["flowId"])))
        return out

    def test_multiplexed_requests_are_recorded_as_http2(self):
        urls = [self.url("/many/%d?x=%d" % (i, i)) for i in range(8)]
        args = ["--parallel", "--parallel-immediate", "--parallel-max", "8", "-w", "%{http_version} %{http_code}\n"]
        for u in urls:
            args += ["-o", "/dev/null", u]
        p = self.curl(*args)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(sorted(p.stdout.decode().split("\n")[:-1]), ["2 200"] * 8)
        flows = self.flows(8)
        self.assertEqual(sorted(b["path"] for b, _ in flows), sorted("/many/%d?x=%d" % (i, i) for i in range(8)))
        for b, c in flows:
            self.assertEqual((b["scheme"], b["host"], b["method"]), ("https", "localhost", "GET"))
            self.assertEqual((c["status"], c["error"]), (200, None))
            # The response is recorded with the version it came with from the HTTP/1.1 upstream.
            self.assertEqual(c["httpVersion"], "HTTP/1.1")
            d = detail(self.app, b["flowId"])
            names = [k for k, _ in d["reqHeaders"]]
            self.assertFalse([k for k in names if k.startswith(":")], names)
            self.assertIn("user-agent", names)
        # Upstream, each was an ordinary HTTP/1.1 request with a host derived from the URI.
        for s in self.up.seen:
            self.assertEqual(s["version"], "HTTP/1.1")
            self.assertIn(("Host", "localhost:%d" % self.up.port), s["headers"])

    def test_upload_and_download_stream_through(self):
        data = os.urandom(UPLOAD)
        with tempfile.NamedTemporaryFile() as f:
            f.write(data)
            f.flush()
            p = self.curl("--data-binary", "@" + f.name, self.url("/echo"))
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout.decode(), "POST %d %s" % (UPLOAD, hashlib.sha256(data).hexdigest()))

        p = self.curl("-o", "-", self.url("/big"))
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(len(p.stdout), BIG)
        self.assertEqual(hashlib.sha256(p.stdout).hexdigest(), big_digest())
        flows = self.flows(2)
        self.assertEqual([b["method"] for b, _ in flows], ["POST", "GET"])
        self.assertEqual(flows[1][1]["respSize"], BIG)

    def test_cookies_are_merged_for_an_http1_upstream(self):
        p = self.curl("-H", "cookie: a=1", "-H", "cookie: b=2", self.url("/cookies"))
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout, b"a=1; b=2")

    def test_failed_forward_answers_the_502_body_over_http2(self):
        port = closed_port()
        p = self.curl("-w", "\n%{http_version} %{http_code}", self.url("/gone", port))
        self.assertEqual(p.returncode, 0, p.stderr)
        body, _, tail = p.stdout.decode().rpartition("\n")
        self.assertEqual(tail, "2 502")
        self.assertTrue(body.startswith("kelvo: "), body)
        c = completed(self.app, began(self.app)["flowId"])
        self.assertEqual(c["httpVersion"], "HTTP/2.0")  # no response: the request's version
        self.assertEqual(c["status"], 0)
        self.assertIsNotNone(c["error"])

    def test_client_reset_cancels_the_exchange_and_completes_the_flow(self):
        # A short body, and one long enough to be read ahead on another thread before the reset.
        for size, first in ((1000000, 1000), (8000000, 2000000)):
            with self.subTest(size=size):
                self.reset_midway(size, first)

    def reset_midway(self, size, first):
        """The client resets its stream once `first` bytes of `size` came; the rest never comes."""
        release = threading.Event()
        upstream_gone = threading.Event()

        def slow(h):
            h.send_response(200)
            h.send_header("Content-Length", str(size))
            h.end_headers()
            h.wfile.write(b"x" * first)
            h.wfile.flush()
            release.wait(20)
            try:
                for _ in range(100):
                    h.wfile.write(b"x" * ((size - first) // 100))
                    h.wfile.flush()
            except OSError:
                upstream_gone.set()

        self.up.routes["/slow"] = slow
        authority = "localhost:%d" % self.up.port
        t = tls_tunnel(self.core.proxy_port, authority, self.ca, ["h2", "http/1.1"])
        self.assertEqual(t.selected_alpn_protocol(), "h2")
        conn = h2.connection.H2Connection()
        conn.initiate_connection()
        conn.send_headers(1, [(":method", "GET"), (":scheme", "https"), (":authority", authority),
                              (":path", "/slow")], end_stream=True)
        t.sendall(conn.data_to_send())
        got = 0
        while got < first * 3 // 4 or got == 0:
            for e in conn.receive_data(t.recv(65536)):
                if isinstance(e, h2.events.DataReceived) and e.stream_id == 1:
                    got += len(e.data)
                    conn.acknowledge_received_data(e.flow_controlled_length, 1)
            t.sendall(conn.data_to_send())
        conn.reset_stream(1, error_code=8)  # CANCEL
        t.sendall(conn.data_to_send())
        c = completed(self.app, began(self.app)["flowId"])
        self.assertEqual(c["status"], 200)
        self.assertLess(c["respSize"], size)
        release.set()
        self.assertTrue(upstream_gone.wait(20))  # the upstream request was dropped as well
        t.close()

    def test_requests_in_a_tunnel_stay_in_it(self):
        # A stream in a decrypted tunnel is the tunnel's: "https" on the CONNECT authority; one
        # whose :authority names another host or port gets 400 on that stream alone, as a request
        # line naming one does over HTTP/1.1, and nothing is forwarded for it.
        elsewhere = Upstream()
        try:
            authority = "localhost:%d" % self.up.port
            cases = [
                ("127.0.0.1:%d" % elsewhere.port, "/escaped", 400),
                ("localhost:8443", "/other-port", 400),
                ("localhost", "/default-port", 400),
                (authority, "/in?x=1", 200),
                ("LOCALHOST:%d" % self.up.port, "/any-case", 200),
            ]
            t = tls_tunnel(self.core.proxy_port, authority, self.ca, ["h2"])
            self.assertEqual(t.selected_alpn_protocol(), "h2")
            conn = h2.connection.H2Connection()
            conn.initiate_connection()
            t.sendall(conn.data_to_send())
            for i, (name, path, status) in enumerate(cases):
                with self.subTest(name):
                    sid = 2 * i + 1
                    conn.send_headers(sid, [(":method", "GET"), (":scheme", "https"), (":authority", name),
                                            (":path", path)], end_stream=True)
                    t.sendall(conn.data_to_send())
                    got, ended = None, False
                    while not ended:
                        for e in conn.receive_data(t.recv(65536)):
                            if isinstance(e, h2.events.ResponseReceived) and e.stream_id == sid:
                                got = int(dict(e.headers)[b":status"])
                            if isinstance(e, h2.events.DataReceived):
                                conn.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
                            ended = ended or (isinstance(e, (h2.events.StreamEnded, h2.events.StreamReset))
                                              and e.stream_id == sid)
                        t.sendall(conn.data_to_send())
                    self.assertEqual(got, status)
                    if status == 200:
                        b = began(self.app)
                        self.assertEqual((b["scheme"], b["host"], b["path"]), ("https", "localhost", path))
                        self.assertEqual(self.up.seen[-1]["path"], path)
            t.close()
            self.assertEqual(elsewhere.seen, [])
            self.assertEqual(len(self.up.seen), 2)
            self.assertEqual(len(listing(self.app)["flows"]), 2)
        finally:
            elsewhere.close()

    def h2_answer(self, s, conn, sid, headers, end_stream):
        """The status and body of stream `sid`, opened with `headers`."""
        conn.send_headers(sid, headers, end_stream=end_stream)
        s.sendall(conn.data_to_send())
        status, body, ended = None, b"", False
        while not ended:
            data = s.recv(65536)
            self.assertTrue(data, status)
            for e in conn.receive_data(data):
                if isinstance(e, h2.events.ResponseReceived) and e.stream_id == sid:
                    status = int(dict(e.headers)[b":status"])
                elif isinstance(e, h2.events.DataReceived):
                    conn.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
                    body += e.data if e.stream_id == sid else b""
                ended = ended or (isinstance(e, (h2.events.StreamEnded, h2.events.StreamReset)) and e.stream_id == sid)
            s.sendall(conn.data_to_send())
        return status, body

    def test_connect_over_http2_is_answered_501(self):
        # No hook runs for it and nothing is opened; the connection goes on serving its other
        # streams. With prior knowledge and inside a decrypted tunnel alike.
        target = Upstream()
        plain = Upstream()
        try:
            authority = "localhost:%d" % self.up.port
            roads = [("prior knowledge", socket.create_connection(("127.0.0.1", self.core.proxy_port), timeout=10),
                      ("http", "127.0.0.1:%d" % plain.port)),
                     ("tunnel", tls_tunnel(self.core.proxy_port, authority, self.ca, ["h2"]), ("https", authority))]
            for name, s, (scheme, after) in roads:
                with self.subTest(name):
                    # This h2 takes a CONNECT for an extended one, which must have a :path.
                    conn = h2.connection.H2Connection(h2.config.H2Configuration(validate_outbound_headers=False))
                    conn.initiate_connection()
                    s.sendall(conn.data_to_send())
                    connect = [(":method", "CONNECT"), (":authority", "127.0.0.1:%d" % target.port)]
                    self.assertEqual(self.h2_answer(s, conn, 1, connect, False),
                                     (501, b"CONNECT over HTTP/2 is not supported\n"))
                    get = [(":method", "GET"), (":scheme", scheme), (":authority", after), (":path", "/after")]
                    self.assertEqual(self.h2_answer(s, conn, 3, get, True)[0], 200)
                    b = began(self.app)
                    self.assertEqual((b["method"], b["path"]), ("GET", "/after"))
                    s.close()
            self.assertEqual(target.seen, [])
            self.assertEqual([f["method"] for f in listing(self.app)["flows"]], ["GET", "GET"])
        finally:
            target.close()
            plain.close()

    def test_expect_continue_gets_its_100_and_then_the_refusal(self):
        # An HTTP/2 client that waits for "100 Continue" before its body gets it once the body is
        # wanted upstream, then the origin's answer: here one that refuses the upload at once.
        refusing = socket.socket()
        refusing.bind(("127.0.0.1", 0))
        refusing.listen(1)

        def refuse():
            s, _ = refusing.accept()
            head = b""
            while b"\r\n\r\n" not in head:
                head += s.recv(65536)
            s.sendall(b"HTTP/1.1 413 Payload Too Large\r\nContent-Length: 4\r\n\r\nnope")
            while s.recv(65536):  # what comes of the body
                pass
            s.close()

        threading.Thread(target=refuse, daemon=True).start()
        s = socket.create_connection(("127.0.0.1", self.core.proxy_port), timeout=10)
        conn = h2.connection.H2Connection()
        conn.initiate_connection()
        conn.send_headers(1, [(":method", "POST"), (":scheme", "http"),
                              (":authority", "127.0.0.1:%d" % refusing.getsockname()[1]), (":path", "/up"),
                              ("content-length", "5000"), ("expect", "100-continue")])
        s.sendall(conn.data_to_send())
        statuses, body, ended = [], b"", False
        while not ended:
            data = s.recv(65536)
            self.assertTrue(data, statuses)
            for e in conn.receive_data(data):
                if isinstance(e, h2.events.InformationalResponseReceived):
                    statuses.append(dict(e.headers)[b":status"])
                    conn.send_data(1, b"x" * 5000, end_stream=True)
                elif isinstance(e, h2.events.ResponseReceived):
                    statuses.append(dict(e.headers)[b":status"])
                elif isinstance(e, h2.events.DataReceived):
                    body += e.data
                    conn.acknowledge_received_data(e.flow_controlled_length, 1)
                elif isinstance(e, h2.events.StreamEnded):
                    ended = True
            s.sendall(conn.data_to_send())
        s.close()
        refusing.close()
        self.assertEqual((statuses, body), ([b"100", b"413"], b"nope"))

    def test_prior_knowledge_on_the_proxy_port(self):
        # nghttp speaks h2c at once; its :authority names the upstream, as a proxy request would.
        plain = Upstream()
        try:
            p = subprocess.run(["nghttp", "-H", ":authority: 127.0.0.1:%d" % plain.port,
                                "http://127.0.0.1:%d/pk?a=1" % self.core.proxy_port, "-m", "3"],
                               capture_output=True, timeout=30)
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertEqual(p.stdout, b"hello" * 3)
            flows = self.flows(3)
            for b, c in flows:
                self.assertEqual((b["scheme"], b["host"], b["path"]), ("http", "127.0.0.1", "/pk?a=1"))
                self.assertEqual(c["status"], 200)
            self.assertEqual(len(plain.seen), 3)
        finally:
            plain.close()


class ConfigServerHttp2(unittest.TestCase):
    def test_prior_knowledge_gets_the_http1_answers(self):
        with harness.Core() as core:
            app = core.client(hello="app")
            ok(app.call("profile.update", {"mobileconfigB64": base64.b64encode(b"profile").decode(),
                                           "pac": "function FindProxyForURL(){return 'DIRECT';}"}))
            app.wait_notification("status.changed")
            base = "http://127.0.0.1:%d" % core.config_port
            for path, status, body in (("/proxy.pac", 200, b"function FindProxyForURL(){return 'DIRECT';}"),
                                       ("/kelvo.mobileconfig", 200, b"profile"),
                                       ("/kelvo-ca.mobileconfig", 404, b""),
                                       ("/Proxy.pac", 404, b"")):
                h1 = subprocess.run(["curl", "-sS", "--http1.1", "-D", "-", base + path], capture_output=True, timeout=20)
                h2 = subprocess.run(["curl", "-sS", "--http2-prior-knowledge", "-D", "-", base + path],
                                    capture_output=True, timeout=20)
                self.assertEqual((h1.returncode, h2.returncode), (0, 0), h2.stderr)
                head1, _, body1 = h1.stdout.partition(b"\r\n\r\n")
                head2, _, body2 = h2.stdout.partition(b"\r\n\r\n")
                self.assertEqual((body1, body2), (body, body), path)
                fields = lambda head: sorted(l.split(b":", 1)[0].lower() + b":" + l.split(b":", 1)[1].strip()
                                             for l in head.split(b"\r\n")[1:] if not l.lower().startswith(b"date:"))
                self.assertEqual(head2.split(b"\r\n")[0], b"HTTP/2 %d " % status)
                self.assertEqual(fields(head1), fields(head2), path)
                if status == 200:
                    app.wait_notification("status.changed")
                    app.wait_notification("status.changed")
            # nghttp too, and a HEAD counts as a fetch.
            p = subprocess.run(["nghttp", "-H", ":method: HEAD", base + "/kelvo.mobileconfig"], capture_output=True,
                               timeout=20)
            self.assertEqual((p.returncode, p.stdout), (0, b""), p.stderr)
            self.assertIsInstance(app.wait_notification("status.changed")["params"]["caDownloadedAt"], int)
            app.close()


if __name__ == "__main__":
    harness.main()
