"""request.send through the real kelvo-core: checks, the flow record, the header rules, map-local
and a held resend; the record, the held resend and a broken body also over HTTP/2 origins (the
core's own client sends, so only the origin varies)."""
import base64
import os
import socket
import tempfile
import time
import unittest

import harness
from proxy_util import Upstream, began, completed, curl, detail, ok
from roads import over

# The table is long: ctest runs it as this many parts side by side (harness --shard).
CTEST_SHARDS = 2


def b64(data):
    return base64.b64encode(data).decode()


class ResendTest(unittest.TestCase):
    def setUp(self):
        self.core = harness.Core()
        self.app = self.core.client(hello="app")
        self.up = Upstream()
        self.url = "http://127.0.0.1:%d" % self.up.port

    def tearDown(self):
        self.app.close()
        self.up.close()
        self.core.stop()

    def send(self, method="GET", url=None, headers=(), body=""):
        return self.app.call("request.send", {"method": method, "url": url or self.url + "/r",
                                              "headers": [list(h) for h in headers], "bodyB64": body})

    def test_checks_in_order_leave_no_flow(self):
        cases = [
            ({"url": "http://a b"}, "bad_params", "invalid url: http://a b"),
            ({"url": "ftp://127.0.0.1/x"}, "bad_params", "url must be absolute http(s) with host"),
            ({"url": "/relative"}, "bad_params", "url must be absolute http(s) with host"),
            ({"method": "G ET"}, "bad_params", "invalid method"),
            ({"method": ""}, "bad_params", "invalid method"),
            ({"body": "YWI"}, "bad_params", "bodyB64 is not valid base64"),
            ({"headers": [("Connection", "keep-alive, Upgrade"), ("Upgrade", "WebSocket")]}, "bad_params",
             "WebSocket upgrade requests cannot be resent"),
        ]
        for kw, code, message in cases:
            with self.subTest(kw=kw):
                reply = self.send(**kw)
                self.assertEqual(reply["error"], {"code": code, "message": message})
        reply = self.app.call("request.send", {"method": "GET", "url": self.url, "headers": [["a"]], "bodyB64": ""})
        self.assertEqual(reply["error"], {"code": "bad_params", "message": "invalid length 1, expected a tuple of size 2"})
        ok(self.app.call("flow.setPaused", {"paused": True}))
        self.assertEqual(self.send(url="not a url")["error"], {"code": "paused", "message": "recording is paused"})
        ok(self.app.call("flow.setPaused", {"paused": False}))
        self.assertEqual(ok(self.app.call("flow.list", {}))["flows"], [])
        self.assertEqual(self.up.seen, [])

    def test_urls_as_typed(self):
        # No path before a query means "/"; user information never reaches Host; a fragment
        # (copied from an address bar) is never sent.
        hp = "127.0.0.1:%d" % self.up.port
        cases = [
            ("http://%s?x=1" % hp, "/?x=1"),
            ("http://user:pw@%s/u" % hp, "/u"),
            ("http://%s/f?a=1#frag" % hp, "/f?a=1"),
            ("http://u@%s?y=2#top" % hp, "/?y=2"),
        ]
        for url, path in cases:
            with self.subTest(url=url):
                flow = ok(self.send(url=url))["flowId"]
                b = began(self.app)
                self.assertEqual((b["flowId"], b["host"], b["path"]), (flow, "127.0.0.1", path))
                self.assertEqual(completed(self.app, flow)["status"], 200)
                seen = self.up.seen[-1]
                self.assertEqual(seen["path"], path)
                self.assertEqual(dict((k.lower(), v) for k, v in seen["headers"])["host"], hp)
                self.assertEqual(dict(detail(self.app, flow)["reqHeaders"])["host"], hp)

    def test_flow_record_and_header_rules(self):
        # A lower-case method goes out as written: the upstream knows only "GET" and answers 501.
        flow = ok(self.send("get"))["flowId"]
        b = began(self.app)
        self.assertEqual((b["flowId"], b["method"]), (flow, "get"))
        self.assertEqual(completed(self.app, flow)["status"], 501)

        reply = ok(self.send("POST", self.url.replace("http", "HTTP") + "/p?q=1",
                             [("Host", "evil"), ("CONTENT-LENGTH", "99"), ("Transfer-Encoding", "chunked"),
                              ("X-A", "1"), ("x-a", "2"), ("X-Bad", "a\nb"), ("Cookie", "a=1"), ("Cookie", "b=2")],
                             b64(b"payload")))
        flow = reply["flowId"]
        b = began(self.app)
        self.assertEqual((b["flowId"], b["clientAddr"], b["method"], b["scheme"], b["host"], b["path"]),
                         (flow, "127.0.0.1:0", "POST", "http", "127.0.0.1", "/p?q=1"))
        done = completed(self.app, flow)
        self.assertEqual((done["status"], done["error"], done["modifiedBy"]), (200, None, ["resend"]))
        seen = self.up.seen[0]
        self.assertEqual((seen["method"], seen["path"], seen["body"]), ("POST", "/p?q=1", b"payload"))
        names = [(k.lower(), v) for k, v in seen["headers"]]
        self.assertIn(("host", "127.0.0.1:%d" % self.up.port), names)
        self.assertIn(("content-length", "7"), names)
        self.assertEqual([v for k, v in names if k == "x-a"], ["1", "2"])
        self.assertEqual([v for k, v in names if k == "cookie"], ["a=1; b=2"])
        self.assertNotIn("x-bad", dict(names))
        self.assertNotIn("transfer-encoding", dict(names))
        d = detail(self.app, flow)
        self.assertEqual(d["reqBodyB64"], b64(b"payload"))
        self.assertEqual(d["respBodyB64"], b64(b"hello"))

    def test_host_is_the_requested_authority_through_a_mapping(self):
        ok(self.app.call("mapping.replaceAll", {"mappings": [
            {"id": "m", "domain": "mapped.test", "upstream": self.url}]}))
        flow = ok(self.send(url="http://mapped.test:8080/x"))["flowId"]
        done = completed(self.app, flow)
        self.assertEqual(done["status"], 200)
        self.assertIn(("Host", "mapped.test:8080"), self.up.seen[0]["headers"])
        self.assertEqual(detail(self.app, flow)["summary"]["mappingId"], "m")
        # The scheme's default port is left out, as a client leaves it out of its Host.
        flow = ok(self.send(url="http://mapped.test:80/x"))["flowId"]
        self.assertEqual(completed(self.app, flow)["status"], 200)
        self.assertIn(("Host", "mapped.test"), self.up.seen[1]["headers"])
        self.assertIn(["host", "mapped.test"], detail(self.app, flow)["reqHeaders"])

    def test_stored_body_cut_short_is_not_sent_as_whole(self):
        # A recorded upload larger than the store keeps: repeating it with its stored body
        # would send a part as if it were all, so it is refused, whether the call names the
        # flow or not; a body of the caller's own is sent as given.
        whole = os.urandom(3 * 1024 * 1024)
        with tempfile.NamedTemporaryFile() as f:
            f.write(whole)
            f.flush()
            r = curl(self.core.proxy_port, self.url + "/up", "--data-binary", "@" + f.name)
        self.assertEqual(r.status, 200, r.stderr)
        recorded = began(self.app)["flowId"]
        completed(self.app, recorded)
        d = detail(self.app, recorded)
        self.assertEqual(d["reqBodyMeta"], {"dropped": False, "total": len(whole), "truncated": True})
        stored = d["reqBodyB64"]

        def resend(body, **extra):
            return self.app.call("request.send", dict({"method": "POST", "url": self.url + "/again", "headers": [],
                                                       "bodyB64": body}, **extra))

        for extra in ({"flowId": recorded}, {}):
            reply = resend(stored, **extra)
            self.assertEqual(reply["error"], {"code": "body_truncated", "message":
                             "the request body of flow %d was not stored whole (2097152 of %d bytes kept); "
                             "pass the whole body in bodyB64" % (recorded, len(whole))}, extra)
        self.assertEqual([f["flowId"] for f in ok(self.app.call("flow.list", {}))["flows"]], [recorded])
        self.assertEqual(resend(stored, flowId="x")["error"]["code"], "bad_params")
        # Only the stored part itself is refused: one byte less is the caller's own body.
        own_prefix = b64(base64.b64decode(stored)[:-1])
        for body in (b64(whole), b64(b"own"), own_prefix):
            flow = ok(resend(body, flowId=recorded))["flowId"]
            self.assertEqual(completed(self.app, flow)["status"], 200)
            self.assertEqual(self.up.seen[-1]["body"], base64.b64decode(body))

    def test_map_local_answers_without_sending(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "a.txt")
            with open(path, "wb") as f:
                f.write(b"local")
            ok(self.app.call("mapLocal.replaceAll", {"enabled": True, "rules": [
                {"id": "ml", "matcher": {"host": "127.0.0.1"}, "filePath": path}]}))
            flow = ok(self.send("POST", body=b64(b"unsent")))["flowId"]
            done = completed(self.app, flow)
            self.assertEqual(done["modifiedBy"], ["resend", "mapLocal:ml"])
            d = detail(self.app, flow)
            self.assertEqual(d["respBodyB64"], b64(b"local"))
            self.assertEqual(d.get("reqBodyB64", ""), "")
        self.assertEqual(self.up.seen, [])

    def test_upstream_failure_is_recorded(self):
        import socket
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        flow = ok(self.send(url="http://127.0.0.1:%d/" % port))["flowId"]
        self.assertEqual(completed(self.app, flow)["error"]["code"], "upstream_unreachable")

    def test_agents_may_not_resend(self):
        ok(self.app.call("mcp.setPolicy", {"enabled": True, "maskCredentials": False}))
        agent = self.core.client(hello="mcp")
        reply = agent.call("request.send", {"method": "GET", "url": self.url, "headers": [], "bodyB64": ""})
        self.assertEqual(reply["error"], {"code": "forbidden", "message": "method not allowed for MCP: request.send"})
        agent.close()


