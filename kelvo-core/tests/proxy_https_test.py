"""Intercepted and relayed HTTPS through the real binary: decrypted tunnels recorded with a
leaf from the service's CA, tunnels to other hosts relayed untouched, and mappings to HTTPS
upstreams under "insecure", a pin, and the default policy."""
import base64
import http.client
import socket
import ssl
import subprocess
import threading
import unittest

import harness
from proxy_util import CoreWithCert, Upstream, curl, completed, began, detail, listing, ok, self_signed, cert_sha256


class HttpsRoad(CoreWithCert):
    def test_decrypted_tunnel_is_recorded(self):
        with Upstream(certfile=self.cert, keyfile=self.key) as up:
            # The upstream's own certificate is self-signed: the mapping-free intercept judges it by
            # the default policy, so this host is pinned to it.
            ok(self.app.call("decrypt.replaceAll", {"hosts": ["LocalHost"]}))
            ok(self.app.call("mapping.replaceAll", {"mappings": [
                {"id": "m0", "domain": "unused.test", "upstream": "https://localhost:%d" % up.port,
                 "tls": {"mode": "pin", "pinnedCertSha256": cert_sha256(self.cert)}}]}))
            r = curl(self.core.proxy_port, "https://localhost:%d/secure?q=2" % up.port, "--cacert", self.ca)
            self.assertEqual((r.code, r.status, r.body), (0, 200, b"hello"), r.stderr)
            b = began(self.app)
            self.assertEqual((b["scheme"], b["host"], b["path"], b["method"], b["mappingId"]),
                             ("https", "localhost", "/secure?q=2", "GET", None))
            c = completed(self.app, b["flowId"])
            self.assertEqual((c["status"], c["respSize"], c["error"]), (200, 5, None))
            self.assertEqual(base64.b64decode(detail(self.app, b["flowId"])["respBodyB64"]), b"hello")

    def test_leaf_is_issued_by_the_root(self):
        ok(self.app.call("decrypt.replaceAll", {"hosts": ["localhost"]}))
        out = subprocess.run(["openssl", "s_client", "-proxy", "127.0.0.1:%d" % self.core.proxy_port,
                              "-connect", "localhost:1", "-servername", "localhost", "-CAfile", self.ca],
                             input=b"", capture_output=True, timeout=20).stdout.decode()
        self.assertIn("Kelvo Dev Root CA", out)
        self.assertIn("Verify return code: 0 (ok)", out)
        self.assertEqual(listing(self.app)["flows"], [])  # a handshake alone records nothing

    def test_tunnel_whose_leaf_cannot_be_made_is_refused(self):
        # A wildcard (from a mapping) or a label longer than 63 bytes names no leaf: the client
        # learns it from the CONNECT's answer, and the log says why.
        names = ["*.wild.test", "a" * 64 + ".test"]
        ok(self.app.call("mapping.replaceAll", {"mappings": [
            {"id": "w", "domain": names[0], "upstream": "http://127.0.0.1:9"}]}))
        ok(self.app.call("decrypt.replaceAll", {"hosts": [names[1]]}))
        for name in names:
            with self.subTest(name=name):
                with socket.create_connection(("127.0.0.1", self.core.proxy_port), timeout=10) as raw:
                    raw.sendall(b"CONNECT %s:443 HTTP/1.1\r\nHost: %s:443\r\n\r\n" % ((name.encode(),) * 2))
                    status_line = raw.makefile("rb").readline()
                self.assertTrue(status_line.startswith(b"HTTP/1.1 502 "), status_line)
                self.assertTrue(harness.wait_until(
                    lambda: any("no TLS context for %s" % name in l for l in self.core.stderr_lines)))

    def test_tunnel_to_other_host_is_relayed(self):
        with Upstream(certfile=self.cert, keyfile=self.key) as up:
            out = subprocess.run(["openssl", "s_client", "-proxy", "127.0.0.1:%d" % self.core.proxy_port,
                                  "-connect", "127.0.0.1:%d" % up.port, "-CAfile", self.cert],
                                 input=b"", capture_output=True, timeout=20).stdout.decode()
            self.assertIn("CN = localhost", out)
            self.assertNotIn("Kelvo", out)
            r = curl(self.core.proxy_port, "https://localhost:%d/raw" % up.port, "--cacert", self.cert)
            self.assertEqual((r.code, r.body), (0, b"hello"), r.stderr)
            self.assertEqual(listing(self.app)["flows"], [])

    def test_requests_in_a_tunnel_stay_in_it(self):
        # Whatever a request line in a decrypted tunnel writes, the request is the tunnel's:
        # "https" on the CONNECT authority; one that names another host or port gets 400.
        with Upstream() as up, Upstream() as elsewhere:
            ok(self.app.call("mapping.replaceAll", {"mappings": [
                {"id": "t", "domain": "tunnel.test", "upstream": "http://127.0.0.1:%d" % up.port}]}))
            cases = [
                ("/in?x=1", 200, "/in?x=1"),
                ("https://tunnel.test/abs", 200, "/abs"),
                ("https://TUNNEL.test:443/abs?y", 200, "/abs?y"),
                ("http://tunnel.test:443/said-http", 200, "/said-http"),
                ("http://127.0.0.1:%d/escaped" % elsewhere.port, 400, None),
                ("https://tunnel.test:8443/other-port", 400, None),
                ("http://tunnel.test/port-80", 400, None),
            ]
            for target, status, path in cases:
                with self.subTest(target):
                    raw = socket.create_connection(("127.0.0.1", self.core.proxy_port), timeout=10)
                    raw.sendall(b"CONNECT tunnel.test:443 HTTP/1.1\r\nHost: tunnel.test:443\r\n\r\n")
                    self.assertTrue(raw.recv(4096).startswith(b"HTTP/1.1 200"))
                    tls = ssl.create_default_context(cafile=self.ca).wrap_socket(raw, server_hostname="tunnel.test")
                    tls.sendall(("GET %s HTTP/1.1\r\nHost: tunnel.test\r\nConnection: close\r\n\r\n" % target).encode())
                    answer = b""
                    while True:
                        try:
                            more = tls.recv(65536)
                        except ssl.SSLEOFError:  # closed without close_notify
                            break
                        if not more:
                            break
                        answer += more
                    tls.close()
                    self.assertTrue(answer.startswith(b"HTTP/1.1 %d" % status), answer[:200])
                    if path:
                        b = began(self.app)
                        self.assertEqual((b["scheme"], b["host"], b["path"]), ("https", "tunnel.test", path))
                        self.assertEqual(up.seen[-1]["path"], path)
            self.assertEqual(elsewhere.seen, [])
            self.assertEqual(len(listing(self.app)["flows"]), 4)

    def map_to(self, port, tls):
        ok(self.app.call("mapping.replaceAll", {"mappings": [
            {"id": "m1", "domain": "api.example.test", "upstream": "https://127.0.0.1:%d" % port, "tls": tls}]}))

    def test_mapping_to_https_upstream(self):
        if True:
            cases = [
                ("insecure", {"mode": "insecure"}, 200, None),
                ("pin", {"mode": "pin", "pinnedCertSha256": cert_sha256(self.cert)}, 200, None),
                ("wrong pin", {"mode": "pin", "pinnedCertSha256": "00" * 32}, 502, "pin_mismatch"),
            ]
            for name, tls, status, code in cases:
                # A new upstream each time, so that each case starts with nothing seen before.
                with self.subTest(name), Upstream(certfile=self.cert, keyfile=self.key) as up:
                    self.map_to(up.port, tls)
                    # Plain HTTP and an intercepted tunnel to the mapped domain both go to the upstream.
                    for url, extra in (("http://api.example.test:8080/m?k=v", []),
                                       ("https://api.example.test/m?k=v", ["--cacert", self.ca, "--http1.1"]),
                                       ("https://api.example.test/m?k=v", ["--cacert", self.ca, "--http2"])):
                        before = len(up.seen)
                        r = curl(self.core.proxy_port, url, *extra)
                        self.assertEqual(r.status, status, r.stderr)
                        b = began(self.app)
                        self.assertEqual((b["host"], b["path"], b["mappingId"]), ("api.example.test", "/m?k=v", "m1"))
                        c = completed(self.app, b["flowId"])
                        if code is None:
                            self.assertEqual(r.body, b"hello")
                            seen = up.seen[before]
                            self.assertEqual(seen["path"], "/m?k=v")
                            # "host" is the client's: as written, without the tunnel's default port.
                            self.assertEqual(dict((k.lower(), v) for k, v in seen["headers"])["host"],
                                             url.split("/")[2])
                            self.assertIsNone(c["error"])
                        else:
                            self.assertEqual(r.body.decode(), "kelvo: 上游证书与 pin 不符，可重新抓取或降级 (pin_mismatch)")
                            self.assertEqual(c["error"]["code"], code)

    def test_changed_policy_applies_to_the_next_request(self):
        # One upstream and one client connection throughout (a client connection's requests
        # share its pool of upstream connections): the upstream connection pooled under
        # "insecure" must not carry the request made after the pin changed.
        with Upstream(certfile=self.cert, keyfile=self.key) as up:
            client = http.client.HTTPConnection("127.0.0.1", self.core.proxy_port, timeout=20)
            steps = [({"mode": "insecure"}, 200),
                     ({"mode": "insecure"}, 200),
                     ({"mode": "pin", "pinnedCertSha256": "00" * 32}, 502),
                     ({"mode": "pin", "pinnedCertSha256": cert_sha256(self.cert)}, 200)]
            for tls, status in steps:
                self.map_to(up.port, tls)
                client.request("GET", "http://api.example.test:8080/p")
                r = client.getresponse()
                r.read()
                self.assertEqual(r.status, status, tls)
            client.close()

    def test_default_policy_refuses_self_signed(self):
        with Upstream(certfile=self.cert, keyfile=self.key) as up:
            ok(self.app.call("decrypt.replaceAll", {"hosts": ["localhost"]}))
            r = curl(self.core.proxy_port, "https://localhost:%d/" % up.port, "--cacert", self.ca)
            self.assertEqual(r.status, 502, r.stderr)
            c = completed(self.app, began(self.app)["flowId"])
            self.assertEqual(c["error"]["code"], "upstream_tls")
            self.assertTrue(c["error"]["message"].startswith("上游 TLS 握手失败: "))
            self.assertEqual(r.body.decode(), "kelvo: %s (upstream_tls)" % c["error"]["message"])

    def test_upstream_that_never_answers(self):
        # TCP connects but TLS never starts; and a full accept queue, where the SYN goes unanswered.
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        full = socket.socket()
        full.bind(("127.0.0.1", 0))
        full.listen(0)
        fillers = []
        for _ in range(3):
            f = socket.socket()
            f.setblocking(False)
            f.connect_ex(full.getsockname())
            fillers.append(f)
        try:
            cases = [("tls never starts", silent, "upstream_tls", "上游 TLS 握手失败: "),
                     ("connect never completes", full, "upstream_timeout", "连接上游超时: ")]
            for name, listener, code, prefix in cases:
                with self.subTest(name):
                    self.map_to(listener.getsockname()[1], {"mode": "insecure"})
                    r = curl(self.core.proxy_port, "http://api.example.test/t")
                    self.assertEqual(r.status, 502)
                    c = completed(self.app, began(self.app)["flowId"], timeout=30)
                    self.assertEqual(c["error"]["code"], code, c["error"])
                    self.assertTrue(c["error"]["message"].startswith(prefix), c["error"])
                    self.assertEqual(r.body.decode(), "kelvo: %s (%s)" % (c["error"]["message"], code))
        finally:
            for s in [silent, full] + fillers:
                s.close()

if __name__ == "__main__":
    harness.main()
