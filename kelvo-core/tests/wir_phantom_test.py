"""Devices that are gone stay gone, and devices that are there are found: the real kelvo-core
against a fake multiplexer that loses devices, restarts, garbles its list and announces a
detach late."""
import time
import unittest

import harness
from wir_device_test import FakeDevice, core_env, state_is, wait_device


def udids(app):
    return {d["udid"]: d for d in app.call("wir.snapshot")["result"]["devices"]}


def wait_count(fake, request, at_least, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        n = fake.cmd(cmd="count", request=request)["count"]
        if n >= at_least:
            return n
        time.sleep(0.05)
    raise AssertionError("%s was asked fewer than %d times" % (request, at_least))


# The bridge's debug lines tell when a device's attempt or task has ended and how it was taken.
DEBUG_ENV = {"SPDLOG_LEVEL": "info,kelvo_core::wir=debug"}


def wait_logged(core, udid, texts, timeout=10):
    """Waits for a log line of the device `udid` that holds one of `texts`; returns that line."""
    def found():
        for line in list(core.stderr_lines):
            if line.endswith(" udid=" + udid) or (" udid=%s " % udid) in line:
                for t in texts:
                    if t in line:
                        return line
        return None
    if not harness.wait_until(found, timeout):
        raise AssertionError("never logged any of %r for %s:\n%s" % (texts, udid, core.stderr()))
    return found()


# How a connect attempt ends: whichever comes first, the failure its detach caused or the
# detach itself.
ATTEMPT_ENDED = ("connect attempt of a device no longer attached ended", "wir pairing failed",
                 "wir connect failed")
# How the supervisor takes a device task's end.
TASK_ENDED = ("stale device task exit ignored", "wir device task clean exit", "wir device task cancelled",
              "wir device conn failed", "wir device task panicked")


class WirPhantoms(unittest.TestCase):
    # The fake device is built with kelvo-core: without it the build is broken, and
    # FakeDevice fails the test.

    def test_unplug_during_the_trust_dialog_leaves_no_entry(self):
        with FakeDevice() as fake, harness.Core(env=core_env(fake, **DEBUG_ENV)) as core:
            dev = fake.cmd(cmd="attach", udid="P1", pairing="pending", pending_ms=60000)
            app = core.client(hello="app")
            app.call("wir.setPolicy", {"inspectionEnabled": True})
            wait_device(app, "P1", state_is("pairing"))
            fake.cmd(cmd="detach", device_id=dev["device_id"])
            wait_device(app, "P1", lambda d: d is None)
            # The pair request is asked again every second; its failure, once the attempt has
            # ended, must not have brought it back.
            wait_logged(core, "P1", ATTEMPT_ENDED)
            self.assertNotIn("P1", udids(app))

    def test_multiplexer_restart_without_the_device_drops_it(self):
        with FakeDevice() as fake, harness.Core(env=core_env(fake)) as core:
            fake.cmd(cmd="attach", udid="R1", pairing="accept", trusted=True)
            fake.cmd(cmd="attach", udid="R2", pairing="accept", trusted=True)
            app = core.client(hello="app")
            app.call("wir.setPolicy", {"inspectionEnabled": True})
            wait_device(app, "R1", state_is("connected"))
            if udids(app).get("R2", {}).get("state") != "connected":
                wait_device(app, "R2", state_is("connected"))
            fake.cmd(cmd="restart", without=["R1"])
            # Reconnected to the multiplexer, whose list no longer holds R1.
            wait_device(app, "R1", lambda d: d is None, timeout=20)
            wait_device(app, "R2", state_is("connected"), timeout=20)

    def test_failed_device_list_at_switch_on_is_asked_again(self):
        for fault in ("garbage", "oversize"):
            with self.subTest(fault=fault), FakeDevice() as fake, harness.Core(env=core_env(fake)) as core:
                fake.cmd(cmd="attach", udid="F1", pairing="accept", trusted=True)
                fake.cmd(cmd="fault", layer="mux", request="ListDevices", fault=fault)
                app = core.client(hello="app")
                app.call("wir.setPolicy", {"inspectionEnabled": True})
                wait_count(fake, "ListDevices", 1)
                fake.cmd(cmd="fault", layer="mux", request="ListDevices", fault=None)
                wait_device(app, "F1", state_is("connected"), timeout=15)

    def test_stream_end_just_before_the_detach_is_a_detach(self):
        with FakeDevice() as fake, harness.Core(env=core_env(fake, **DEBUG_ENV)) as core:
            app = core.client(hello="app")
            app.call("wir.setPolicy", {"inspectionEnabled": True})
            for i, delay in enumerate((0, 100, 250)):
                dev = fake.cmd(cmd="attach", udid="D%d" % i, pairing="accept", trusted=True)
                wait_device(app, "D%d" % i, state_is("connected"))
                lists = fake.cmd(cmd="count", request="ListDevices")["count"]
                fake.cmd(cmd="detach", device_id=dev["device_id"], event_delay_ms=delay)
                wait_device(app, "D%d" % i, lambda d: d is None)
                # Once the device task's end is taken, it is no failure to reconnect after (a
                # failure is logged, and its reconnect scheduled, with it).
                ended = wait_logged(core, "D%d" % i, TASK_ENDED)
                self.assertNotIn("conn failed", ended)
                self.assertNotIn("panicked", ended)
                self.assertEqual(fake.cmd(cmd="count", request="ListDevices")["count"], lists,
                                 "no reconnect after a detach (delay %d ms)" % delay)
            self.assertNotIn("wir device conn failed", core.stderr())


if __name__ == "__main__":
    harness.main()