# (name, road whose URL the resend asks for, origin): plain HTTP/1.1, HTTP/1.1 over TLS, an
# HTTP/2 origin over TLS by ALPN, and a host mapped to it.
ORIGINS = [("h1", "plain", "h1"), ("h1_tls", "tunnel h1", "h1"), ("h2", "tunnel h2", "h2"),
           ("h2_mapped", "plain", "h2")]


class ResendOverOrigins:
    def send(self, method="GET", path="/r", body=""):
        return ok(self.app.call("request.send", {"method": method, "url": self.road.url(path), "headers": [],
                                                 "bodyB64": body}))["flowId"]

    def test_record(self):
        flow = self.send("POST", "/p?q=1", b64(b"payload"))
        b = began(self.app)
        self.assertEqual((b["flowId"], b["method"], b["scheme"], b["host"], b["path"]),
                         (flow, "POST", self.road.scheme, self.road.host, "/p?q=1"))
        done = completed(self.app, flow)
        self.assertEqual((done["status"], done["error"], done["modifiedBy"], done["httpVersion"]),
                         (200, None, ["resend"], self.road.origin_version))
        seen = self.road.seen[0]
        self.assertEqual((seen["method"], seen["path"], seen["body"]), ("POST", "/p?q=1", b"payload"))
        # A body of known size is announced to every origin, HTTP/2 ones too.
        self.assertIn(("content-length", "7"), [(k.lower(), v) for k, v in seen["headers"]])
        d = detail(self.app, flow)
        self.assertEqual((d["reqBodyB64"], d["respBodyB64"]), (b64(b"payload"), b64(b"hello")))

    def test_held_resend_continue_and_abort(self):
        ok(self.app.call("breakpoint.replaceAll", {"enabled": True, "rules": [
            {"id": "b", "matcher": {"host": self.road.host}, "breakOnRequest": True}]}))
        ok(self.app.call("breakpoint.acquireLease", {}))
        flow = self.send("POST", body=b64(b"abc"))
        hit = self.app.wait_notification("breakpoint.hit")["params"]
        self.assertEqual((hit["flowId"], hit["side"], hit["snapshot"]["bodyB64"]), (flow, "request", b64(b"abc")))
        ok(self.app.call("breakpoint.resume", {"token": hit["token"], "action": "continue",
                                               "edited": {"bodyB64": b64(b"edited")}}))
        done = completed(self.app, flow)
        self.assertEqual((done["status"], done["modifiedBy"]), (200, ["resend", "breakpoint"]))
        self.assertEqual(self.road.seen[0]["body"], b"edited")

        flow = self.send()
        hit = self.app.wait_notification("breakpoint.hit")["params"]
        ok(self.app.call("breakpoint.resume", {"token": hit["token"], "action": "abort"}))
        done = completed(self.app, flow)
        self.assertEqual((done["status"], done["error"]),
                         (0, {"code": "breakpoint_aborted", "message": "断点中断"}))
        self.assertEqual(len(self.road.seen), 1)

    def test_broken_response_body_ends_the_drain(self):
        def broken_h1(h):
            h.send_response(200)
            h.send_header("Content-Length", "100")
            h.end_headers()
            h.wfile.write(b"0123456789")
            h.wfile.flush()
            h.close_connection = True
            h.connection.shutdown(socket.SHUT_RDWR)

        def broken_h2(conn, sid):
            conn.conn.send_headers(sid, [(":status", "200"), ("content-length", "100")])
            conn.conn.send_data(sid, b"0123456789")
            conn.conn.reset_stream(sid, error_code=2)  # INTERNAL_ERROR

        self.origins.route("/broken", broken_h1, broken_h2)
        start = time.monotonic()
        flow = self.send(path="/broken")
        done = completed(self.app, flow)
        self.assertLess(time.monotonic() - start, 10)
        self.assertEqual((done["status"], done["error"]["code"]), (200, "stream_error"))
        self.assertEqual(detail(self.app, flow)["respBodyB64"], b64(b"0123456789"))


over(ORIGINS, ResendOverOrigins, globals())

if __name__ == "__main__":
    harness.main()
