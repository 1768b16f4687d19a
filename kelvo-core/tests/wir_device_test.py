"""The Web Inspector bridge's device side: the real kelvo-core against the fake multiplexer."""
import json
import os
import socket
import subprocess
import tempfile
import time
import unittest

import harness


class FakeDevice:
    """kelvo-fake-device on a Unix socket, driven through its control socket."""

    def __init__(self):
        if not harness.FAKE_DEVICE:
            raise AssertionError("run with --fake-device (the kelvo-fake-device binary)")
        self.dir = tempfile.mkdtemp(prefix="kelvo-fake-")
        self.socket_path = os.path.join(self.dir, "mux.sock")
        self.control_path = os.path.join(self.dir, "control.sock")
        self.proc = subprocess.Popen([harness.FAKE_DEVICE, "--socket", self.socket_path,
                                      "--control", self.control_path],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        json.loads(self.proc.stdout.readline())
        self.control = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.control.connect(self.control_path)
        self.reader = self.control.makefile("r")

    def cmd(self, **c):
        self.control.sendall((json.dumps(c) + "\n").encode())
        reply = json.loads(self.reader.readline())
        if not reply.get("ok"):
            raise AssertionError("fake refused %r: %r" % (c, reply))
        return reply

    def close(self):
        self.control.close()
        self.proc.terminate()
        self.proc.wait(10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def core_env(fake, **extra):
    env = {"KELVO_WIR_DISABLE_IO_THREAD": None, "USBMUXD_SOCKET_ADDRESS": fake.socket_path}
    env.update(extra)
    return env


def wait_device(app, udid, pred, timeout=20):
    """Reads "wir.devicesChanged" until the device named by udid satisfies pred (None: is absent)."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        n = app.wait_notification("wir.devicesChanged", timeout=max(0.1, deadline - time.monotonic()))
        if n is None:
            break
        devices = {d.get("udid"): d for d in n["params"]["devices"]}
        last = devices
        if pred(devices.get(udid)):
            return devices.get(udid)
    raise AssertionError("device %s never matched; last %r" % (udid, last))


def device_threads(core):
    """The names of kelvo-core's device-side threads (the device thread and its key makers),
    read from Linux's /proc. The key makers are named before the core says it is ready."""
    names = []
    task = "/proc/%d/task" % core.proc.pid
    for tid in os.listdir(task):
        try:
            with open(os.path.join(task, tid, "comm")) as f:
                names.append(f.read().strip())
        except OSError:
            continue  # ended meanwhile
    return sorted(n for n in names if n.startswith("wir-"))


def state_is(word, kind=None):
    return lambda d: d is not None and d["state"] == word and (kind is None or d["errorKind"] == kind)


class WirDevices(unittest.TestCase):
    def test_pairing_connect_and_detach(self):
        with FakeDevice() as fake, harness.Core(env=core_env(fake)) as core:
            new = fake.cmd(cmd="attach", udid="U1", name="Phone", pairing="accept")
            fake.cmd(cmd="attach", udid="U2", name="Tablet", pairing="accept", trusted=True)
            app = core.client(hello="app")
            app.call("wir.setPolicy", {"inspectionEnabled": True})
            # Without a pair record the device shows "pairing" first, then connects.
            wait_device(app, "U1", state_is("pairing"))
            d1 = wait_device(app, "U1", state_is("connected"))
            self.assertEqual(d1["name"], "Phone")
            self.assertTrue(fake.cmd(cmd="pair_record", udid="U1")["present"])
            snap = app.call("wir.snapshot")["result"]
            states = {d["udid"]: d["state"] for d in snap["devices"]}
            if states.get("U2") != "connected":
                wait_device(app, "U2", state_is("connected"))
            self.assertEqual(fake.cmd(cmd="count", request="lockdown:Pair")["count"], 1)

            fake.cmd(cmd="detach", device_id=new["device_id"])
            wait_device(app, "U1", lambda d: d is None)

            # An agent never sees device identities.
            app.call("mcp.setPolicy", {"enabled": True, "maskCredentials": False, "allowConsoleRead": True,
                                       "allowEval": False})
            agent = core.client(hello="mcp")
            for d in agent.call("wir.snapshot")["result"]["devices"]:
                self.assertNotIn("udid", d)
                self.assertNotIn("name", d)

    def test_pending_dialog_then_accepted_and_denial(self):
        with FakeDevice() as fake, harness.Core(env=core_env(fake)) as core:
            fake.cmd(cmd="attach", udid="P1", pairing="pending", pending_ms=2500)
            fake.cmd(cmd="attach", udid="D1", pairing="deny")
            fake.cmd(cmd="attach", udid="L1", pairing="password_protected")
            app = core.client(hello="app")
            app.call("wir.setPolicy", {"inspectionEnabled": True})
            wait_device(app, "D1", state_is("error", "user_denied"))
            snap = {d["udid"]: d for d in app.call("wir.snapshot")["result"]["devices"]}
            if snap.get("L1", {}).get("errorKind") != "password_protected":
                wait_device(app, "L1", state_is("error", "password_protected"))
            wait_device(app, "P1", state_is("connected"), timeout=30)
            self.assertIn("wir pairing failed (terminal, no auto-retry)", core.stderr())

    def test_trust_reset_pairs_again(self):
        with FakeDevice() as fake, harness.Core(env=core_env(fake)) as core:
            fake.cmd(cmd="attach", udid="T1", pairing="accept", trusted=True)
            fake.cmd(cmd="forget_hosts", udid="T1")
            app = core.client(hello="app")
            app.call("wir.setPolicy", {"inspectionEnabled": True})
            wait_device(app, "T1", state_is("connected"))
            self.assertIn("webinspector InvalidHostID", core.stderr())
            self.assertEqual(fake.cmd(cmd="count", request="lockdown:Pair")["count"], 1)

    def test_refused_service_retries(self):
        with FakeDevice() as fake, harness.Core(env=core_env(fake)) as core:
            fake.cmd(cmd="fault", layer="lockdown", request="StartService", fault="refuse")
            fake.cmd(cmd="attach", udid="S1", pairing="accept", trusted=True)
            app = core.client(hello="app")
            app.call("wir.setPolicy", {"inspectionEnabled": True})
            wait_device(app, "S1", state_is("error", "connect_failed"))
            fake.cmd(cmd="fault", layer="lockdown", request="StartService", fault=None)
            # The attempt is made again a second later and then gets through.
            wait_device(app, "S1", state_is("connected"))
            self.assertIn("wir connect failed: webinspector: ", core.stderr())

    def test_policy_off_and_quick_off_on(self):
        with FakeDevice() as fake, harness.Core(env=core_env(fake)) as core:
            fake.cmd(cmd="attach", udid="Q1", pairing="accept", trusted=True)
            app = core.client(hello="app")
            app.call("wir.setPolicy", {"inspectionEnabled": True})
            wait_device(app, "Q1", state_is("connected"))
            app.call("wir.setPolicy", {"inspectionEnabled": False})
            self.assertEqual(app.call("wir.snapshot")["result"]["devices"], [])
            # Off and on again at once: the device is looked for again, not lost.
            app.call("wir.setPolicy", {"inspectionEnabled": True})
            app.call("wir.setPolicy", {"inspectionEnabled": False})
            app.call("wir.setPolicy", {"inspectionEnabled": True})
            wait_device(app, "Q1", state_is("connected"))
            # With a device connected the stop is still quick and orderly.
            start = time.monotonic()
            app.call("core.shutdown")
            self.assertEqual(core.wait(10), 0)
            self.assertLess(time.monotonic() - start, 3)

    def test_off_on_while_discovery_is_busy(self):
        with FakeDevice() as fake, harness.Core(env=core_env(fake)) as core:
            fake.cmd(cmd="attach", udid="B1", pairing="accept", trusted=True)
            app = core.client(hello="app")
            app.call("wir.setPolicy", {"inspectionEnabled": True})
            wait_device(app, "B1", state_is("connected"))
            # The device list stalls, so the rescan that the next switch starts holds the loop.
            fake.cmd(cmd="fault", layer="mux", request="ListDevices", fault="stall")
            lists = fake.cmd(cmd="count", request="ListDevices")["count"]
            app.call("wir.setPolicy", {"inspectionEnabled": False})
            app.call("wir.setPolicy", {"inspectionEnabled": True})
            # The rescan's list request has arrived and stalls.
            self.assertTrue(harness.wait_until(
                lambda: fake.cmd(cmd="count", request="ListDevices")["count"] > lists))
            app.call("wir.setPolicy", {"inspectionEnabled": False})
            app.call("wir.setPolicy", {"inspectionEnabled": True})
            fake.cmd(cmd="fault", layer="mux", request="ListDevices", fault=None)
            self.assertEqual(app.call("wir.snapshot")["result"]["devices"], [])
            # Once the stalled list gives up, the loop sees the generation moved and looks again.
            wait_device(app, "B1", state_is("connected"), timeout=40)

    def test_no_multiplexer_and_disabled_thread(self):
        missing = os.path.join(tempfile.mkdtemp(prefix="kelvo-nomux-"), "none.sock")
        with harness.Core(env={"KELVO_WIR_DISABLE_IO_THREAD": None, "USBMUXD_SOCKET_ADDRESS": missing}) as core:
            self.assertIn("wir-keys-0", device_threads(core))
            harness.wait_until(lambda: "usbmuxd unavailable" in core.stderr())
            self.assertIn("usbmuxd unavailable: ", core.stderr())
            self.assertIn("; retry in 5s", core.stderr())
            # The stop still comes quickly with the thread running.
            app = core.client(hello="app")
            start = time.monotonic()
            app.call("core.shutdown")
            self.assertEqual(core.wait(10), 0)
            self.assertLess(time.monotonic() - start, 3)
        # Without the thread nothing is started, at start-up or when inspection is turned on.
        with harness.Core(env={"KELVO_WIR_DISABLE_IO_THREAD": "1", "USBMUXD_SOCKET_ADDRESS": missing}) as core:
            self.assertEqual(device_threads(core), [])
            app = core.client(hello="app")
            app.call("wir.setPolicy", {"inspectionEnabled": True})
            self.assertEqual(device_threads(core), [])
            self.assertNotIn("usbmuxd", core.stderr())


if __name__ == "__main__":
    harness.main()
