"""A device unplugged and plugged back at once: the old connection's end, which the bridge holds
back for a moment in case the multiplexer's word of the unplug follows, never touches the new
connection."""
import re
import time
import unittest

import harness
import wir_device_test as dev
import wir_pages_test as pages

CTEST_SHARDS = 2

UDID = "R1"
URL = "https://replug.test/"
# The multiplexer tells of the unplug this long after the device's connections closed.
DETACH_EVENT_MS = 100
# An evaluation still running when the held-back end of the old connection is looked at.
ANSWER_DELAY_MS = 2500

OLD_END = re.compile(r"(stale device task exit ignored|wir device conn failed: .*) udid=%s\b" % UDID)


def script(evaluating):
    s = {"apps": [pages.safari([pages.page(1, URL)])]}
    if evaluating:
        s["answer_delay_ms"] = ANSWER_DELAY_MS
    return s


def live_page(p):
    page = p.get((pages.SAFARI, URL))
    return page is not None and page["state"] == "connected"


class WirReplug(unittest.TestCase):
    def replug(self, delay_ms, evaluating):
        s = pages.Session(self, {UDID: script(evaluating)}, env={"SPDLOG_LEVEL": "kelvo_core::wir=debug"})
        pages.wait_pages(s.app, UDID, live_page)
        starts = lambda: s.core.stderr().count("wir device conn start udid=%s " % UDID)

        s.fake.cmd(cmd="detach", device_id=s.ids[UDID], event_delay_ms=DETACH_EVENT_MS)
        time.sleep(delay_ms / 1000)  # the time the cable is out
        # The same device again: it still trusts the host, so it connects without pairing.
        s.fake.cmd(cmd="attach", udid=UDID, pairing="accept", inspector=script(evaluating))
        self.assertTrue(harness.wait_until(lambda: starts() == 2, timeout=20), s.core.stderr())
        handle = pages.wait_pages(s.app, UDID, live_page)[(pages.SAFARI, URL)]["pageHandle"]
        if evaluating:
            evaluator = s.core.client(hello="app")
            self.addCleanup(evaluator.close)
            asked = evaluator.request("wir.evaluate", {"pageHandle": handle, "expression": "'still here'"})

        # The old connection's end is looked at once, and found to belong to a connection that
        # is no longer current.
        self.assertTrue(harness.wait_until(lambda: OLD_END.search(s.core.stderr()), timeout=10), s.core.stderr())
        if evaluating:
            reply = evaluator.wait_reply(asked, timeout=15)
            self.assertEqual(reply.get("result", {}).get("result"), "'still here'", reply)
        # However its end was read, it never touched the connection that replaced it.
        log = s.core.stderr()
        new_gen = re.findall(r"wir device conn start udid=%s .*conn_gen=(\d+)" % UDID, log)[-1]
        self.assertNotRegex(log, r"wir device conn failed: .* udid=%s gen=%s\b" % (UDID, new_gen))
        snap = pages.pages_of(s.app.call("wir.snapshot")["result"], UDID)
        self.assertEqual(snap[(pages.SAFARI, URL)]["pageHandle"], handle)
        self.assertEqual(snap[(pages.SAFARI, URL)]["state"], "connected")
        self.assertEqual(starts(), 2, "the healthy connection was replaced")
        self.assertEqual(s.fake.cmd(cmd="services", udid=UDID)["open"], 1)


def _case(delay_ms, evaluating):
    return lambda self: self.replug(delay_ms, evaluating)


for _ms in (0, 50, 300, 600):
    setattr(WirReplug, "test_replug_after_%dms" % _ms, _case(_ms, False))
    setattr(WirReplug, "test_replug_after_%dms_while_evaluating" % _ms, _case(_ms, True))

if __name__ == "__main__":
    harness.main()
