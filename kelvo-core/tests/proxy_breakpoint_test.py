"""Breakpoints holding real traffic, the socket as the front-end: the cases that do not depend
on how the client speaks run over the roads of HTTP/1.1 clients to HTTP/1.1 and HTTP/2 origins
here, and over those of HTTP/2 clients in proxy_breakpoint_h2_test.py; those that speak raw
HTTP/1.1 or test one client's wire form run on HTTP/1.1 only."""
import base64
import json
import socket
import threading
import time

import harness
from proxy_util import Upstream, completed, curl, detail, ok
from roads import HTTP1_CLIENTS, Road, RoadTest, over

# The table is long: ctest runs it as this many parts side by side (harness --shard).
CTEST_SHARDS = 3

MIB2 = 2097152


def b64(data):
    return base64.b64encode(data).decode()


class Background:
    """A request in a thread, so the test can answer the hold meanwhile."""

    def __init__(self, fn):
        self.result = None
        self.thread = threading.Thread(target=self._run, args=(fn,), daemon=True)
        self.thread.start()

    def _run(self, fn):
        self.result = fn()

    def wait(self, timeout=40):
        self.thread.join(timeout)
        assert self.result is not None, "curl did not finish"
        return self.result


class HoldFixture(RoadTest):
    """A core, an app client and the origins for each test, on the plain HTTP/1.1 road unless a
    table gives another; no tests of its own. `up` and `url` are the plain HTTP/1.1 origin."""
    maxDiff = 2000
    road = Road("h1_to_h1", "plain", "h1")

    def setUp(self):
        super().setUp()
        self.origins.answer("/nobody", 204, [], b"")
        self.up = self.origins.h1
        self.url = "http://127.0.0.1:%d" % self.up.port

    def send(self, path, *args, timeout=30):
        """curl along the road in the background."""
        return Background(lambda: self.road.get(path, *args, timeout=timeout))

    def assertLogged(self, text):
        """`text` reaches the core's log; the log is read by a thread of its own, so it may lag."""
        harness.wait_until(lambda: text in self.core.stderr(), 5)
        self.assertIn(text, self.core.stderr())

    def rules(self, request=True, response=False, client=None):
        ok((client or self.app).call("breakpoint.replaceAll", {"enabled": True, "rules": [
            {"id": "b", "matcher": {"host": self.road.host}, "breakOnRequest": request, "breakOnResponse": response}]}))

    def lease(self, client=None):
        ok((client or self.app).call("breakpoint.acquireLease", {}))

    def hit(self, client=None, timeout=15):
        return (client or self.app).wait_notification("breakpoint.hit", timeout)["params"]

    def resume(self, token, action="continue", edited=None, client=None):
        params = {"token": token, "action": action}
        if edited is not None:
            params["edited"] = edited
        return (client or self.app).call("breakpoint.resume", params)

    def check_hold_times_out(self, limit_s):
        """A held request goes on unchanged after `limit_s`, and its holder is told the token is gone."""
        self.rules()
        self.lease()
        start = time.monotonic()
        bg = self.send("/slow", timeout=limit_s + 35)
        hit = self.hit()
        r = bg.wait(limit_s + 35)
        elapsed = time.monotonic() - start
        self.assertEqual(r.status, 200)
        self.assertGreaterEqual(elapsed, limit_s)
        timed_out = self.app.wait_notification("breakpoint.timedOut", 5)
        self.assertEqual(timed_out, {"method": "breakpoint.timedOut", "params": {"token": hit["token"]}})
        self.assertEqual(self.resume(hit["token"])["error"]["code"], "unknown_token")


