"""Starts the real kelvo-core for end-to-end tests and talks to its socket.

Standard library only. Every test gets a fresh state directory and ports chosen by the
system, so tests can run side by side.
"""
import argparse
import json
import os
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

CORE = None  # path of the kelvo-core binary, from --core
FAKE_DEVICE = None  # path of the kelvo-fake-device binary, from --fake-device

READY_RE = re.compile(
    r'kelvo-core ready proxy_addr=(\S+):(\d+) config_addr=(\S+):(\d+) socket_path="((?:[^"\\]|\\.)*)"')


def main():
    """Entry point of a test file: reads --core, then runs unittest."""
    global CORE, FAKE_DEVICE
    parser = argparse.ArgumentParser()
    parser.add_argument("--core", required=True)
    parser.add_argument("--fake-device")
    parser.add_argument("--shard", help="I/N: run only the I-th of N equal parts of the file's tests")
    args, rest = parser.parse_known_args()
    CORE = os.path.abspath(args.core)
    FAKE_DEVICE = args.fake_device and os.path.abspath(args.fake_device)
    loader = _ShardLoader(*map(int, args.shard.split("/"))) if args.shard else unittest.defaultTestLoader
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, testLoader=loader)


class _ShardLoader(unittest.TestLoader):
    """Loads every I-th test of N, by the order of their names, so that the N parts of a long
    table file run as N ctest entries side by side and together run each test once."""

    def __init__(self, index, count):
        super().__init__()
        if not 0 <= index < count:
            raise SystemExit("--shard wants I/N with 0 <= I < N")
        self.index, self.count = index, count

    def loadTestsFromModule(self, module, *args, **kwargs):
        tests = sorted(_flatten(super().loadTestsFromModule(module, *args, **kwargs)), key=lambda t: t.id())
        part = tests[self.index::self.count]
        if not part:
            raise SystemExit("shard %d/%d has no tests" % (self.index, self.count))
        return self.suiteClass(part)


def _flatten(suite):
    for t in suite:
        if isinstance(t, unittest.TestSuite):
            yield from _flatten(t)
        else:
            yield t


class Core:
    """One running kelvo-core. Use as a context manager, or call stop()."""

    def __init__(self, args=None, env=None, state_dir=None, wait_ready=True, timeout=60):
        self._tmp = None
        if state_dir is None:
            self._tmp = tempfile.TemporaryDirectory(prefix="kelvo-e2e-")
            state_dir = self._tmp.name
        self.state_dir = state_dir
        self.socket_path = os.path.join(state_dir, "run", "core.sock")
        if args is None:
            args = ["--state-dir", state_dir, "--proxy-port", "0", "--config-port", "0"]
        full_env = dict(os.environ)
        full_env["NO_COLOR"] = "1"
        full_env.setdefault("KELVO_WIR_DISABLE_IO_THREAD", "1")
        if env:
            full_env.update(env)
        self.proc = subprocess.Popen([CORE] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env={k: v for k, v in full_env.items() if v is not None})
        self.stderr_lines = []
        self._ready = threading.Event()
        self._reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._reader.start()
        self.proxy_port = self.config_port = None
        if wait_ready:
            if not self._ready.wait(timeout):
                self.stop()
                raise AssertionError("kelvo-core not ready:\n" + self.stderr())

    def _read_stderr(self):
        for raw in self.proc.stderr:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            self.stderr_lines.append(line)
            m = READY_RE.search(line)
            if m:
                self.proxy_port = int(m.group(2))
                self.config_port = int(m.group(4))
                self.socket_path = json.loads('"' + m.group(5) + '"')
                self._ready.set()

    def stderr(self):
        return "\n".join(self.stderr_lines)

    def wait(self, timeout=10):
        code = self.proc.wait(timeout)
        self._reader.join(timeout)
        for f in (self.proc.stdout, self.proc.stderr):
            f.close()
        return code

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for f in (self.proc.stdout, self.proc.stderr):
            if f:
                f.close()
        if self._tmp:
            self._tmp.cleanup()
            self._tmp = None

    def client(self, hello=None):
        """A line client on the socket; with hello="app" or "mcp" it says hello first."""
        c = LineClient(self.socket_path)
        if hello:
            reply = c.call("hello", {"protocolVersion": 1, "clientKind": hello})
            if "result" not in reply:
                raise AssertionError("hello failed: %r" % reply)
        return c

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class LineClient:
    """JSON lines over the Unix socket. Keeps its write side open; matches replies by id and
    keeps notifications apart."""

    def __init__(self, path, timeout=10):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self.timeout = timeout
        self._buf = b""
        self._next_id = 1
        self.notifications = []
        self._replies = {}

    def close(self):
        self.sock.close()

    def send_raw(self, data):
        self.sock.sendall(data)

    def read_line(self, timeout=None):
        """The next raw line (bytes, without the newline), or None at end of stream."""
        deadline = time.monotonic() + (timeout or self.timeout)
        while b"\n" not in self._buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no line within the time limit")
            r, _, _ = select.select([self.sock], [], [], left)
            if not r:
                continue
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self._buf += chunk
        line, self._buf = self._buf.split(b"\n", 1)
        return line

    def read_message(self, timeout=None):
        line = self.read_line(timeout)
        return None if line is None else json.loads(line)

    def request(self, method, params=None, id=None, omit_params=False):
        if id is None:
            id = self._next_id
            self._next_id += 1
        msg = {"id": id, "method": method}
        if not omit_params:
            msg["params"] = params
        self.send_raw((json.dumps(msg, separators=(",", ":"), ensure_ascii=False) + "\n").encode())
        return id

    def wait_reply(self, id, timeout=None):
        if id in self._replies:
            return self._replies.pop(id)
        while True:
            msg = self.read_message(timeout)
            if msg is None:
                raise EOFError("connection closed before reply %d" % id)
            if "id" in msg:
                if msg["id"] == id:
                    return msg
                self._replies[msg["id"]] = msg
            else:
                self.notifications.append(msg)

    def call(self, method, params=None, **kw):
        return self.wait_reply(self.request(method, params, **kw))

    def wait_notification(self, method, timeout=None):
        for i, n in enumerate(self.notifications):
            if n.get("method") == method:
                return self.notifications.pop(i)
        while True:
            msg = self.read_message(timeout)
            if msg is None:
                raise EOFError("connection closed before notification %s" % method)
            if "id" in msg:
                self._replies[msg["id"]] = msg
            elif msg.get("method") == method:
                return msg
            else:
                self.notifications.append(msg)


def wait_until(pred, timeout=10, interval=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(interval)
    return pred()
