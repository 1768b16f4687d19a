"""Origins that stop making progress, over HTTP/1.1 and HTTP/2, through the real binary with its
stall limit turned down: one that stops taking the request body (an HTTP/1.1 origin that no
longer reads, an HTTP/2 origin that keeps a zero window), one that goes quiet in the middle of
its response body, one that never answers the head. Each ends at the limit, not later, and an
HTTP/2 origin gets the answer and record an HTTP/1.1 origin gets."""
import os
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

import h2.config
import h2.connection
import h2.events
import h2.settings

import harness
from proxy_util import began, cert_sha256, completed, ok, self_signed

LIMIT_MS = 1500
UPLOAD = 32 << 20  # more than every socket buffer on the way holds
PARTIAL = 1000     # bytes of the response body sent before going quiet
BODY = 1 << 20     # the response body's announced length


class Origin:
    """Accepts on 127.0.0.1 and serves each connection on a thread of its own (`serve`); holds
    connections open, saying nothing more, until it is closed."""

    def __init__(self, mode):
        self.mode = mode
        self.closed = threading.Event()
        self.request_ended = False  # an HTTP/2 request body seen to its end
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def hold(self):
        self.closed.wait(30)

    def close(self):
        self.closed.set()
        self.sock.close()


class H1Origin(Origin):
    """HTTP/1.1 on plain TCP; `mode` is "stop-reading", "quiet-body", "no-head" or "h2-settings"."""

    def __init__(self, mode):
        super().__init__(mode)
        self.upstream = "http://127.0.0.1:%d" % self.port
        self.tls = None

    def serve(self, conn):
        with conn:
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            head = b""
            while b"\r\n\r\n" not in head:
                data = conn.recv(4096)
                if not data:
                    return
                head += data
            if self.mode == "quiet-body":
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % BODY + b"x" * PARTIAL)
            if self.mode == "h2-settings":  # an HTTP/2 server's first frame, where a status line belongs
                conn.sendall(b"\x00\x00\x06\x04\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x64")
            self.hold()


class H2Origin(Origin):
    """HTTP/2 over TLS (ALPN "h2"); `mode` is "zero-window", "quiet-body" or "no-head"."""

    def __init__(self, mode, cert, key):
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(cert, key)
        self.ctx.set_alpn_protocols(["h2"])
        super().__init__(mode)
        self.upstream = "https://localhost:%d" % self.port
        self.tls = {"mode": "pin", "pinnedCertSha256": cert_sha256(cert)}

    def serve(self, raw):
        try:
            tls = self.ctx.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError):
            raw.close()
            return
        conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=False))
        conn.initiate_connection()
        if self.mode == "zero-window":
            conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
        tls.sendall(conn.data_to_send())
        tls.settimeout(0.1)
        with tls:
            while not self.closed.is_set():
                try:
                    data = tls.recv(65536)
                except socket.timeout:
                    continue
                except (OSError, ssl.SSLError):
                    return
                if not data:
                    return
                for e in conn.receive_data(data):
                    if isinstance(e, h2.events.StreamEnded):
                        self.request_ended = True
                    if isinstance(e, h2.events.RequestReceived) and self.mode == "quiet-body":
                        conn.send_headers(e.stream_id, [(":status", "200"), ("content-length", str(BODY))])
                        conn.send_data(e.stream_id, b"x" * PARTIAL)
                    # No window is given back: a zero-window origin never takes a byte.
                try:
                    tls.sendall(conn.data_to_send())
                except (OSError, ssl.SSLError):
                    return


class OriginStalls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.cert, cls.key = self_signed(cls.tmp.name)
        cls.upload = os.path.join(cls.tmp.name, "upload.bin")
        with open(cls.upload, "wb") as f:
            f.truncate(UPLOAD)
        cls.core = harness.Core(env={"KELVO_TEST_STALL_TIMEOUT_MS": str(LIMIT_MS)})
        cls.app = cls.core.client(hello="app")

    @classmethod
    def tearDownClass(cls):
        cls.app.close()
        cls.core.stop()
        cls.tmp.cleanup()

    def run_case(self, origin, upload):
        """(curl's status, seconds taken, the flow's completion)."""
        m = {"id": "m1", "domain": "api.stall.test", "upstream": origin.upstream}
        if origin.tls:
            m["tls"] = origin.tls
        ok(self.app.call("mapping.replaceAll", {"mappings": [m]}))
        cmd = ["curl", "-sS", "-x", "http://127.0.0.1:%d" % self.core.proxy_port, "-o", "/dev/null",
               "-w", "%{http_code}", "--max-time", "20", "http://api.stall.test/x"]
        if upload:
            cmd += ["--data-binary", "@" + self.upload, "-H", "Expect:"]
        t0 = time.monotonic()
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=30)
        took = time.monotonic() - t0
        return int(p.stdout or 0), took, completed(self.app, began(self.app)["flowId"])

    def test_each_stall_ends_at_the_limit_with_the_http1_answer(self):
        self.assertIn("KELVO_TEST_STALL_TIMEOUT_MS=%d" % LIMIT_MS, self.core.stderr())
        # (behaviour, HTTP/1.1 origin mode, HTTP/2 origin mode, uploads, status the client gets)
        cases = [
            ("origin takes no more of the request body", "stop-reading", "zero-window", True, 502),
            ("origin goes quiet mid-response-body", "quiet-body", "quiet-body", False, 200),
            ("origin never answers the head", "no-head", "no-head", False, 502),
        ]
        for name, h1_mode, h2_mode, upload, status in cases:
            with self.subTest(name):
                answers = {}
                for proto, origin in (("HTTP/1.1", H1Origin(h1_mode)),
                                      ("HTTP/2", H2Origin(h2_mode, self.cert, self.key))):
                    try:
                        got, took, c = self.run_case(origin, upload)
                    finally:
                        origin.close()
                    self.assertEqual(got, status, (proto, c))
                    self.assertIsNotNone(c["error"], (proto, c))
                    # At the limit: once, not twice over (what was read first takes a moment).
                    self.assertGreaterEqual(took, LIMIT_MS / 1000 * 0.9, (proto, took))
                    self.assertLess(took, LIMIT_MS / 1000 * 1.9, (proto, took))
                    if upload:
                        self.assertFalse(origin.request_ended, "%s: the cut body reached the origin as whole" % proto)
                    answers[proto] = (c["status"], c["error"])
                self.assertEqual(answers["HTTP/2"], answers["HTTP/1.1"])

    def test_an_answer_in_another_protocol_is_refused_at_once(self):
        # Bytes that cannot start a status line are judged as they come, not at the head's
        # time limit (which is longer than curl waits here).
        origin = H1Origin("h2-settings")
        try:
            got, took, c = self.run_case(origin, False)
        finally:
            origin.close()
        self.assertEqual(got, 502, c)
        self.assertEqual(c["error"]["code"], "upstream_error", c)
        self.assertLess(took, LIMIT_MS / 1000, took)


if __name__ == "__main__":
    harness.main()
