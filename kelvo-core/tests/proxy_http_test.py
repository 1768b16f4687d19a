"""The plain-HTTP road through the real binary: flows with their exact notifications and
summaries, the client list, paused recording, cache bypass, upstream errors, clients that go
away mid-body and bodies past the store's limits."""
import base64
import gzip
import http.client
import socket
import threading
import time
import unittest

import harness
from proxy_util import (Upstream, send, gzip_route, curl, completed, began, detail, listing, ok,
                        closed_port, notification_for)


class PlainHttpRoad(unittest.TestCase):
    def setUp(self):
        self.core = harness.Core()
        self.app = self.core.client(hello="app")

    def tearDown(self):
        self.app.close()
        self.core.stop()

    def get(self, url, *args):
        return curl(self.core.proxy_port, url, *args)

    def test_flow_notifications_and_summary(self):
        with Upstream() as up:
            url = "http://127.0.0.1:%d/hello?x=1" % up.port
            r = self.get(url, "-H", "Sec-Fetch-Dest: document", "-H", "Cookie: a=1", "-H", "Cookie: b=2")
            self.assertEqual((r.code, r.status, r.body), (0, 200, b"hello"))
            status = self.app.wait_notification("status.changed")["params"]
            self.assertEqual(status["clientIps"], ["127.0.0.1"])
            self.assertEqual(list(status), sorted(status))
            b = began(self.app)
            self.assertEqual(list(b), ["seq", "flowId", "clientAddr", "method", "scheme", "host", "path",
                                       "mappingId", "ts", "secFetchDest"])
            self.assertRegex(b.pop("clientAddr"), r"^127\.0\.0\.1:\d+$")
            self.assertGreater(b.pop("ts"), 0)
            self.assertEqual(b, {"seq": 1, "flowId": 1, "method": "GET", "scheme": "http", "host": "127.0.0.1",
                                 "path": "/hello?x=1", "mappingId": None, "secFetchDest": "document"})
            c = completed(self.app, 1)
            self.assertEqual(list(c), ["seq", "flowId", "status", "durationMs", "respSize", "httpVersion",
                                       "contentType", "error", "modifiedBy", "decodedEncoding",
                                       "encodedRespBytes", "decodedRespBytes"])
            c.pop("durationMs")
            self.assertEqual(c, {"seq": 2, "flowId": 1, "status": 200, "respSize": 5, "httpVersion": "HTTP/1.1",
                                 "contentType": "text/plain", "error": None, "modifiedBy": [],
                                 "decodedEncoding": None, "encodedRespBytes": None, "decodedRespBytes": None})
            # Upstream: one merged cookie, the host from the URI, hop-by-hop fields gone.
            seen = dict((k.lower(), v) for k, v in up.seen[0]["headers"])
            self.assertEqual(seen["cookie"], "a=1; b=2")
            self.assertEqual(seen["host"], "127.0.0.1:%d" % up.port)
            self.assertNotIn("proxy-connection", seen)

            # A known client address is not announced again.
            self.assertEqual(self.get(url).status, 200)
            completed(self.app, 2)
            self.assertFalse([n for n in self.app.notifications if n["method"] == "status.changed"])

            flows = listing(self.app)
            self.assertEqual(flows["watermark"], 4)
            s = flows["flows"][0]
            self.assertEqual((s["flowId"], s["completed"], s["status"], s["respSize"], s["path"], s["contentType"]),
                             (1, True, 200, 5, "/hello?x=1", "text/plain"))
            d = detail(self.app, 1)
            self.assertEqual(base64.b64decode(d["respBodyB64"]), b"hello")
            self.assertIn(["sec-fetch-dest", "document"], d["reqHeaders"])
            self.assertIn(["content-type", "text/plain"], d["respHeaders"])
            self.assertEqual(ok(self.app.call("status.get"))["flowCount"], 2)

    def test_request_lines_an_origin_expects(self):
        # A query without a path goes out, and is recorded, on "/"; user information in the URL
        # is refused (as on HTTP/2), so it never reaches an origin.
        with Upstream() as up:
            ok(self.app.call("mapping.replaceAll", {"mappings": [
                {"id": "m", "domain": "mapped.test", "upstream": "http://127.0.0.1:%d" % up.port}]}))
            hp = "127.0.0.1:%d" % up.port
            client = http.client.HTTPConnection("127.0.0.1", self.core.proxy_port, timeout=20)
            client.request("GET", "http://%s?x=1" % hp)
            r = client.getresponse()
            self.assertEqual((r.status, r.read()), (200, b"hello"))
            self.assertEqual(began(self.app)["path"], "/?x=1")
            self.assertEqual(up.seen[-1]["path"], "/?x=1")
            self.assertEqual(dict((k.lower(), v) for k, v in up.seen[-1]["headers"])["host"], hp)
            client.close()
            for target in ("http://user:pw@mapped.test:8080?q=1", "http://u@mapped.test/p"):
                with self.subTest(target):
                    seen = len(up.seen)
                    client = http.client.HTTPConnection("127.0.0.1", self.core.proxy_port, timeout=20)
                    client.request("GET", target)
                    self.assertEqual(client.getresponse().status, 400)
                    client.close()
                    self.assertEqual(len(up.seen), seen)

    def test_gzip_body_is_stored_decoded(self):
        text = b"kelvo " * 1000
        with Upstream({"/gz": gzip_route(text)}) as up:
            r = self.get("http://127.0.0.1:%d/gz" % up.port)
            self.assertEqual(gzip.decompress(r.body), text)  # the client gets the encoded bytes
            c = completed(self.app, 1)
            n = len(r.body)
            self.assertEqual((c["respSize"], c["decodedEncoding"], c["encodedRespBytes"], c["decodedRespBytes"]),
                             (n, "gzip", n, len(text)))
            self.assertEqual(base64.b64decode(detail(self.app, 1)["respBodyB64"]), text)

    def test_request_body_recorded_and_forwarded(self):
        with Upstream() as up:
            r = self.get("http://127.0.0.1:%d/post" % up.port, "--data-binary", "payload=1")
            self.assertEqual(r.status, 200)
            completed(self.app, 1)
            self.assertEqual(up.seen[0]["body"], b"payload=1")
            d = detail(self.app, 1)
            self.assertEqual(base64.b64decode(d["reqBodyB64"]), b"payload=1")
            self.assertEqual(d["summary"]["method"], "POST")

    def test_paused_recording(self):
        ok(self.app.call("flow.setPaused", {"paused": True}))
        ok(self.app.call("rewrite.replaceAll", {"enabled": True, "rules": [
            {"id": "r1", "matcher": {"host": "127.0.0.1"},
             "actions": [{"kind": "setRequestHeader", "name": "x-added", "value": "yes"}]}]}))
        with Upstream() as up:
            r = self.get("http://127.0.0.1:%d/p" % up.port)
            self.assertEqual(r.status, 200)
            # The client is still registered; nothing is recorded; rules still apply.
            self.assertEqual(self.app.wait_notification("status.changed")["params"]["clientIps"], ["127.0.0.1"])
            self.assertEqual(dict((k.lower(), v) for k, v in up.seen[0]["headers"])["x-added"], "yes")
            self.assertEqual(listing(self.app)["flows"], [])
            ok(self.app.call("flow.setPaused", {"paused": False}))
            self.assertEqual(self.get("http://127.0.0.1:%d/q" % up.port).status, 200)
            self.assertEqual(completed(self.app, 1)["modifiedBy"], ["rewrite:r1"])
            self.assertFalse([n for n in self.app.notifications if n["method"] == "flow.began"
                              and n["params"]["path"] == "/p"])

    def test_refused_upgrade_completes_its_flow(self):
        # No rule applies to an upgrade request; when the upstream answers anything but 101 the
        # flow still completes through the response.
        ok(self.app.call("rewrite.replaceAll", {"enabled": True, "rules": [
            {"id": "r1", "matcher": {"host": "127.0.0.1"},
             "actions": [{"kind": "setResponseHeader", "name": "x-rule", "value": "1"}]}]}))
        with Upstream() as up:
            r = self.get("http://127.0.0.1:%d/ws" % up.port, "-H", "Connection: keep-alive, Upgrade",
                         "-H", "Upgrade: websocket")
            self.assertEqual((r.status, r.body, r.header("x-rule")), (200, b"hello", None))
            c = completed(self.app, 1)
            self.assertEqual((c["status"], c["respSize"], c["modifiedBy"], c["error"]), (200, 5, [], None))

    def test_cache_validators_stripped_only_when_disabled(self):
        validators = ["-H", "If-None-Match: \"abc\"", "-H", "If-Modified-Since: Wed, 21 Oct 2015 07:28:00 GMT"]
        with Upstream() as up:
            url = "http://127.0.0.1:%d/c" % up.port
            self.get(url, *validators)
            ok(self.app.call("cache.setDisabled", {"disabled": True}))
            self.get(url, *validators)
            names = [set(k.lower() for k, _ in s["headers"]) for s in up.seen]
            self.assertTrue({"if-none-match", "if-modified-since"} <= names[0])
            self.assertFalse({"if-none-match", "if-modified-since"} & names[1])

    def test_upstream_errors_answer_502(self):
        garbage = socket.socket()
        garbage.bind(("127.0.0.1", 0))
        garbage.listen(8)

        def serve_garbage():
            while True:
                try:
                    s, _ = garbage.accept()
                except OSError:
                    return
                s.recv(65536)
                s.sendall(b"NOT HTTP AT ALL\r\n\r\n")
                s.close()

        threading.Thread(target=serve_garbage, daemon=True).start()
        refused = closed_port()
        try:
            cases = [
                ("refused", refused, "upstream_unreachable", "kelvo: 目标服务未启动或端口不通: "),
                ("garbage", garbage.getsockname()[1], "upstream_error", "kelvo: invalid upstream response"),
            ]
            for i, (name, port, code, prefix) in enumerate(cases, start=1):
                with self.subTest(name):
                    r = self.get("http://127.0.0.1:%d/x" % port)
                    self.assertEqual(r.status, 502)
                    self.assertEqual(r.header("content-type"), "text/plain; charset=utf-8")
                    text = r.body.decode()
                    self.assertTrue(text.startswith(prefix), text)
                    self.assertTrue(text.endswith(" (%s)" % code), text)
                    c = completed(self.app, i)
                    self.assertEqual(c["status"], 0)
                    self.assertEqual(c["error"]["code"], code)
                    self.assertEqual("kelvo: %s (%s)" % (c["error"]["message"], code), text)
        finally:
            garbage.close()

    def test_client_gone_mid_body_completes_aborted(self):
        stop = threading.Event()

        def endless(h):
            h.send_response(200)
            h.send_header("Content-Length", str(1 << 30))
            h.end_headers()
            try:
                while not stop.is_set():
                    h.wfile.write(b"x" * 65536)
                    time.sleep(0.01)
            except OSError:
                pass

        with Upstream({"/endless": endless}) as up:
            s = socket.create_connection(("127.0.0.1", self.core.proxy_port))
            s.sendall(b"GET http://127.0.0.1:%d/endless HTTP/1.1\r\nHost: x\r\n\r\n" % up.port)
            got = b""
            while len(got) < 200000:
                got += s.recv(65536)
            s.close()
            c = completed(self.app, 1)
            stop.set()
            self.assertEqual(c["error"], {"code": "aborted", "message": "connection closed before body finished"})
            self.assertEqual(c["status"], 200)

    def test_bodies_past_two_mib_and_the_budget(self):
        big = bytes(range(256)) * (3 * 4096)  # 3 MiB
        two = b"y" * 2097152
        with Upstream({"/big": lambda h: send(h, 200, big), "/two": lambda h: send(h, 200, two)}) as up:
            r = self.get("http://127.0.0.1:%d/big" % up.port)
            self.assertEqual(r.body, big)
            completed(self.app, 1)
            d = detail(self.app, 1)
            self.assertEqual(d["respBodyMeta"], {"dropped": False, "total": len(big), "truncated": True})
            self.assertEqual(base64.b64decode(d["respBodyB64"]), big[:2097152])
            # 33 more bodies of 2 MiB pass the 64 MiB budget: the oldest bodies are given up.
            for i in range(2, 35):
                self.assertEqual(len(self.get("http://127.0.0.1:%d/two" % up.port).body), len(two))
                completed(self.app, i)
            first = detail(self.app, 1)["respBodyMeta"]
            self.assertTrue(first["dropped"])
            last = detail(self.app, 34)
            self.assertEqual(last["respBodyMeta"], {"dropped": False, "total": len(two), "truncated": False})

    def test_large_request_body(self):
        payload = b"z" * (3 * 1048576)
        with Upstream() as up:
            import tempfile
            with tempfile.NamedTemporaryFile() as f:
                f.write(payload)
                f.flush()
                r = self.get("http://127.0.0.1:%d/up" % up.port, "--data-binary", "@" + f.name)
            self.assertEqual(r.status, 200)
            completed(self.app, 1)
            self.assertEqual(up.seen[0]["body"], payload)
            self.assertEqual(detail(self.app, 1)["reqBodyMeta"], {"dropped": False, "total": len(payload), "truncated": True})


if __name__ == "__main__":
    harness.main()