class Holds:
    """Cases over every road (`over` below)."""

    def test_no_lease_no_hold(self):
        self.rules(request=True, response=True)
        r = self.road.get("/a", "-d", "x" * 10)
        self.assertEqual((r.status, r.body), (200, b"hello"))
        self.assertEqual(self.road.seen[0]["body"], b"x" * 10)

    def test_request_edits(self):
        self.rules()
        self.lease()
        cases = [
            ("method", {"method": "PUT"}, lambda s: self.assertEqual(s["method"], "PUT")),
            ("url", {"url": self.road.url("/moved?x=2")}, lambda s: self.assertEqual(s["path"], "/moved?x=2")),
            ("headers", {"headers": [["x-new", "1"], ["host", "evil"], ["bad name", "v"], ["x-lf", "a\nb"]]},
             lambda s: self.assertIn(("x-new", "1"), [(k.lower(), v) for k, v in s["headers"]])),
            ("body", {"bodyB64": b64(b"edited!")}, lambda s: self.assertEqual(s["body"], b"edited!")),
        ]
        for name, edit, check in cases:
            with self.subTest(name):
                self.road.seen.clear()
                bg = self.send("/e", "-d", "orig")
                hit = self.hit()
                ok(self.resume(hit["token"], edited=edit))
                r = bg.wait()
                self.assertEqual(r.status, 200, r.stderr)
                seen = self.road.seen[0]
                check(seen)
                # host and content-length are never taken from an edit (an HTTP/2 origin may get
                # no length, and its host is ":authority")
                hdr = dict((k.lower(), v) for k, v in seen["headers"])
                self.assertEqual(int(hdr.get("content-length", len(seen["body"]))), len(seen["body"]))
                self.assertNotEqual(seen.get("authority") or hdr["host"], "evil")
                self.assertEqual(completed(self.app, hit["flowId"])["modifiedBy"], ["breakpoint"])
        self.assertLogged("breakpoint edited header invalid, skipped: bad name")
        self.assertLogged("breakpoint edited header invalid, skipped: x-lf")

    def test_method_edit_announces_meta(self):
        self.rules()
        self.lease()
        bg = self.send("/m?a=1")
        hit = self.hit()
        ok(self.resume(hit["token"], edited={"method": "DELETE"}))
        bg.wait()
        meta = self.app.wait_notification("flow.metaUpdated")["params"]
        self.assertEqual(meta, {"flowId": hit["flowId"], "method": "DELETE", "scheme": self.road.scheme,
                                "host": self.road.host, "path": "/m?a=1"})
        self.assertEqual(self.road.seen[0]["method"], "DELETE")

    def test_invalid_edits_warn_and_the_rest_applies(self):
        self.rules(request=True, response=True)
        self.lease()
        bg = self.send("/w")
        hit = self.hit()
        ok(self.resume(hit["token"], edited={"method": "", "url": "/no-host", "bodyB64": "YWI",
                                             "headers": [["x-ok", "1"]]}))
        hit = self.hit()
        self.assertEqual(hit["side"], "response")
        ok(self.resume(hit["token"], edited={"status": 199}))
        r = bg.wait()
        self.assertEqual(r.status, 200)
        for text in ("breakpoint edited method invalid, ignored: ",
                     "breakpoint edited url invalid, ignored: /no-host",
                     "breakpoint edited status 1xx not allowed, ignored: 199"):
            self.assertLogged(text)
        self.assertIn(("x-ok", "1"), [(k.lower(), v) for k, v in self.road.seen[0]["headers"]])

    def test_response_edits(self):
        self.rules(request=False, response=True)
        self.lease()
        cases = [
            ({"status": 404}, 404, b"hello"),
            ({"status": 99}, 200, b"hello"),
            ({"bodyB64": b64(b"new body")}, 200, b"new body"),
            ({"bodyB64": "bmV3"[:3]}, 200, b"hello"),
            ({"headers": [["x-added", "yes"], ["content-type", "text/plain"]]}, 200, b"hello"),
        ]
        for edit, status, body in cases:
            with self.subTest(edit=edit):
                bg = self.send("/r")
                hit = self.hit()
                self.assertEqual(hit["side"], "response")
                self.assertEqual(hit["snapshot"]["status"], 200)
                self.assertEqual(hit["snapshot"]["bodyB64"], b64(b"hello"))
                ok(self.resume(hit["token"], edited=edit))
                r = bg.wait()
                self.assertEqual((r.status, r.body), (status, body), r.stderr)
                self.assertEqual(int(r.header("content-length")), len(body))
                if "headers" in edit:
                    self.assertEqual(r.header("x-added"), "yes")
        self.assertLogged("breakpoint edited status invalid, ignored: 99")
        self.assertLogged("breakpoint edited body not valid base64, ignored")

    def test_status_edited_to_one_without_a_body(self):
        # Neither the body nor a length for it goes out, whether the hold read the body or not.
        self.origins.answer("/odd", 200, [("Content-Encoding", "x-odd")], b"hello")
        self.rules(request=False, response=True)
        self.lease()
        for path, status in (("/r", 204), ("/r", 304), ("/odd", 204)):
            with self.subTest(path=path, status=status):
                bg = self.send(path)
                hit = self.hit()
                ok(self.resume(hit["token"], edited={"status": status}))
                r = bg.wait()
                self.assertEqual((r.code, r.status, r.body, r.header("content-length")), (0, status, b"", None))
                done = completed(self.app, hit["flowId"])
                self.assertEqual((done["status"], done["respSize"], done["error"]), (status, 0, None))
                names = [k for k, _ in detail(self.app, hit["flowId"])["respHeaders"]]
                self.assertNotIn("content-length", names)

    def test_body_edit_on_a_bodiless_response_stays_off_the_wire(self):
        self.rules(request=False, response=True)
        self.lease()
        for path, args in (("/nobody", ()), ("/h", ("-I",))):
            with self.subTest(path=path):
                bg = self.send(path, *args)
                hit = self.hit()
                ok(self.resume(hit["token"], edited={"bodyB64": b64(b"should not be sent")}))
                r = bg.wait()
                self.assertNotIn(b"should not be sent", r.body)
                done = completed(self.app, hit["flowId"])
                self.assertIsNone(done.get("error"))
                self.assertEqual(detail(self.app, hit["flowId"]).get("responseBodyB64", ""), "")

    def test_abort_on_both_sides(self):
        self.rules(request=True, response=True)
        self.lease()
        for side in ("request", "response"):
            with self.subTest(side):
                bg = self.send("/ab")
                hit = self.hit()
                if side == "response":
                    ok(self.resume(hit["token"]))
                    hit = self.hit()
                self.assertEqual(hit["side"], side)
                ok(self.resume(hit["token"], "abort"))
                r = bg.wait()
                self.assertEqual((r.status, r.body), (502, "kelvo: 断点中断 (breakpoint_aborted)".encode()))
                done = completed(self.app, hit["flowId"])
                self.assertEqual(done["error"], {"code": "breakpoint_aborted", "message": "断点中断"})
        self.assertEqual(len(self.road.seen), 1)  # only the request that was let through

    def test_holder_leaving_and_takeover_release_the_holds(self):
        self.rules()
        for how in ("close", "takeover", "release"):
            with self.subTest(how):
                holder = self.core.client(hello="app")
                self.lease(holder)
                bgs = [self.send("/l%d" % i) for i in range(3)]
                hits = [self.hit(holder) for _ in bgs]
                other = self.core.client(hello="app")
                if how == "close":
                    holder.close()
                elif how == "takeover":
                    self.lease(other)
                else:
                    ok(holder.call("breakpoint.releaseLease", {}))
                for bg in bgs:
                    self.assertEqual(bg.wait(10).status, 200)
                for h in hits:
                    self.assertEqual(self.resume(h["token"], client=other)["error"]["code"], "unknown_token")
                if how != "close":
                    self.assertFalse(any(n["method"] == "breakpoint.timedOut" for n in holder.notifications))
                    holder.close()
                ok(other.call("breakpoint.releaseLease", {}))
                other.close()

    def test_bodies_at_and_over_the_cap(self):
        self.rules()
        self.lease()
        for size, truncated in ((MIB2, False), (MIB2 + 1, True)):
            with self.subTest(size):
                self.road.seen.clear()
                data = bytes((i * 7) % 251 for i in range(size))
                with open("/tmp/kelvo-bp-%d.bin" % self.core.proxy_port, "wb") as f:
                    f.write(data)
                bg = self.send("/upload", "--data-binary",
                                "@/tmp/kelvo-bp-%d.bin" % self.core.proxy_port, "-H", "Expect:")
                hit = self.hit()
                self.assertEqual(hit["bodyTruncated"], truncated)
                self.assertTrue(hit["snapshot"]["bodyB64"] == ("" if truncated else b64(data)))
                ok(self.resume(hit["token"], edited={"bodyB64": b64(b"ignored when truncated")} if truncated else None))
                r = bg.wait()
                self.assertEqual(r.status, 200, (r.body, completed(self.app, hit["flowId"])))
                self.assertTrue(self.road.seen[0]["body"] == data)


