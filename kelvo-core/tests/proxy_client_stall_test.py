#!/usr/bin/python3
"""Clients that stop taking a large response, through the real kelvo-core with its stall limit
turned down: an HTTP/1.1 client that no longer reads, an HTTP/2 client that keeps its stream's
window shut; on the plain proxy and inside a decrypted tunnel. Each is given up at the limit,
once, its flow completed with the record of a dropped body and the origin's connection let go.

Runs with Debian's /usr/bin/python3 (python3-h2)."""
import socket
import time

import h2.config
import h2.connection
import h2.events

import harness
from proxy_util import TwoRoads, Upstream, completed

LIMIT_MS = 1500
ABORTED = {"code": "aborted", "message": "connection closed before body finished"}
BIG = 256 << 20  # far more than every buffer on the way holds
PIECE = 1 << 16


class Origin(Upstream):
    """"/big" streams BIG bytes, for as long as the proxy takes them; `ended` counts the answers
    that ended, whole or cut off."""

    def __init__(self, **kw):
        self.ended = 0
        super().__init__(routes={"/big": self.big}, **kw)

    def big(self, h):
        h.send_response(200)
        h.send_header("Content-Length", str(BIG))
        h.end_headers()
        piece = b"z" * PIECE
        try:
            for _ in range(BIG // PIECE):
                h.wfile.write(piece)
        except OSError:
            pass
        finally:
            self.ended += 1


class H1:
    """Sends the request, then reads nothing."""

    def __init__(self, case, road):
        self.sock = case.connect(road, "http/1.1")
        target = "/big" if road == "tunnel" else case.origin_url(road) + "/big"
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (target, case.authority(road))).encode())

    def close(self):
        self.sock.close()


class H2:
    """Takes frames as they come but never opens the stream's window again, so the proxy can
    send no more than the first 64 KiB."""

    def __init__(self, case, road):
        self.sock = case.connect(road, "h2")
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        self.conn.initiate_connection()
        self.conn.send_headers(1, [(":method", "GET"), (":scheme", "https" if road == "tunnel" else "http"),
                                   (":authority", case.authority(road)), (":path", "/big")], end_stream=True)
        self.sock.sendall(self.conn.data_to_send())
        self.reset = None  # the proxy's RST_STREAM code, once it came

    def pump(self, until):
        """Reads frames (acknowledging no data) until `until()` or the limit."""
        self.sock.settimeout(0.05)
        deadline = time.monotonic() + 30
        while not until() and time.monotonic() < deadline:
            try:
                data = self.sock.recv(65536)
            except (socket.timeout, TimeoutError):
                continue
            if not data:
                return
            for e in self.conn.receive_data(data):
                if isinstance(e, h2.events.StreamReset) and e.stream_id == 1:
                    self.reset = e.error_code
            self.sock.sendall(self.conn.data_to_send())

    def close(self):
        self.sock.close()


class ClientStalls(TwoRoads):
    core_env = {"KELVO_TEST_STALL_TIMEOUT_MS": str(LIMIT_MS)}
    origin_class = Origin

    def connect(self, road, alpn):
        return super().connect(road, alpn, receive_buffer=4096)

    def completion(self, flow):
        """The flow's "flow.completed", while an HTTP/2 client (when given) takes its frames."""
        found = []

        def arrived():
            try:
                found.append(completed(self.app, flow, 0.05))
            except TimeoutError:
                return False
            return True

        return arrived, found

    def test_a_client_that_stops_reading_is_given_up_at_the_limit(self):
        self.assertIn("KELVO_TEST_STALL_TIMEOUT_MS=%d" % LIMIT_MS, self.core.stderr())
        for kind in (H1, H2):
            for road in ("plain", "tunnel"):
                with self.subTest(client=kind.__name__, road=road):
                    origin = self.origin(road)
                    ended = origin.ended
                    t0 = time.monotonic()
                    client = kind(self, road)
                    flow = self.app.wait_notification("flow.began", 10)["params"]["flowId"]
                    arrived, found = self.completion(flow)
                    if kind is H2:
                        client.pump(lambda: bool(found) or arrived())
                    else:
                        harness.wait_until(arrived, 30)
                    took = time.monotonic() - t0
                    if kind is H2:
                        client.pump(lambda: client.reset is not None)
                    client.close()
                    self.assertTrue(found, "flow %d never completed" % flow)
                    self.assertEqual(found[0]["error"], ABORTED)
                    # At the limit, once (what the buffers on the way take first takes a moment).
                    self.assertGreaterEqual(took, LIMIT_MS / 1000 * 0.9, took)
                    self.assertLess(took, LIMIT_MS / 1000 * 1.9, took)
                    if kind is H2:
                        self.assertEqual(client.reset, 8)  # CANCEL
                    # The origin's connection was closed, not left sending.
                    self.assertTrue(harness.wait_until(lambda: origin.ended > ended, 10))


if __name__ == "__main__":
    harness.main()
