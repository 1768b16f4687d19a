"""The real kelvo-core starting and stopping."""
import os
import shutil
import socket
import stat
import subprocess
import tempfile
import time
import unittest

import harness


def run_core(args, env=None, timeout=10):
    full = dict(os.environ, NO_COLOR="1", KELVO_WIR_DISABLE_IO_THREAD="1")
    if env is not None:
        full = env
    return subprocess.run([harness.CORE] + args, capture_output=True, env=full, timeout=timeout)


def read(path):
    with open(path) as f:
        return f.read()


class Startup(unittest.TestCase):
    def test_ready_line_socket_mode_and_sigint(self):
        with harness.Core() as core:
            self.assertNotEqual(core.proxy_port, 0)
            self.assertNotEqual(core.config_port, 0)
            self.assertIn("kelvo-core starting", core.stderr())
            self.assertRegex(core.stderr(), r' info kelvo_core: kelvo-core starting state_dir="[^"]+" proxy_port=0')
            mode = os.stat(core.socket_path).st_mode
            self.assertTrue(stat.S_ISSOCK(mode))
            self.assertEqual(stat.S_IMODE(mode), 0o600)
            key = os.path.join(core.state_dir, "ca", "ca.key")
            self.assertEqual(stat.S_IMODE(os.stat(key).st_mode), 0o600)
            # The proxy and configuration ports listen on all interfaces.
            for port in (core.proxy_port, core.config_port):
                socket.create_connection(("127.0.0.1", port), timeout=5).close()
            started = time.monotonic()
            core.interrupt()
            self.assertEqual(core.wait(), 0)
            self.assertGreaterEqual(time.monotonic() - started, 0.2)
            self.assertTrue(os.path.exists(core.socket_path), "socket file stays after a stop")

    def test_second_start_reuses_ca_and_replaces_stale_socket(self):
        with tempfile.TemporaryDirectory() as d:
            with harness.Core(state_dir=d) as first:
                pem = read(os.path.join(d, "ca", "ca.crt"))
            self.assertTrue(os.path.exists(os.path.join(d, "run", "core.sock")))
            with harness.Core(state_dir=d) as second:
                self.assertEqual(pem, read(os.path.join(d, "ca", "ca.crt")))
                self.assertEqual(stat.S_IMODE(os.stat(second.socket_path).st_mode), 0o600)

    def test_live_socket_and_regular_file_are_left_alone(self):
        with harness.Core() as core:
            other = harness.Core(args=["--state-dir", core.state_dir, "--proxy-port", "0", "--config-port", "0"],
                                 wait_ready=False)
            self.assertEqual(other.wait(), 101)
            self.assertIn("start core: ", other.stderr())
            self.assertIn("another running instance", other.stderr())
            # The first instance still owns its socket.
            s = socket.socket(socket.AF_UNIX)
            s.connect(core.socket_path)
            s.close()
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "sock")
            with open(path, "w") as f:
                f.write("keep me")
            r = run_core(["--state-dir", d, "--socket", path, "--proxy-port", "0", "--config-port", "0"])
            self.assertEqual(r.returncode, 101)
            self.assertIn(b"start core: ", r.stderr)
            self.assertEqual(read(path), "keep me")

    def test_socket_parent_folders_are_created(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "a", "b", "c.sock")
            core = harness.Core(args=["--state-dir", d, "--socket", path, "--proxy-port", "0", "--config-port", "0"])
            try:
                self.assertEqual(core.socket_path, path)
                self.assertTrue(stat.S_ISSOCK(os.stat(path).st_mode))
            finally:
                core.stop()

    def test_version_help_and_bad_options(self):
        r = run_core(["--version"])
        self.assertEqual((r.returncode, r.stdout), (0, b"kelvo-core 0.1.0\n"))
        r = run_core(["-V"])
        self.assertEqual(r.stdout, b"kelvo-core 0.1.0\n")
        r = run_core(["--help"])
        self.assertEqual(r.returncode, 0)
        for text in ("--proxy-port", "PROXY_PORT", "代理监听端口（0 = 随机）", "--state-dir", "STATE_DIR", "SOCKET"):
            self.assertIn(text, r.stdout.decode())
        for bad in (["--proxy-port", "65536"], ["--proxy-port", "x"], ["--nope"], ["--config-port"],
                    # What is not a port number written in decimal, and an empty socket path or
                    # state directory (an unset variable in a launcher), are refused, not read as
                    # some port or as the working directory.
                    ["--proxy-port", "0x10"], ["--proxy-port", ""], ["--proxy-port", " 5"],
                    ["--config-port", "5 "], ["--config-port", "-1"], ["--config-port", "99999999999999999999"],
                    ["--socket", ""], ["--state-dir", ""]):
            r = run_core(bad)
            self.assertEqual(r.returncode, 2, bad)
            self.assertIn(b"Usage", r.stderr)

    def test_home_unset_and_port_in_use(self):
        env = {k: v for k, v in os.environ.items() if k != "HOME"}
        r = run_core(["--proxy-port", "0"], env=env)
        self.assertEqual(r.returncode, 101)
        self.assertIn(b"HOME unset", r.stderr)
        with tempfile.TemporaryDirectory() as d:
            # With --state-dir, HOME is not needed.
            core = harness.Core(args=["--state-dir", d, "--proxy-port", "0", "--config-port", "0"], env={"HOME": None})
            try:
                busy = core.proxy_port
                r = run_core(["--state-dir", d + "/other", "--proxy-port", str(busy), "--config-port", "0"])
                self.assertEqual(r.returncode, 101)
                self.assertIn(b"start core: ", r.stderr)
                self.assertFalse(os.path.exists(d + "/other/run/core.sock"))
            finally:
                core.stop()

    def test_empty_or_cut_ca_key_is_a_start_up_error(self):
        with tempfile.TemporaryDirectory() as d:
            with harness.Core(state_dir=d):
                pass
            key = os.path.join(d, "ca", "ca.key")
            good = read(key)
            for content, fault in (("", "is empty"), (good[:len(good) // 2], "is not a complete private key")):
                with open(key, "w") as f:
                    f.write(content)
                r = run_core(["--state-dir", d, "--proxy-port", "0", "--config-port", "0"])
                self.assertEqual(r.returncode, 101)
                want = "start core: ca.key in %s %s; remove both files to create a new root" % (
                    os.path.join(d, "ca"), fault)
                self.assertIn(want.encode(), r.stderr)

    def test_home_default_state_dir(self):
        with tempfile.TemporaryDirectory() as home:
            core = harness.Core(args=["--proxy-port", "0", "--config-port", "0"], env={"HOME": home})
            try:
                base = os.path.join(home, "Library", "Application Support", "Kelvo")
                self.assertEqual(core.socket_path, os.path.join(base, "run", "core.sock"))
                self.assertTrue(os.path.exists(os.path.join(base, "ca", "ca.crt")))
            finally:
                core.stop()

    def test_unreadable_log_filter_falls_back_to_info(self):
        with harness.Core(env={"SPDLOG_LEVEL": "not a level"}) as core:
            self.assertIn("kelvo-core ready", core.stderr())

    @unittest.skipUnless(os.path.exists("/proc/sys/net/core/somaxconn") and shutil.which("ss"),
                         "the listen backlog is read with Linux's ss")
    def test_every_listener_has_the_largest_backlog(self):
        # ss shows a listener's backlog in Send-Q; the kernel caps it at net.core.somaxconn.
        with open("/proc/sys/net/core/somaxconn") as f:
            want = min(socket.SOMAXCONN, int(f.read()))
        with harness.Core() as core:
            tcp = subprocess.run(["ss", "-ltnH"], capture_output=True, text=True, check=True).stdout
            unix = subprocess.run(["ss", "-lxH"], capture_output=True, text=True, check=True).stdout
            rows = {}
            for line in tcp.splitlines():
                cols = line.split()
                rows[cols[3].rsplit(":", 1)[1]] = int(cols[2])
            for line in unix.splitlines():
                cols = line.split()
                rows[cols[4]] = int(cols[3])
            for name in (str(core.proxy_port), str(core.config_port), core.socket_path):
                self.assertEqual(rows.get(name), want, name)


if __name__ == "__main__":
    harness.main()
