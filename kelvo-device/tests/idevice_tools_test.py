#!/usr/bin/env python3
"""Third-party device tools (Debian's libimobiledevice-utils) as clients of the fake device.

They speak the multiplexer and lockdown protocols as real hosts do, so the fake is checked
against more than our own reading of them. Skipped (exit 77) where the tools are missing.
Usage: idevice_tools_test.py FAKE_BINARY
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

FAKE = sys.argv.pop(1) if len(sys.argv) > 1 else None
TOOLS = ("idevice_id", "ideviceinfo", "idevicepair")
UDID = "00008110-000A1B2C3D4E5F60"


class Fake:
    def __init__(self, tmp):
        self.control_path = os.path.join(tmp, "control.sock")
        self.proc = subprocess.Popen(
            [FAKE, "--socket", os.path.join(tmp, "mux.sock"), "--tcp-port", "0", "--control", self.control_path],
            stdout=subprocess.PIPE, text=True)
        self.info = json.loads(self.proc.stdout.readline())
        self.control = socket.socket(socket.AF_UNIX)
        self.control.connect(self.control_path)
        self.reader = self.control.makefile("r")

    def cmd(self, **command):
        self.control.sendall((json.dumps(command) + "\n").encode())
        answer = json.loads(self.reader.readline())
        assert answer["ok"], answer
        return answer

    def env(self):
        env = dict(os.environ)
        env["USBMUXD_SOCKET_ADDRESS"] = "127.0.0.1:%d" % self.info["tcp_port"]
        return env

    def close(self):
        self.reader.close()
        self.control.close()
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


class ToolsAgainstFake(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kdevtool")
        self.fake = Fake(self.tmp)

    def tearDown(self):
        self.fake.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def tool(self, *args):
        home = os.path.join(self.tmp, "home")  # the tools keep nothing of their own outside it
        os.makedirs(home, exist_ok=True)
        env = self.fake.env()
        env["HOME"] = home
        return subprocess.run(list(args), env=env, capture_output=True, text=True, timeout=60)

    def test_lists_pairs_validates_and_reads_values(self):
        self.fake.cmd(cmd="attach", udid=UDID, name="Fake iPhone")
        listed = self.tool("idevice_id", "-l")
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertIn(UDID, listed.stdout.split())

        paired = self.tool("idevicepair", "-u", UDID, "pair")
        self.assertEqual(paired.returncode, 0, paired.stdout + paired.stderr)
        self.assertIn("SUCCESS", paired.stdout)
        self.assertTrue(self.fake.cmd(cmd="pair_record", udid=UDID)["present"])

        valid = self.tool("idevicepair", "-u", UDID, "validate")
        self.assertEqual(valid.returncode, 0, valid.stdout + valid.stderr)
        self.assertIn("SUCCESS", valid.stdout)

        name = self.tool("ideviceinfo", "-u", UDID, "-k", "DeviceName")
        self.assertEqual(name.returncode, 0, name.stdout + name.stderr)
        self.assertEqual(name.stdout.strip(), "Fake iPhone")
        self.assertGreaterEqual(self.fake.cmd(cmd="count", request="lockdown:StartSession")["count"], 2)

    def test_denied_pairing_and_forgotten_host(self):
        self.fake.cmd(cmd="attach", udid=UDID, pairing="deny")
        denied = self.tool("idevicepair", "-u", UDID, "pair")
        self.assertNotEqual(denied.returncode, 0, denied.stdout)
        self.assertFalse(self.fake.cmd(cmd="pair_record", udid=UDID)["present"])

        self.fake.cmd(cmd="set_pairing", udid=UDID, pairing="accept")
        self.assertEqual(self.tool("idevicepair", "-u", UDID, "pair").returncode, 0)
        self.fake.cmd(cmd="forget_hosts", udid=UDID)
        invalid = self.tool("idevicepair", "-u", UDID, "validate")
        self.assertNotEqual(invalid.returncode, 0, invalid.stdout)


if __name__ == "__main__":
    missing = [t for t in TOOLS if shutil.which(t) is None]
    if missing:
        print("skipped: %s not installed (Debian package libimobiledevice-utils)" % ", ".join(missing))
        sys.exit(77)
    unittest.main()
