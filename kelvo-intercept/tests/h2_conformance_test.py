#!/usr/bin/python3
"""HTTP/2 protocol cases against the framework's server, frame by frame: a prior-knowledge
client on the pass-through proxy's port, an HTTP/1.1 upstream on 127.0.0.1 that counts what
reaches it. Frames are built with Debian's python3-h2 packages (hyperframe, hpack).

Usage: h2_conformance_test.py PATH_TO_intercept_passthrough
"""
import http.server
import os
import signal
import socket
import socketserver
import subprocess
import sys
import threading
import time
import unittest

from hpack import Decoder, Encoder
from hyperframe.frame import (ContinuationFrame, DataFrame, Frame, GoAwayFrame, HeadersFrame, PingFrame,
                              RstStreamFrame, SettingsFrame, WindowUpdateFrame)

PROXY_BIN = None
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

NO_ERROR, PROTOCOL_ERROR, INTERNAL_ERROR, FLOW_CONTROL_ERROR, FRAME_SIZE_ERROR = 0x0, 0x1, 0x2, 0x3, 0x6
CANCEL, ENHANCE_YOUR_CALM = 0x8, 0xB
SETTINGS_INITIAL_WINDOW_SIZE = 0x4
SETTINGS_MAX_CONCURRENT_STREAMS, SETTINGS_ENABLE_CONNECT_PROTOCOL = 0x3, 0x8


