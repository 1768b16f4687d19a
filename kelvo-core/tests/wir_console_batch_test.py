"""Console batches from a page of the fake device reach an app client through the real kelvo-core."""
import time
import unittest

import harness
from wir_device_test import FakeDevice, core_env, state_is, wait_device

TEXTS = ["first", "second", "third"]


def script():
    page = {"id": 1, "title": "A", "url": "https://a.example/", "type": "WIRTypeWebPage", "console": TEXTS}
    return {"apps": [{"id": "PID:1", "bundle_id": "com.apple.mobilesafari", "name": "Safari", "pages": [page]}]}


def listed_pages(app):
    snap = app.call("wir.snapshot")["result"]
    return [p for d in snap["devices"] for a in d["apps"] for p in a["pages"]]


class WirConsoleBatches(unittest.TestCase):
    def test_page_console_arrives_as_batches(self):
        with FakeDevice() as fake, harness.Core(env=core_env(fake)) as core:
            fake.cmd(cmd="attach", udid="C1", pairing="accept", trusted=True, inspector=script())
            app = core.client(hello="app")
            app.call("wir.setPolicy", {"inspectionEnabled": True})
            wait_device(app, "C1", state_is("connected"))
            self.assertTrue(harness.wait_until(lambda: listed_pages(app), interval=0.2),
                            "the device's page never showed in \"wir.snapshot\"")
            got = []
            deadline = time.monotonic() + 20
            while len(got) < len(TEXTS) and time.monotonic() < deadline:
                n = app.wait_notification("wir.consoleBatch", timeout=max(0.1, deadline - time.monotonic()))
                if n is None:
                    break
                params = n["params"]
                self.assertTrue(params["pageHandle"].startswith("pg-"))
                if not got:
                    self.assertIsNone(params["gapBefore"])
                got += [m["text"] for m in params["messages"] if m["kind"] == "message"]
            self.assertEqual(got, TEXTS)


if __name__ == "__main__":
    harness.main()
