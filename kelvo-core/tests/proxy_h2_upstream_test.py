"""Upstreams that speak HTTP/2 only, reached through the real binary: as a mapped forward and
through an intercepted tunnel, trailers passed, "HTTP/2.0" recorded, concurrent requests sharing
a session per I/O thread, GOAWAY retiring it; and the 502 classification of each kind of upstream failure."""
import json
import os
import subprocess
import tempfile
import threading
import unittest

import harness
from h2_upstream import H2Upstream
from proxy_util import CoreWithCert, Upstream, began, cert_sha256, closed_port, completed, curl, ok, self_signed


class H2Upstreams(CoreWithCert):
    def setUp(self):
        super().setUp()
        self.up = H2Upstream(self.cert, self.key)
        # "api.h2.test" is mapped to the upstream; "localhost" tunnels are decrypted. The pin
        # is the upstream's certificate policy on both roads.
        ok(self.app.call("decrypt.replaceAll", {"hosts": ["localhost"]}))
        self.map_to("https://localhost:%d" % self.up.port,
                    {"mode": "pin", "pinnedCertSha256": cert_sha256(self.cert)})

    def tearDown(self):
        self.up.close()
        super().tearDown()

    def map_to(self, upstream, tls=None):
        m = {"id": "m1", "domain": "api.h2.test", "upstream": upstream}
        if tls:
            m["tls"] = tls
        ok(self.app.call("mapping.replaceAll", {"mappings": [m]}))

    def roads(self, path):
        """(name, url, curl options, the ":authority" the upstream must see)."""
        return [("mapped", "http://api.h2.test:8080" + path, [], "api.h2.test:8080"),
                ("tunnel", "https://localhost:%d%s" % (self.up.port, path), ["--cacert", self.ca],
                 "localhost:%d" % self.up.port)]

    def test_requests_reach_the_h2_upstream_with_trailers_and_are_recorded(self):
        for name, url, extra, authority in self.roads("/echo?x=1"):
            with self.subTest(name):
                r = curl(self.core.proxy_port, url, "-H", "Cookie: a=1", "-H", "Cookie: b=2", "-H", "X-Case: v", *extra)
                self.assertEqual((r.code, r.status), (0, 200), r.stderr)
                seen = json.loads(r.body)
                self.assertEqual((seen["authority"], seen["path"], seen["method"]), (authority, "/echo?x=1", "GET"))
                headers = dict(seen["headers"])
                self.assertEqual(headers["cookie"], "a=1; b=2")
                self.assertEqual(headers["x-case"], "v")
                self.assertNotIn("host", headers)
                c = completed(self.app, began(self.app)["flowId"])
                self.assertEqual((c["status"], c["httpVersion"], c["error"]), (200, "HTTP/2.0", None))
        for name, url, extra, _ in self.roads("/trailers"):
            with self.subTest(name + " trailers"):
                r = curl(self.core.proxy_port, url, *extra)
                self.assertEqual((r.code, r.status, r.body), (0, 200, b"with trailers"), r.stderr)
                self.assertEqual(r.header("x-checksum"), "42")
                completed(self.app, began(self.app)["flowId"])

    def test_a_request_body_and_a_large_response(self):
        body = b"b" * (3 << 20)
        with tempfile.NamedTemporaryFile() as f:
            f.write(body)
            f.flush()
            r = curl(self.core.proxy_port, "http://api.h2.test/echo", "--data-binary", "@" + f.name)
        self.assertEqual((r.code, r.status), (0, 200), r.stderr)
        self.assertEqual(json.loads(r.body)["bodySize"], len(body))
        r = curl(self.core.proxy_port, "http://api.h2.test/big?n=%d" % (20 << 20))
        self.assertEqual((r.code, r.status, len(r.body)), (0, 200, 20 << 20), r.stderr)

    def test_concurrent_requests_share_a_session_per_io_thread(self):
        # Streams of one h2c client connection (nghttp) run on one I/O thread: one upstream session.
        n = 8
        p = subprocess.run(["nghttp", "-H", ":authority: api.h2.test", "-m", str(n),
                            "http://127.0.0.1:%d/gate?n=%d" % (self.core.proxy_port, n)],
                           capture_output=True, timeout=40)
        self.assertEqual((p.returncode, p.stdout), (0, b"through the gate" * n), p.stderr)
        self.assertEqual(self.up.connections, 1)

        # Client connections are spread over the I/O threads; each thread's requests share
        # its own session, so there are never more sessions than threads.
        self.up.gate_waiting, self.up.gate_open = 0, False
        n = 2 * len(os.sched_getaffinity(0))
        results = [None] * n

        def one(i):
            results[i] = curl(self.core.proxy_port, "http://api.h2.test/gate?n=%d" % n)

        threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for r in results:
            self.assertEqual((r.code, r.status, r.body), (0, 200, b"through the gate"), r.stderr)
        self.assertLessEqual(self.up.connections, 1 + n // 2)

    def test_goaway_retires_the_session(self):
        # One client connection, so one I/O thread and its session.
        urls = ["http://api.h2.test" + path for path in ("/echo", "/goaway", "/echo", "/echo")]
        r = curl(self.core.proxy_port, urls[-1], *urls[:-1])
        self.assertEqual((r.code, r.status), (0, 200), r.stderr)
        conns = [c for c, _ in self.up.requests]
        self.assertEqual(conns, [1, 1, 2, 2])

    def test_a_head_in_continuation_frames_up_to_the_limit(self):
        # (CONTINUATION frames after the HEADERS, status, flow error)
        for k, status, error in ((8, 200, None), (20, 200, None), (64, 200, None), (65, 502, "upstream_error")):
            with self.subTest(k):
                r = curl(self.core.proxy_port, "http://api.h2.test/continued?n=%d" % k)
                self.assertEqual(r.status, status, r.stderr)
                c = completed(self.app, began(self.app)["flowId"])
                self.assertEqual(c["error"] and c["error"]["code"], error)
                if status == 200:
                    self.assertEqual((c["status"], r.body), (200, b"ok"))

    def test_upstream_failures_are_classified_by_their_kind(self):
        dead_port = closed_port()
        # A name that fails to resolve without asking any server (a label over 63 bytes), and
        # that holds "tls": a lookup failure, not a TLS one.
        unresolvable = "tls-" + "a" * 70 + ".test"
        routes = {"/garbage": lambda h: h.wfile.write(b"NOT HTTP AT ALL\r\n\r\n"),
                  "/switch": lambda h: h.wfile.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n")}
        with Upstream(routes=routes) as h1:
            pin = {"mode": "pin", "pinnedCertSha256": cert_sha256(self.cert)}
            tunnel = "https://localhost:%d/" % self.up.port
            # (name, mapping target of api.h2.test, its policy, url asked for, code)
            cases = [
                ("name lookup", "http://%s:1" % unresolvable, None, "http://api.h2.test/", "upstream_error"),
                ("refused connect", "http://127.0.0.1:%d" % dead_port, None, "http://api.h2.test/",
                 "upstream_unreachable"),
                # localhost without a policy: its self-signed certificate fails the default check.
                ("bad certificate", "http://127.0.0.1:%d" % h1.port, None, tunnel, "upstream_tls"),
                ("bad h1 response", "http://127.0.0.1:%d" % h1.port, None, "http://api.h2.test/garbage",
                 "upstream_error"),
                ("101 to a request that asked for no upgrade", "http://127.0.0.1:%d" % h1.port, None,
                 "http://api.h2.test/switch", "upstream_error"),
                ("bad h2 response", "https://localhost:%d" % self.up.port, pin, "http://api.h2.test/bad-header",
                 "upstream_error"),
                ("h2 header list over 64 KiB", "https://localhost:%d" % self.up.port, pin,
                 "http://api.h2.test/huge-header", "upstream_error"),
            ]
            for name, upstream, tls, url, code in cases:
                with self.subTest(name):
                    self.map_to(upstream, tls)
                    r = curl(self.core.proxy_port, url, "--cacert", self.ca)
                    self.assertEqual(r.status, 502, r.stderr)
                    c = completed(self.app, began(self.app)["flowId"])
                    self.assertEqual(c["error"]["code"], code, c["error"])
                    self.assertTrue(r.body.decode().endswith("(%s)" % code), r.body)
                    if name == "name lookup":
                        self.assertTrue(c["error"]["message"].startswith("上游连接失败: "), c["error"])
            # A response our own HTTP/2 session refuses is not blamed on a reset by the origin.
            for path in ("/bad-header", "/upgrade-header"):
                with self.subTest("refused h2 response " + path):
                    self.map_to("https://localhost:%d" % self.up.port, pin)
                    r = curl(self.core.proxy_port, "http://api.h2.test" + path)
                    self.assertEqual(r.status, 502, r.stderr)
                    c = completed(self.app, began(self.app)["flowId"])
                    self.assertIn("invalid response header field from upstream", c["error"]["message"], c["error"])
                    self.assertNotIn("reset by upstream", c["error"]["message"], c["error"])
            with self.subTest("101 to an HTTP/2 client's request"):
                self.map_to("http://127.0.0.1:%d" % h1.port)
                p = subprocess.run(["nghttp", "-v", "-H", ":authority: api.h2.test",
                                    "http://127.0.0.1:%d/switch" % self.core.proxy_port], capture_output=True, timeout=30)
                self.assertIn(b":status: 502", p.stdout)
                c = completed(self.app, began(self.app)["flowId"])
                self.assertEqual(c["error"] and c["error"]["code"], "upstream_error", c)


if __name__ == "__main__":
    harness.main()