class Upstream(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    seen = []
    release = threading.Event()

    def log_message(self, *a):
        pass

    def do_POST(self):
        """/trailers: reads a chunked body with trailers; answers chunked, with trailers that
        name what it got."""
        Upstream.seen.append(self.path)
        body, trailers = b"", []
        while True:
            size = int(self.rfile.readline().split(b";")[0], 16)
            if size == 0:
                while True:
                    line = self.rfile.readline()
                    if line in (b"\r\n", b""):
                        break
                    trailers.append(line.strip().decode())
                break
            body += self.rfile.read(size)
            self.rfile.readline()
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Trailer", "x-got")
        self.end_headers()
        self.wfile.write(b"%x\r\n%s\r\n0\r\nx-got: %d %s\r\n\r\n" % (len(body), body, len(body),
                                                                        ",".join(trailers).encode()))

    def do_GET(self):
        Upstream.seen.append(self.path)
        if self.path.startswith("/hold"):
            Upstream.release.wait(20)
        body = b"ok"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    request_queue_size = 256

    def handle_error(self, request, client_address):
        pass  # the proxy drops upstream requests whose client went away


def start_proxy(env=None):
    p = subprocess.Popen([PROXY_BIN, "--port", "0"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         env=dict(os.environ, **(env or {})))
    line = p.stdout.readline().decode()
    assert line.startswith("listening on"), line
    return p, int(line.split()[-1])


class Client:
    """A raw HTTP/2 client: sends frames as given, reads frames as they come."""

    def __init__(self, port, upstream_port, preface=PREFACE, rcvbuf=None):
        self.sock = socket.socket()
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(10)
        self.sock.connect(("127.0.0.1", port))
        self.authority = "127.0.0.1:%d" % upstream_port
        self.enc = Encoder()
        self.buf = b""
        self.closed = False
        self.dec = Decoder()
        self.streams = {}  # stream id: [status, body]
        self.ended = {}    # stream id: (status, body) or its RST_STREAM frame
        if preface is not None:
            self.sock.sendall(preface + SettingsFrame(0).serialize())

    def send(self, *frames):
        """Sends the frames; a server that has already closed is not an error here."""
        try:
            self.sock.sendall(b"".join(f.serialize() if isinstance(f, Frame) else f for f in frames))
        except (BrokenPipeError, ConnectionResetError):
            pass

    def block(self, path="/ok", extra=(), method="GET", pseudo=None):
        fields = pseudo if pseudo is not None else [(":method", method), (":scheme", "http"),
                                                     (":authority", self.authority), (":path", path)]
        return self.enc.encode(list(fields) + list(extra))

    def headers(self, sid, path="/ok", extra=(), end=True, **kw):
        f = HeadersFrame(sid, self.block(path, extra, **kw))
        f.flags.add("END_HEADERS")
        if end:
            f.flags.add("END_STREAM")
        return f

    def next_frame(self, timeout=10):
        """The next frame, or None once the server has closed."""
        deadline = time.time() + timeout
        while True:
            if len(self.buf) >= 9:
                f, length = Frame.parse_frame_header(memoryview(self.buf[:9]))
                if len(self.buf) >= 9 + length:
                    f.parse_body(memoryview(self.buf[9:9 + length]))
                    self.buf = self.buf[9 + length:]
                    return f
            if self.closed:
                return None
            left = deadline - time.time()
            if left <= 0:
                raise TimeoutError("no frame in time")
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536)
            except ConnectionResetError:
                data = b""
            if not data:
                self.closed = True
            self.buf += data

    def until(self, pred, timeout=10):
        """Frames up to the first for which `pred` holds (or the close): (frame or None, seen)."""
        seen = []
        while True:
            f = self.next_frame(timeout)
            if f is None or pred(f):
                return f, seen
            seen.append(f)
            if isinstance(f, SettingsFrame) and "ACK" not in f.flags:
                self.send(SettingsFrame(0, flags=["ACK"]))

    def goaway(self):
        f, _ = self.until(lambda f: isinstance(f, GoAwayFrame))
        return f

    def closes(self, timeout=10):
        """True when the server closes the connection within `timeout` (frames before are skipped)."""
        try:
            f, _ = self.until(lambda f: False, timeout)
        except TimeoutError:
            return False
        return f is None

    def response(self, sid, timeout=10):
        """(status, body) of stream `sid`, or the RST_STREAM frame that ended it. Frames of other
        streams are kept for their own call."""
        while sid not in self.ended:
            f = self.next_frame(timeout)
            if f is None:
                raise EOFError("closed before stream %d ended" % sid)
            if isinstance(f, SettingsFrame) and "ACK" not in f.flags:
                self.send(SettingsFrame(0, flags=["ACK"]))
            st = self.streams.setdefault(f.stream_id, [None, b""])
            if isinstance(f, HeadersFrame):
                fields = dict(self.dec.decode(f.data))  # every block goes through the decoder
                if st[0] is None:
                    st[0] = int(fields.get(":status", fields.get(b":status")))
            if isinstance(f, RstStreamFrame):
                self.ended[f.stream_id] = f
            if isinstance(f, DataFrame) and f.data:
                st[1] += f.data
                self.send(WindowUpdateFrame(0, len(f.data)), WindowUpdateFrame(f.stream_id, len(f.data)))
            if "END_STREAM" in f.flags and f.stream_id:
                self.ended[f.stream_id] = tuple(st)
        return self.ended[sid]

    def close(self):
        self.sock.close()


class H2Conformance(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.up = Server(("127.0.0.1", 0), Upstream)
        cls.up_port = cls.up.server_address[1]
        threading.Thread(target=cls.up.serve_forever, daemon=True).start()
        cls.proxy, cls.port = start_proxy()

    @classmethod
    def tearDownClass(cls):
        Upstream.release.set()
        cls.proxy.send_signal(signal.SIGTERM)
        cls.proxy.wait(10)
        cls.up.shutdown()
        cls.up.server_close()

    def setUp(self):
        Upstream.seen.clear()
        Upstream.release.clear()

    def seen(self, *paths):
        """What reached the upstream of these paths (requests of earlier cases may still arrive)."""
        return [p for p in Upstream.seen if p in paths]

    def client(self, **kw):
        return Client(self.port, self.up_port, **kw)

    def test_a_good_request_and_the_servers_settings(self):
        c = self.client()
        f, _ = c.until(lambda f: isinstance(f, SettingsFrame) and "ACK" not in f.flags)
        self.assertEqual(f.settings.get(SETTINGS_MAX_CONCURRENT_STREAMS), 100)
        self.assertNotIn(SETTINGS_ENABLE_CONNECT_PROTOCOL, f.settings)
        c.send(SettingsFrame(0, flags=["ACK"]), c.headers(1))
        self.assertEqual(c.response(1), (200, b"ok"))
        self.assertEqual(self.seen("/ok"), ["/ok"])
        c.close()

    def test_trailers_pass_both_ways(self):
        c = self.client()
        c.send(c.headers(1, "/trailers", method="POST", end=False), DataFrame(1, b"hello"))
        t = HeadersFrame(1, c.enc.encode([("x-sum", "5")]), flags=["END_HEADERS", "END_STREAM"])
        c.send(t)
        # The response's trailers arrive as a second HEADERS block on the stream.
        blocks = []
        while True:
            f = c.next_frame()
            self.assertIsNotNone(f)
            if isinstance(f, HeadersFrame) and f.stream_id == 1:
                blocks.append(dict((k.decode() if isinstance(k, bytes) else k, v.decode() if isinstance(v, bytes) else v)
                                   for k, v in c.dec.decode(f.data)))
            if isinstance(f, DataFrame) and f.stream_id == 1:
                self.assertEqual(f.data, b"hello")
            if "END_STREAM" in f.flags and f.stream_id == 1:
                break
        self.assertEqual(blocks[0][":status"], "200")
        self.assertNotIn("transfer-encoding", blocks[0])
        self.assertEqual(blocks[-1], {"x-got": "5 x-sum: 5"})
        c.close()

    def test_idle_connection_and_shutdown_end_with_goaway(self):
        proxy, port = start_proxy({"INTERCEPT_IDLE_MS": "300"})
        try:
            c = Client(port, self.up_port)
            g = c.goaway()
            self.assertEqual(g.error_code, NO_ERROR)
            self.assertTrue(c.closes())
            c.close()

            # Shutdown: GOAWAY at once, the stream in flight still gets its answer.
            c = Client(port, self.up_port)
            c.send(c.headers(1, "/hold/shutdown"))
            deadline = time.time() + 10
            while "/hold/shutdown" not in Upstream.seen and time.time() < deadline:
                time.sleep(0.01)
            proxy.send_signal(signal.SIGTERM)
            g = c.goaway()
            self.assertEqual((g.error_code, g.last_stream_id), (NO_ERROR, 1))
            Upstream.release.set()
            self.assertEqual(c.response(1), (200, b"ok"))
            self.assertTrue(c.closes())
            self.assertEqual(proxy.wait(10), 0)
            c.close()
        finally:
            if proxy.poll() is None:
                proxy.kill()
            proxy.wait()
            for f in (proxy.stdout, proxy.stderr):
                f.close()

    def test_bad_preface_closes_without_forwarding(self):
        for preface in (b"PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n", b"PRI * HTTP/1.1\r\n\r\nSM\r\n\r\n"):
            c = self.client(preface=preface)
            c.send(c.headers(1))
            self.assertTrue(c.closes(), preface)
            c.close()
        self.assertEqual(self.seen("/ok"), [])

    def test_connection_errors_answer_goaway_with_their_code(self):
        huge_data = DataFrame(1, b"x" * 20000)
        cases = [
            ("DATA longer than the frame size", [None, huge_data], FRAME_SIZE_ERROR),
            ("PING of 9 bytes", [b"\x00\x00\x09\x06\x00\x00\x00\x00\x00" + b"\x00" * 9], FRAME_SIZE_ERROR),
            ("SETTINGS ACK with a payload", [b"\x00\x00\x06\x04\x01\x00\x00\x00\x00" + b"\x00\x03\x00\x00\x00\x01"],
             FRAME_SIZE_ERROR),
            ("DATA on an idle stream", [DataFrame(1, b"x")], PROTOCOL_ERROR),
            ("HEADERS on an even stream", [lambda c: c.headers(2)], PROTOCOL_ERROR),
            ("SETTINGS window above 2^31-1", [SettingsFrame(0, settings={0x4: 2 ** 31})], FLOW_CONTROL_ERROR),
            ("SETTINGS enable push 2", [SettingsFrame(0, settings={0x2: 2})], PROTOCOL_ERROR),
            ("connection window overflow", [WindowUpdateFrame(0, 2 ** 31 - 1)], FLOW_CONTROL_ERROR),
            ("zero window increment", [WindowUpdateFrame(0, 0)], PROTOCOL_ERROR),
        ]
        for name, frames, code in cases:
            with self.subTest(name):
                c = self.client()
                for f in frames:
                    if f is None:
                        f = c.headers(1, end=False)
                    elif callable(f):
                        f = f(c)
                    c.send(f)
                g = c.goaway()
                self.assertIsNotNone(g, name)
                self.assertEqual(g.error_code, code, name)
                self.assertTrue(c.closes(), name)
                c.close()

    def test_bad_fields_reset_the_stream_and_are_never_forwarded(self):
        good = [(":method", "GET"), (":scheme", "http"), (":path", "/bad")]
        cases = [
            ("upper-case name", {"extra": [("X-Upper", "1")]}),
            ("connection-specific field", {"extra": [("connection", "keep-alive")]}),
            ("te other than trailers", {"extra": [("te", "gzip")]}),
            ("transfer-encoding", {"extra": [("transfer-encoding", "chunked")]}),
            ("no :path", {"pseudo": [(":method", "GET"), (":scheme", "http"), (":authority", "a")]}),
            ("pseudo-header after a field", {"pseudo": good[:2] + [("x-a", "1"), (":path", "/bad")]}),
            ("unknown pseudo-header", {"pseudo": good + [(":bogus", "1")]}),
            ("newline in a value", {"extra": [("x-a", "1\r\nx-b: 2")]}),
            ("fragment in :path", {"pseudo": good[:2] + [(":path", "/bad#frag")]}),
            ("user information in :authority",
             {"pseudo": good[:2] + [(":authority", "u:p@127.0.0.1:9"), (":path", "/bad")]}),
        ]
        c = self.client()
        sid = 1
        for name, kw in cases:
            with self.subTest(name):
                c.send(c.headers(sid, "/bad", **kw))
                got = c.response(sid)
                self.assertIsInstance(got, RstStreamFrame, name)
                self.assertEqual(got.error_code, PROTOCOL_ERROR, name)
                sid += 2
        # The connection is still good, and nothing reached the upstream.
        c.send(c.headers(sid))
        self.assertEqual(c.response(sid), (200, b"ok"))
        self.assertEqual(self.seen("/bad", "/ok"), ["/ok"])
        c.close()

    def test_stream_window_overflow_resets_the_stream(self):
        c = self.client()
        c.send(c.headers(1, "/hold"), WindowUpdateFrame(1, 2 ** 31 - 1))
        got = c.response(1)
        self.assertIsInstance(got, RstStreamFrame)
        self.assertEqual(got.error_code, FLOW_CONTROL_ERROR)
        Upstream.release.set()
        c.close()

    def test_header_list_over_64_kib_is_answered_431(self):
        c = self.client()
        big = [("x-f%03d" % i, os.urandom(1000).hex()) for i in range(40)]  # 80 KB, not compressible
        block = c.block("/big", big)
        chunks = [block[i:i + 16000] for i in range(0, len(block), 16000)]
        first = HeadersFrame(1, chunks[0], flags=["END_STREAM"])
        frames = [first] + [ContinuationFrame(1, ch) for ch in chunks[1:]]
        frames[-1].flags.add("END_HEADERS")
        c.send(*frames)
        status, body = c.response(1)
        self.assertEqual(status, 431)
        self.assertEqual(self.seen("/big"), [])
        c.close()

    def test_a_header_list_far_over_the_limit_is_not_read_to_its_end(self):
        # One-byte references to a 4000-byte table entry: 480 MB of fields from a 120 KB block.
        # Checking each of them would cost a core half a second per block; the stream is reset
        # instead, and the connection goes on.
        c = self.client()
        block = c.block("/bomb", [("x-big", "v" * 4000)]) + b"\xbe" * 120000
        chunks = [block[i:i + 16384] for i in range(0, len(block), 16384)]
        frames = [HeadersFrame(1, chunks[0], flags=["END_STREAM"])] + [ContinuationFrame(1, ch) for ch in chunks[1:]]
        frames[-1].flags.add("END_HEADERS")
        c.send(*frames)
        got = c.response(1)
        self.assertIsInstance(got, RstStreamFrame)
        self.assertEqual(got.error_code, INTERNAL_ERROR)
        c.send(c.headers(3))
        self.assertEqual(c.response(3), (200, b"ok"))
        self.assertEqual(self.seen("/bomb"), [])
        c.close()

    def test_continuation_flood_closes_the_connection(self):
        c = self.client()
        c.send(HeadersFrame(1, c.block("/flood")[:5]))
        try:
            for i in range(200):
                c.send(ContinuationFrame(1, c.enc.encode([("x-c%d" % i, "v" * 100)])))
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.assertTrue(c.closes())
        self.assertEqual(self.seen("/flood"), [])
        c.close()

    def test_at_most_100_concurrent_streams(self):
        c = self.client()
        c.until(lambda f: isinstance(f, SettingsFrame) and "ACK" in f.flags)  # ours acknowledged
        c.send(*[c.headers(1 + 2 * i, "/hold/%d" % i) for i in range(100)])
        deadline = time.time() + 20
        held = lambda: [p for p in Upstream.seen if p.startswith("/hold/")]
        while len(held()) < 100 and time.time() < deadline:
            time.sleep(0.01)
        self.assertEqual(len(held()), 100)  # all of them at once
        Upstream.release.set()
        for i in range(100):
            self.assertEqual(c.response(1 + 2 * i, timeout=30), (200, b"ok"))
        c.close()

        # One more than the limit ends the connection; the extra stream is never forwarded.
        Upstream.seen.clear()
        Upstream.release.clear()
        c = self.client()
        c.until(lambda f: isinstance(f, SettingsFrame) and "ACK" in f.flags)
        c.send(*[c.headers(1 + 2 * i, "/over/%d" % i) for i in range(101)])
        g = c.goaway()
        self.assertEqual((g.error_code, g.last_stream_id), (PROTOCOL_ERROR, 199))
        self.assertTrue(c.closes())
        self.assertNotIn("/over/100", Upstream.seen)
        Upstream.release.set()
        c.close()

    def test_rapid_reset_is_sent_away(self):
        c = self.client()
        Upstream.release.set()
        try:
            for i in range(1000):
                c.send(c.headers(1 + 2 * i, "/reset"), RstStreamFrame(1 + 2 * i, error_code=0x8))
        except (BrokenPipeError, ConnectionResetError):
            pass
        g = c.goaway()
        self.assertIsNotNone(g)
        self.assertEqual(g.error_code, ENHANCE_YOUR_CALM)
        self.assertTrue(c.closes())
        c.close()

    def test_ping_and_settings_floods_without_reading_are_closed(self):
        for name, frame in (("PING", PingFrame(0, b"12345678")), ("SETTINGS", SettingsFrame(0))):
            with self.subTest(name):
                c = self.client(rcvbuf=4096)
                burst = frame.serialize() * 2000
                try:
                    for _ in range(200):
                        c.sock.sendall(burst)
                except (BrokenPipeError, ConnectionResetError, socket.timeout):
                    pass
                self.assertTrue(c.closes(timeout=20), name)
                c.close()


class H2Stall(unittest.TestCase):
    """Streams that stop moving, under a short stall limit: the answers HTTP/1.1 gives."""
    LIMIT = 1.5

    @classmethod
    def setUpClass(cls):
        cls.up = Server(("127.0.0.1", 0), Upstream)
        threading.Thread(target=cls.up.serve_forever, daemon=True).start()
        cls.proxy, cls.port = start_proxy(env={"INTERCEPT_STALL_MS": str(int(cls.LIMIT * 1000))})

    @classmethod
    def tearDownClass(cls):
        cls.proxy.send_signal(signal.SIGTERM)
        cls.proxy.wait(10)
        cls.up.shutdown()
        cls.up.server_close()

    def test_a_request_body_that_stops_gets_502(self):
        cases = (("body that stops", lambda c: [c.headers(1, "/stalled-post", method="POST", end=False), DataFrame(1, b"abc")]),
                 ("open stream that sends nothing", lambda c: [c.headers(1, "/idle-stream", method="POST", end=False)]))
        for name, frames in cases:
            with self.subTest(name):
                c = Client(self.port, self.up.server_address[1])
                start = time.time()
                c.send(*frames(c))
                status, body = c.response(1, timeout=15)
                self.assertEqual(status, 502)
                self.assertIn(b"request body stalled for 1500 ms", body)
                self.assertGreaterEqual(time.time() - start, self.LIMIT * 0.9)
                c.close()

    def test_a_client_window_that_stays_shut_resets_the_stream(self):
        c = Client(self.port, self.up.server_address[1])
        c.send(SettingsFrame(0, settings={SETTINGS_INITIAL_WINDOW_SIZE: 0}), c.headers(1))
        got = c.response(1, timeout=15)
        self.assertIsInstance(got, RstStreamFrame)
        self.assertEqual(got.error_code, CANCEL)
        c.send(SettingsFrame(0, settings={SETTINGS_INITIAL_WINDOW_SIZE: 65535}), c.headers(3))
        self.assertEqual(c.response(3), (200, b"ok"))  # the connection goes on
        c.close()


if __name__ == "__main__":
    PROXY_BIN = sys.argv.pop(1)
    unittest.main(verbosity=2)
