"""Devices that are gone stay gone, and devices that are there are found: the real kelvo-core
against a fake multiplexer that loses devices, restarts, garbles its list and announces a
detach late."""
import time
import unittest

import harness
from wir_device_test import FakeDevice, core_env, state_is, wait_device


def udids(app):
    return {d["udid"]: d for d in app.call("wir.snapshot")["result"]["devices"]}


class WirPhantoms(unittest.TestCase):
    def setUp(self):
        if not harness.FAKE_DEVICE:
            self.skipTest("no fake device binary")

    def test_unplug_during_the_trust_dialog_leaves_no_entry(self):
        with FakeDevice() as fake, harness.Core(env=core_env(fake)) as core:
            dev = fake.cmd(cmd="attach", udid="P1", pairing="pending", pending_ms=60000)
            app = core.client(hello="app")
            app.call("wir.setPolicy", {"inspectionEnabled": True})
            wait_device(app, "P1", state_is("pairing"))
            fake.cmd(cmd="detach", device_id=dev["device_id"])
            wait_device(app, "P1", lambda d: d is None)
            # The pair request is asked again every second; its failure must not bring it back.
            deadline = time.monotonic() + 3
            while time.monotonic() < deadline:
                self.assertNotIn("P1", udids(app))
                time.sleep(0.2)


if __name__ == "__main__":
    harness.main()
