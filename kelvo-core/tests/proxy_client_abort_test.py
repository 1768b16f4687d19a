"""Clients that leave mid-request, many times over, through the real binary: kelvo-core must
neither crash nor report a sanitizer fault, and must still answer afterwards.

Two ways that once freed a coroutine's cancellation state under work still running on another
thread: a GET for a name that needs a lookup, closed 0-3 ms after it was sent, from 32 threads;
and an upload to an HTTP/2-only origin (nghttpd) through a host mapping, closed mid-body."""
import os
import random
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import harness
from proxy_util import Upstream, cert_sha256, curl, free_port, ok, self_signed, send

# Long enough that each way has crashed within it on a build with the fault; short enough for CI.
LOOKUP_SECONDS = 10
LOOKUP_THREADS = 32
UPLOADS = 600
UPLOAD_THREADS = 8

FAULT_MARKS = ("ERROR: AddressSanitizer", "runtime error:", "terminate called")


def slow_hello(h):
    time.sleep(random.uniform(0.005, 0.05))
    try:
        send(h, 200, b"hello", [("Content-Type", "text/plain")])
    except OSError:
        pass  # the proxy dropped the exchange: its client has left


class Nghttpd:
    """nghttpd on 127.0.0.1, HTTP/2 over TLS only, answering an upload with its body."""

    def __init__(self, cert, key):
        self.port = free_port()
        self.proc = subprocess.Popen(["nghttpd", "-a", "127.0.0.1", "--echo-upload", str(self.port), key, cert],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not harness.wait_until(self.accepts, timeout=10):
            self.close()
            raise AssertionError("nghttpd did not start")

    def accepts(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)


def leave_after(port, request, pause):
    """Sends `request` to the proxy, waits `pause` seconds and closes. False when the proxy
    could not be reached at all (it has gone)."""
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
    except OSError:
        return False
    try:
        s.sendall(request)
        time.sleep(pause)
    except OSError:
        pass
    finally:
        s.close()
    return True


class ClientsThatLeave(unittest.TestCase):
    def setUp(self):
        self.core = harness.Core()
        self.ctl = self.core.client()

    def tearDown(self):
        self.ctl.close()
        self.core.stop()

    def storm(self, threads, one):
        """Runs `one(rng)` from `threads` threads until it returns a false value or the core
        has gone; returns the requests left and the seconds taken."""
        counts = [0] * threads
        start = time.monotonic()

        def worker(i):
            rng = random.Random(i)
            while self.core.proc.poll() is None:
                if not one(rng):
                    return
                counts[i] += 1

        pool = [threading.Thread(target=worker, args=(i,)) for i in range(threads)]
        for t in pool:
            t.start()
        for t in pool:
            t.join()
        return sum(counts), time.monotonic() - start

    def assert_survived(self, what, left, seconds, url, *curl_args):
        print("\n%s: %d requests left in %.1f s" % (what, left, seconds), flush=True)
        lines = self.core.stderr_lines
        fault = next((i for i, l in enumerate(lines) if any(m in l for m in FAULT_MARKS)), None)
        if fault is not None:  # let the report be written out in full
            harness.wait_until(lambda: self.core.proc.poll() is not None, timeout=5)
            time.sleep(0.5)
        alive = self.core.proc.poll() is None
        self.assertTrue(alive and fault is None, "kelvo-core %s after %d requests left:\n%s" % (
            "died (status %s)" % self.core.proc.poll() if not alive else "reported a fault", left,
            "\n".join(lines[fault:fault + 40] if fault is not None else lines[-40:])))
        self.assertIn("result", self.ctl.call("status.get"))
        r = curl(self.core.proxy_port, url, *curl_args)
        self.assertEqual((r.code, r.status), (0, 200), r.stderr)

    def test_gets_for_a_looked_up_name_closed_right_after_sending(self):
        with Upstream(routes={"/": slow_hello}) as origin:
            url = "http://localhost:%d/" % origin.port
            request = ("GET %s HTTP/1.1\r\nHost: localhost:%d\r\n\r\n" % (url, origin.port)).encode()
            deadline = time.monotonic() + LOOKUP_SECONDS

            def one(rng):
                if time.monotonic() >= deadline:
                    return None
                return leave_after(self.core.proxy_port, request, rng.uniform(0, 0.003))

            left, seconds = self.storm(LOOKUP_THREADS, one)
            self.assert_survived("lookups", left, seconds, url)

    @unittest.skipUnless(shutil.which("nghttpd"), "nghttpd (nghttp2-server) is not installed")
    def test_uploads_to_an_h2_origin_closed_mid_body(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        cert, key = self_signed(tmp.name)
        origin = Nghttpd(cert, key)
        self.addCleanup(origin.close)
        ok(self.ctl.call("mapping.replaceAll", {"mappings": [{
            "id": "m1", "domain": "api.h2.test", "upstream": "https://127.0.0.1:%d" % origin.port,
            "tls": {"mode": "pin", "pinnedCertSha256": cert_sha256(cert)}}]}))
        head = (b"POST http://api.h2.test/echo HTTP/1.1\r\nHost: api.h2.test\r\n"
                b"Content-Type: application/octet-stream\r\nContent-Length: 4194304\r\n\r\n")
        chunk = os.urandom(16384)
        started = [0]
        lock = threading.Lock()

        def one(rng):
            with lock:
                if started[0] >= UPLOADS:
                    return None
                started[0] += 1
            part = chunk * rng.randint(1, 24)
            return leave_after(self.core.proxy_port, head + part, rng.uniform(0, 0.02))

        left, seconds = self.storm(UPLOAD_THREADS, one)
        self.assert_survived("uploads", left, seconds, "http://api.h2.test/", "--data-binary", "still here")


if __name__ == "__main__":
    harness.main()
