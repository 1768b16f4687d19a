"""Pages of a connected device: listings, consoles, attachments and evaluations, through the
real kelvo-core and the fake device's Web Inspector service."""
import time
import unittest

import harness
import wir_device_test as dev

SAFARI = "com.apple.mobilesafari"
NO_ANSWER = "page did not respond \u2014 bring it to the foreground and retry"


def page(id, url, **kw):
    p = {"id": id, "title": "T%d" % id, "url": url}
    p.update(kw)
    return p


def safari(pages):
    return {"id": "PID:1", "bundle_id": SAFARI, "name": "Safari", "pages": pages}


def pages_of(snapshot, udid):
    """(bundleId, url) -> page object, for the device's pages."""
    out = {}
    for d in snapshot["devices"]:
        if d.get("udid") != udid:
            continue
        for a in d["apps"]:
            for p in a["pages"]:
                out[(a["bundleId"], p["url"])] = p
    return out


def wait_pages(app, udid, pred, timeout=20):
    """Reads "wir.pagesChanged" (and "wir.snapshot") until pred holds for the device's pages."""
    deadline = time.monotonic() + timeout
    last = pages_of(app.call("wir.snapshot")["result"], udid)
    while not pred(last):
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError("pages never matched; last %r" % last)
        try:
            n = app.wait_notification("wir.pagesChanged", timeout=min(left, 1.0))
            last = pages_of(n["params"], udid)
        except TimeoutError:
            last = pages_of(app.call("wir.snapshot")["result"], udid)
    return last


def evaluate(client, handle, expression, timeout=15):
    return client.wait_reply(client.request("wir.evaluate", {"pageHandle": handle, "expression": expression}),
                             timeout=timeout)


def console_texts(client, handle, **params):
    params["pageHandle"] = handle
    params.setdefault("limit", 1000)
    return client.call("wir.consoleMessages", params)["result"]["messages"]


class Session:
    """A fake device with one trusted device per script, and an app client with inspection on."""

    def __init__(self, test, scripts, env=None):
        self.fake = dev.FakeDevice()
        test.addCleanup(self.fake.close)
        self.core = harness.Core(env=dev.core_env(self.fake, **(env or {})))
        test.addCleanup(self.core.stop)
        self.ids = {}
        for udid, script in scripts.items():
            self.ids[udid] = self.fake.cmd(cmd="attach", udid=udid, pairing="accept", trusted=True,
                                           inspector=script)["device_id"]
        self.app = self.core.client(hello="app")
        test.addCleanup(self.app.close)
        self.app.call("wir.setPolicy", {"inspectionEnabled": True})

    def log(self):
        return self.fake.cmd(cmd="log")["log"]


