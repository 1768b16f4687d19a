"""Hostile devices: bad frames, unknown selectors, listings that change every time and console
floods, through the real kelvo-core and the fake device."""
import time
import unittest

import harness
from wir_pages_test import SAFARI, Session, console_texts, evaluate, page, pages_of, safari, wait_pages


class WirHostile(unittest.TestCase):
    def test_hostile_devices(self):
        plain = [safari([page(1, "https://h.test/")])]
        scripts = {"H-OVER": {"apps": plain, "hostile": ["oversize"]},
                   "H-GARBAGE": {"apps": plain, "hostile": ["garbage"]},
                   "H-NOTDICT": {"apps": plain, "hostile": ["not_dict"]},
                   "H-UNKNOWN": {"apps": plain, "hostile": ["unknown_selector"]},
                   "H-CHURN": {"apps": plain, "churn": True}}
        s = Session(self, scripts)
        failures = {"H-OVER": "frame too large: 16777217",
                    "H-GARBAGE": "decode: wir plist error: ",
                    "H-NOTDICT": "decode: wir malformed frame: root not dict"}
        for udid, text in failures.items():
            with self.subTest(udid=udid):
                line = "wir device conn failed: " + text
                self.assertTrue(harness.wait_until(
                    lambda: any(line in l and "udid=" + udid in l for l in s.core.stderr().splitlines()),
                    timeout=15), s.core.stderr()[-3000:])
        # An unknown selector is ignored: that device's page is listed and answers.
        pages = wait_pages(s.app, "H-UNKNOWN", lambda p: len(p) == 1)
        handle = pages[(SAFARI, "https://h.test/")]["pageHandle"]
        self.assertEqual(evaluate(s.app, handle, "'ok'")["result"]["result"], "'ok'")
        # A listing that renames its pages every time orphans the old page, and the next one
        # takes over its console; one page stays connected.
        def churn_states():
            return [p["state"] for d in s.app.call("wir.snapshot")["result"]["devices"] if d.get("udid") == "H-CHURN"
                    for a in d["apps"] for p in a["pages"]]
        self.assertTrue(harness.wait_until(lambda: len(churn_states()) >= 3, timeout=15))
        states = churn_states()
        self.assertEqual(states.count("connected"), 1, states)
        self.assertIn("gone", states)
        # A failed connection is made again after its back-off.
        self.assertTrue(harness.wait_until(
            lambda: s.fake.cmd(cmd="count", request="service:com.apple.webinspector")["count"] >= 7, timeout=15))
        self.assertIn("result", s.app.call("status.get"))

    def test_console_flood_stays_in_budget(self):
        # Nine pages of 64 KiB messages: more than the 32 MiB that all consoles may hold.
        flood = [page(i, "https://f%d.test/" % i, flood_count=65, flood_bytes=65536) for i in range(1, 10)]
        s = Session(self, {"F1": {"apps": [safari(flood)]}})
        pages = wait_pages(s.app, "F1", lambda p: len(p) == 9)

        def stored():
            return sum(p["lastSeq"] for p in s.app.call("wir.snapshot")["result"]["devices"][0]["apps"][0]["pages"])
        # A bound on the wait only: 37 MB go through TLS, slowly under the sanitizers.
        self.assertTrue(harness.wait_until(lambda: stored() >= 9 * 65, timeout=200, interval=0.5))
        total = 0
        for p in pages.values():
            msgs = console_texts(s.app, p["pageHandle"])
            self.assertLessEqual(len(msgs), 64)  # the 4 MiB a single console may hold
            total += sum(len(m["text"]) + len(m["pageUrlAtCapture"]) + 64 for m in msgs)
        self.assertLessEqual(total, 33554432)
        self.assertGreater(total, 16 * 1024 * 1024)
        # The service still answers.
        self.assertEqual(evaluate(s.app, pages[(SAFARI, "https://f1.test/")]["pageHandle"], "'x'")["result"]
                         ["result"], "'x'")

    def test_device_that_stops_reading_lets_go_when_inspection_goes_off(self):
        # Once its page's console is enabled the device reads nothing more and logs without end.
        s = Session(self, {"S1": {"apps": [safari([page(1, "https://s.test/")])], "deaf_flood": True}})
        def logging_page():
            p = pages_of(s.app.call("wir.snapshot")["result"], "S1").get((SAFARI, "https://s.test/"), {})
            return p if p.get("lastSeq", 0) > 0 else None
        self.assertTrue(harness.wait_until(logging_page, timeout=20), "the page never logged")
        handle = logging_page()["pageHandle"]
        callers = []
        for _ in range(8):
            c = s.core.client(hello="app")
            self.addCleanup(c.close)
            callers.append((c, c.request("wir.evaluate", {"pageHandle": handle, "expression": "'%s'" % ("x" * 260000)})))
        time.sleep(0.5)  # for the evaluations to reach the device's task and fill its socket
        s.app.call("wir.setPolicy", {"inspectionEnabled": False})
        started = time.monotonic()
        for c, asked in callers:
            reply = c.wait_reply(asked, timeout=15)
            self.assertEqual(reply.get("error", {}).get("code"), "wir_disconnected", reply)
        self.assertLess(time.monotonic() - started, 3, "the callers waited for the evaluation time-out")
        self.assertTrue(harness.wait_until(lambda: s.fake.cmd(cmd="services", udid="S1")["open"] == 0, timeout=3),
                        "the connection to the device is still open")
        # Unplugged while off and found again once on: one connection, and only while plugged.
        s.fake.cmd(cmd="detach", device_id=s.ids["S1"])
        s.app.call("wir.setPolicy", {"inspectionEnabled": True})
        self.assertEqual(s.fake.cmd(cmd="services", udid="S1")["open"], 0)


if __name__ == "__main__":
    harness.main()
