"""The real kelvo-core out of file descriptors: its listeners back off and recover."""
import os
import resource
import socket
import time
import unittest

import harness

# The socket's listener may get the last descriptor and then fail to make the connection's
# second one; that counts as a failed accept too.
LISTENERS = ("proxy accept: ", "config accept: ", "ipc accept: ")


class OutOfDescriptors(unittest.TestCase):
    def test_listeners_pause_warn_once_a_second_and_recover(self):
        with open(harness.CORE, "rb") as f:
            if b"__ubsan_handle_dynamic_type_cache_miss" in f.read():
                # Out of descriptors UBSan's vptr check misreports (see the top CMakeLists.txt).
                self.skipTest("UBSan cannot check vtables without descriptors")
        with harness.Core() as core:
            pid = core.proc.pid
            # A few descriptors above what the service already holds.
            in_use = len(os.listdir("/proc/%d/fd" % pid))
            soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (in_use + 8, hard))
            clients = []
            start = time.monotonic()
            for _ in range(60):
                for port in (core.proxy_port, core.config_port):
                    s = socket.socket()
                    s.setblocking(False)
                    s.connect_ex(("127.0.0.1", port))  # waits in the listen queue when not accepted
                    clients.append(s)
                u = socket.socket(socket.AF_UNIX)
                u.setblocking(False)
                try:
                    u.connect(core.socket_path)
                except (BlockingIOError, OSError):
                    pass
                clients.append(u)
            # Every listener has connections it cannot accept now.
            self.assertTrue(harness_wait(lambda: all(warned(core, l) for l in LISTENERS), 10), core.stderr())
            time.sleep(2)
            elapsed = time.monotonic() - start
            for listener in LISTENERS:
                lines = [l for l in core.stderr_lines if listener in l]
                self.assertTrue(all("Too many open files" in l for l in lines), lines)
                self.assertLessEqual(len(lines), elapsed + 2, (listener, lines))
            for s in clients:
                s.close()
            # Descriptors free again: every listener serves again without help.
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))
            self.assertIn("result", core.client().call("status.get"))
            for port, req in ((core.config_port, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"),
                              (core.proxy_port, b"GET http://127.0.0.1:%d/ HTTP/1.1\r\nHost: x\r\n\r\n" % core.config_port)):
                s = socket.create_connection(("127.0.0.1", port), timeout=10)
                s.sendall(req)
                self.assertTrue(s.recv(64).startswith(b"HTTP/1.1 "), port)
                s.close()


def warned(core, listener):
    return any(listener in l for l in core.stderr_lines)


def harness_wait(cond, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


if __name__ == "__main__":
    harness.main()