class HoldOnHttp1(HoldFixture):
    """Cases of raw HTTP/1.1 clients, and of one client's wire form."""

    def test_hit_line_and_continue_unchanged(self):
        self.rules()
        self.lease()
        bg = self.send("/p?q=1", "-H", "User-Agent: t", "-d", "abc")
        line = self.app.read_line(15)
        while b'"breakpoint.hit"' not in line:
            line = self.app.read_line(15)
        hit = json.loads(line)["params"]
        want = ('{"method":"breakpoint.hit","params":{"token":0,"flowId":%d,"side":"request","snapshot":'
                '{"method":"POST","url":"%s/p?q=1","headers":[["host","127.0.0.1:%d"],["accept","*/*"],'
                '["proxy-connection","Keep-Alive"],["user-agent","t"],["content-length","3"],["content-type","application/x-www-form-urlencoded"]],'
                '"bodyB64":"YWJj","status":null},"bodyTruncated":false}}'
                % (hit["flowId"], self.url, self.up.port))
        self.assertEqual(line.decode(), want)
        # The snapshot echoed back is no change and leaves no tag.
        snap = hit["snapshot"]
        ok(self.resume(0, edited={"headers": snap["headers"], "bodyB64": snap["bodyB64"], "method": "POST",
                                  "url": snap["url"]}))
        r = bg.wait()
        self.assertEqual((r.status, r.body), (200, b"hello"))
        self.assertEqual(self.up.seen[0]["body"], b"abc")
        self.assertEqual(completed(self.app, hit["flowId"])["modifiedBy"], [])

    def test_url_edit_is_mapped_again(self):
        other = Upstream()
        try:
            ok(self.app.call("mapping.replaceAll", {"mappings": [
                {"id": "m", "domain": "mapped.test", "upstream": "http://127.0.0.1:%d" % other.port}]}))
            ok(self.app.call("breakpoint.replaceAll", {"enabled": True, "rules": [
                {"id": "b", "matcher": {"host": "mapped.test"}, "breakOnRequest": True},
                {"id": "c", "matcher": {"host": "127.0.0.1"}, "breakOnRequest": True}]}))
            self.lease()
            # From a mapped host to an unmapped one, and back.
            for url, edit, target in (("http://mapped.test/a", self.url + "/b", self.up),
                                      (self.url + "/c", "http://mapped.test/d", other)):
                with self.subTest(url=url):
                    bg = Background(lambda url=url: curl(self.core.proxy_port, url))
                    hit = self.hit()
                    ok(self.resume(hit["token"], edited={"url": edit}))
                    self.assertEqual(bg.wait().status, 200)
                    self.assertEqual(target.seen[-1]["path"], "/" + edit.rsplit("/", 1)[1])
                    meta = self.app.wait_notification("flow.metaUpdated")["params"]
                    self.assertEqual(meta["path"], "/" + edit.rsplit("/", 1)[1])
            self.assertEqual([s["path"] for s in other.seen], ["/d"])
            self.assertEqual([s["path"] for s in self.up.seen], ["/b"])
        finally:
            other.close()

    def test_client_leaving_while_held_drops_the_hold_silently(self):
        self.rules()
        self.lease()
        # A body cut at the cap is held with its rest unread: not sent yet, or sent and waiting
        # in front of the close.
        for body in (b"", b"y" * 10, b"z" * (MIB2 + 1), b"w" * (MIB2 + 512 * 1024)):
            with self.subTest(len(body)):
                s = socket.create_connection(("127.0.0.1", self.core.proxy_port))
                head = "POST %s/gone HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: %d\r\n\r\n" % (
                    self.url, self.up.port, len(body) + (99 if len(body) > MIB2 else 0))
                s.sendall(head.encode() + body)
                hit = self.hit()
                s.close()
                # The token goes with the hold: once the flow is recorded as ended, a resume
                # no longer finds it.
                completed(self.app, hit["flowId"])
                self.assertEqual(self.resume(hit["token"]).get("error", {}).get("code"), "unknown_token")
        self.assertFalse([n for n in self.app.notifications if n["method"].startswith("breakpoint.")])
        self.assertEqual(len(self.up.seen), 0)

    def test_client_leaving_while_its_body_is_collected(self):
        self.rules()
        self.lease()
        s = socket.create_connection(("127.0.0.1", self.core.proxy_port))
        s.sendall(("POST %s/part HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n" % self.url).encode()
                  + b"p" * 10)
        flow = self.app.wait_notification("flow.began")["params"]["flowId"]
        s.close()
        done = completed(self.app, flow)
        self.assertEqual(done["error"], {"code": "stream_error", "message": "客户端上行中断"})
        self.assertFalse([n for n in self.app.notifications if n["method"] == "breakpoint.hit"])
        self.assertEqual(len(self.up.seen), 0)

    def test_tls_client_sending_close_notify_while_held_is_gone(self):
        import ssl
        ok(self.app.call("decrypt.replaceAll", {"hosts": ["localhost"]}))
        ok(self.app.call("breakpoint.replaceAll", {"enabled": True, "rules": [
            {"id": "b", "matcher": {"host": "localhost"}, "breakOnRequest": True}]}))
        self.lease()
        raw = socket.create_connection(("127.0.0.1", self.core.proxy_port))
        raw.sendall(b"CONNECT localhost:%d HTTP/1.1\r\nHost: localhost:%d\r\n\r\n" % (self.up.port, self.up.port))
        head = b""
        while b"\r\n\r\n" not in head:
            head += raw.recv(1)
        self.assertIn(b" 200 ", head)
        ctx = ssl.create_default_context(cafile=self.core.state_dir + "/ca/ca.crt")
        tls = ctx.wrap_socket(raw, server_hostname="localhost")
        tls.sendall(b"GET /held HTTP/1.1\r\nHost: localhost\r\n\r\n")
        hit = self.hit()
        tls.unwrap()  # close_notify only: the TCP connection stays open
        completed(self.app, hit["flowId"])
        self.assertEqual(self.resume(hit["token"]).get("error", {}).get("code"), "unknown_token")
        raw.close()

    def test_expect_continue_gets_its_100_when_the_collect_starts(self):
        self.rules()
        self.lease()
        bg = self.send("/x", "-d", "q" * 100, "-H", "Expect: 100-continue",
                        "--expect100-timeout", "30")
        hit = self.hit()
        self.assertEqual(hit["snapshot"]["bodyB64"], b64(b"q" * 100))
        ok(self.resume(hit["token"]))
        self.assertEqual(bg.wait().status, 200)


class ShortHoldTimeout(HoldFixture):
    """The hold limit turned down to 300 ms (the real 45 s one has a file of its own)."""
    core_env = {"KELVO_TEST_BREAKPOINT_TIMEOUT_MS": "300"}

    def test_hold_times_out(self):
        self.check_hold_times_out(0.3)


over(HTTP1_CLIENTS, Holds, globals(), base=HoldFixture)

if __name__ == "__main__":
    harness.main()