class WirPages(unittest.TestCase):
    def test_listing_filter_console_and_navigation(self):
        apps = [
            safari([page(3, "https://a.test/next", console=["hello", "second"], events=[
                {"page": {"method": "Page.frameNavigated",
                          "params": {"frame": {"id": "sub", "parentId": "main", "url": "https://ad.test/"}}}},
                {"page": {"method": "Page.frameNavigated",
                          "params": {"frame": {"id": "main", "url": "https://a.test/next"}}}}]),
                    page(4, "https://js.test/", type="WIRTypeJavaScript")]),
            {"id": "PID:2", "bundle_id": "com.apple.Preferences", "pages": [page(1, "https://pref.test/")]},
            {"id": "PID:3", "bundle_id": "com.example.shop", "name": "Shop", "pages": [page(1, "https://shop.test/")]},
            {"id": "PID:4", "bundle_id": "com.apple", "pages": [page(1, "https://short.test/")]},
            {"id": "PID:5", "bundle_id": "com.example.proxy", "is_proxy": True, "pages": [page(1, "https://px.test/")]},
            {"id": "PID:6", "bundle_id": None, "pages": [page(1, "https://nobundle.test/")]},
        ]
        s = Session(self, {"L1": {"apps": apps}})
        # The front-end hears of pages with the whole snapshot, device identities included.
        first = s.app.wait_notification("wir.pagesChanged", timeout=20)["params"]
        self.assertEqual([d["udid"] for d in first["devices"]], ["L1"])
        expected = {(SAFARI, "https://a.test/next"), ("com.example.shop", "https://shop.test/"),
                    ("com.apple", "https://short.test/")}
        pages = wait_pages(s.app, "L1", lambda p: set(p) == expected)
        self.assertTrue(all(p["state"] == "connected" for p in pages.values()))
        a = pages[(SAFARI, "https://a.test/next")]
        # A main-frame navigation counts and leaves a marker; a sub-frame's does neither.
        self.assertTrue(harness.wait_until(lambda: len(console_texts(s.app, a["pageHandle"])) == 3))
        msgs = console_texts(s.app, a["pageHandle"])
        self.assertEqual([(m["kind"], m["text"], m["navGen"]) for m in msgs],
                         [("message", "hello", 0), ("message", "second", 0), ("navigation", "https://a.test/next", 1)])
        self.assertEqual((msgs[0]["level"], msgs[0]["sourceUrl"], msgs[0]["line"]), ("log", "https://a.test/next", 1))
        self.assertEqual(pages_of(s.app.call("wir.snapshot")["result"], "L1")[(SAFARI, "https://a.test/next")]["navGen"], 1)
        # The first thing said on the connection is the identifier; listings repeat every 3 s.
        # An agent sees the same pages without device and application names.
        s.app.call("mcp.setPolicy", {"enabled": True, "maskCredentials": True, "allowConsoleRead": True,
                                     "allowEval": False})
        agent = s.core.client(hello="mcp")
        self.addCleanup(agent.close)
        seen = agent.call("wir.snapshot")["result"]
        self.assertEqual(len(seen["devices"]), 1)
        self.assertNotIn("udid", seen["devices"][0])
        self.assertEqual(sorted(a["bundleId"] for a in seen["devices"][0]["apps"]),
                         sorted(b for b, _ in expected))
        self.assertTrue(all("name" not in a for a in seen["devices"][0]["apps"]))
        self.assertEqual(sum(len(a["pages"]) for a in seen["devices"][0]["apps"]), 3)

        wir = [e for e in s.log() if e.startswith("wir:")]
        self.assertEqual(wir[0], "wir:_rpc_reportIdentifier:")
        # Listings that change nothing say nothing; the accepted applications are asked again
        # every 3 s, each once per round.
        s.app.call("wir.snapshot")
        s.app.notifications.clear()
        n = s.log().count("listing:PID:1")
        self.assertTrue(harness.wait_until(lambda: s.log().count("listing:PID:1") >= n + 2, timeout=10))
        s.app.call("wir.snapshot")
        self.assertEqual([m for m in s.app.notifications if m["method"] == "wir.pagesChanged"], [])
        asked = {e for e in s.log() if e.startswith("listing:")}
        self.assertEqual(asked, {"listing:PID:1", "listing:PID:3", "listing:PID:4"})
        self.assertLessEqual(abs(s.log().count("listing:PID:1") - s.log().count("listing:PID:3")), 1)

    def test_evaluation_results_and_clipping(self):
        big = "a" * 65537
        utf = "a" * 65535 + "\u00e9"
        answers = {
            "num": {"type": "number", "value": 42},
            "bool": {"type": "boolean", "value": True},
            "undef": {"type": "undefined"},
            "obj": {"type": "object", "value": {"b": 1, "a": [2]}},
            "desc": {"type": "object", "description": "Window", "value": {"x": 1}},
            "strnum": {"type": "string", "value": 5},
            "numnull": {"type": "number", "value": None},
            "big": {"type": "string", "value": big},
            "utf": {"type": "string", "value": utf},
        }
        replies = {
            "thrown": {"result": {"result": {"type": "object", "description": "TypeError: x"}, "wasThrown": True}},
            "thrown_bare": {"result": {"result": {"type": "object"}, "wasThrown": True}},
            "error": {"error": {"message": "boom", "code": -32000}},
            "error_bare": {"error": {"code": 1}},
            "empty": {},
        }
        script = {"apps": [safari([page(1, "https://e.test/")])], "answers": answers, "replies": replies}
        s = Session(self, {"E1": script})
        handle = wait_pages(s.app, "E1", lambda p: len(p) == 1)[(SAFARI, "https://e.test/")]["pageHandle"]
        cases = [
            ("'plain'", "'plain'", False, False),
            ("num", "42", False, False),
            ("bool", "true", False, False),
            ("undef", "undefined", False, False),
            ("obj", '{"a":[2],"b":1}', False, False),
            ("desc", "Window", False, False),
            ("strnum", "", False, False),
            ("numnull", "null", False, False),
            ("big", "a" * 65536, False, True),
            ("utf", "a" * 65535, False, True),
            ("thrown", "TypeError: x", True, False),
            ("thrown_bare", "Error", True, False),
            ("error", "boom", True, False),
            ("error_bare", "Error", True, False),
            ("empty", "", False, False),
        ]
        for expr, text, thrown, cut in cases:
            with self.subTest(expr=expr):
                r = evaluate(s.app, handle, expr)["result"]
                self.assertEqual((r["result"], r["wasThrown"], r["resultTruncated"]), (text, thrown, cut))

    def test_unanswered_evaluations_and_the_limit(self):
        script = {"apps": [safari([page(1, "https://slow.test/"), page(2, "https://slow2.test/")])],
                  "answers": {"never()": None}}
        # The wait turned down from 10 s, the page's from 8 s to 2 s (the unit tests of
        # "wir.evaluate" keep the real one).
        s = Session(self, {"N1": script}, env={"KELVO_TEST_EVAL_TIMEOUT_MS": "2500"})
        pages = wait_pages(s.app, "N1", lambda p: len(p) == 2)
        h1 = pages[(SAFARI, "https://slow.test/")]["pageHandle"]
        h2 = pages[(SAFARI, "https://slow2.test/")]["pageHandle"]
        # Eight outstanding over both pages are accepted; the ninth is refused at once.
        clients = [s.core.client(hello="app") for _ in range(8)]
        for c in clients:
            self.addCleanup(c.close)
        started = time.monotonic()
        ids = [(c, c.request("wir.evaluate", {"pageHandle": h1 if i % 2 else h2, "expression": "never()"}))
               for i, c in enumerate(clients)]
        self.assertTrue(harness.wait_until(lambda: s.log().count("wir:_rpc_forwardSocketData:") >= 10 + 8))
        ninth = evaluate(s.app, h1, "never()")
        self.assertEqual(ninth["error"], {"code": "eval_timeout", "message": "too many pending evaluations"})
        for c, i in ids:
            r = c.wait_reply(i, timeout=20)
            self.assertEqual(r["error"], {"code": "eval_timeout", "message": NO_ANSWER})
        self.assertGreaterEqual(time.monotonic() - started, 2.0)
        # With the deadlines past, the page is free for evaluations again.
        self.assertEqual(evaluate(s.app, h1, "'back'")["result"]["result"], "'back'")
        # When the connection's task ends, a waiting caller hears so at once.
        waiting = clients[0].request("wir.evaluate", {"pageHandle": h1, "expression": "never()"})
        self.assertTrue(harness.wait_until(lambda: s.log().count("wir:_rpc_forwardSocketData:") >= 10 + 8 + 2))
        s.app.call("wir.setPolicy", {"inspectionEnabled": False})
        self.assertEqual(clients[0].wait_reply(waiting, timeout=5)["error"],
                         {"code": "wir_disconnected", "message": "device connection lost"})

    def test_thirty_attachments_and_eviction(self):
        thirty_one = [page(i, "https://p%d.test/" % i) for i in range(1, 32)]
        s = Session(self, {"A1": {"apps": [safari(thirty_one)]}})
        pages = wait_pages(s.app, "A1", lambda p: len(p) == 31)
        harness.wait_until(lambda: len([e for e in s.log() if e.startswith("attach:")]) >= 30)
        time.sleep(0.5)
        attached = [e for e in s.log() if e.startswith("attach:")]
        # The first listing fills the thirty places in page order and pushes no one out.
        self.assertEqual(attached, ["attach:%d" % i for i in range(1, 31)])

        # A page first listed later takes a place from the least recently attached page.
        s.fake.cmd(cmd="set_inspector", udid="A1",
                   inspector={"apps": [safari(thirty_one + [page(32, "https://p32.test/")])]})
        self.assertTrue(harness.wait_until(lambda: "attach:32" in s.log(), timeout=10))
        # The evicted page is attached again, under a new socket, when it is asked for.
        h1 = pages[(SAFARI, "https://p1.test/")]["pageHandle"]
        self.assertEqual(evaluate(s.app, h1, "'one'")["result"]["result"], "'one'")
        self.assertEqual(s.log().count("attach:1"), 2)
        # Asking for a page attached recently pushes out the oldest again, not that page.
        h31 = pages[(SAFARI, "https://p31.test/")]["pageHandle"]
        self.assertEqual(evaluate(s.app, h31, "'31'")["result"]["result"], "'31'")
        self.assertEqual(s.log().count("attach:1"), 2)
        self.assertEqual(s.log().count("attach:31"), 1)

    def test_target_events_and_an_application_leaving(self):
        def msg(level, text):
            return {"page": {"method": "Console.messageAdded", "params": {"message": {"level": level, "text": text}}}}
        committing = [msg("error", "before"), {"page": {"method": "Console.messagesCleared"}},
                      {"raw": {"method": "Target.targetCreated",
                               "params": {"targetInfo": {"targetId": "page-1-b", "isProvisional": True}}}},
                      {"raw": {"method": "Target.didCommitProvisionalTarget",
                               "params": {"oldTargetId": "page-1", "newTargetId": "page-1-b"}}}]
        destroyed = [{"raw": {"method": "Target.targetDestroyed", "params": {"targetId": "page-2"}}}]
        shop = {"id": "PID:9", "bundle_id": "com.example.shop", "disconnect_after": 1,
                "pages": [page(1, "https://shop.test/")]}

        def script(url1):
            return {"apps": [safari([page(1, url1, events=committing), page(2, "https://d.test/", events=destroyed)]),
                             shop]}
        s = Session(self, {"T1": script("https://t.test/")}, env={"SPDLOG_LEVEL": "debug"})
        # The application that left has its page orphaned; the others stay connected.
        pages = wait_pages(s.app, "T1", lambda p: p.get(("com.example.shop", "https://shop.test/"), {})
                           .get("state") == "unavailable" and (SAFARI, "https://d.test/") in p)
        one = pages[(SAFARI, "https://t.test/")]
        # The page clearing its console leaves the buffer as it was.
        self.assertTrue(harness.wait_until(lambda: "console.messagesCleared" in s.core.stderr()))
        self.assertEqual([m["text"] for m in console_texts(s.app, one["pageHandle"])], ["before"])
        # A committed provisional target starts a navigation that the next listing with a new URL
        # completes, with a marker in the console.
        self.assertTrue(harness.wait_until(
            lambda: pages_of(s.app.call("wir.snapshot")["result"], "T1")[(SAFARI, "https://t.test/")]["navGen"] == 1))
        s.fake.cmd(cmd="set_inspector", udid="T1", inspector=script("https://t.test/after"))
        wait_pages(s.app, "T1", lambda p: (SAFARI, "https://t.test/after") in p)
        texts = [(m["kind"], m["text"]) for m in console_texts(s.app, one["pageHandle"])]
        self.assertEqual(texts, [("message", "before"), ("navigation", "https://t.test/after")])
        # Evaluations reach the committed target.
        self.assertEqual(evaluate(s.app, one["pageHandle"], "'new'")["result"]["result"], "'new'")
        # A page whose last target went is attached again when asked for.
        two = pages[(SAFARI, "https://d.test/")]["pageHandle"]
        self.assertEqual(evaluate(s.app, two, "'two'")["result"]["result"], "'two'")
        self.assertEqual(s.log().count("attach:2"), 2)
        # Nobody asks the application that left for its pages any more.
        self.assertGreaterEqual(s.log().count("listing:PID:1"), 2)
        self.assertEqual(s.log().count("listing:PID:9"), 1)

    def test_detach_and_attach_again(self):
        s = Session(self, {"R1": {"apps": [safari([page(1, "https://r.test/", console=["hi"])])]}})
        first = wait_pages(s.app, "R1", lambda p: len(p) == 1)[(SAFARI, "https://r.test/")]
        s.fake.cmd(cmd="detach", device_id=s.ids["R1"])
        dev.wait_device(s.app, "R1", lambda d: d is None)
        self.assertEqual(s.app.call("wir.evaluate", {"pageHandle": first["pageHandle"], "expression": "1"})["error"]
                         ["code"], "page_not_found")
        s.fake.cmd(cmd="attach", udid="R1", pairing="accept", trusted=True,
                   inspector={"apps": [safari([page(1, "https://r.test/", console=["hi"])])]})
        again = wait_pages(s.app, "R1", lambda p: len(p) == 1)[(SAFARI, "https://r.test/")]
        self.assertNotEqual(again["pageHandle"], first["pageHandle"])
        self.assertEqual(evaluate(s.app, again["pageHandle"], "'x'")["result"]["result"], "'x'")
        self.assertTrue(harness.wait_until(lambda: [m["text"] for m in console_texts(s.app, again["pageHandle"])]
                                           == ["hi"]))


if __name__ == "__main__":
    harness.main()
