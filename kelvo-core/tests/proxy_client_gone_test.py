#!/usr/bin/python3
"""Clients that leave before their answer is finished, through the real kelvo-core: every begun
flow completes once, with the record of a dropped body, wherever the exchange was (a slow
upstream, a request body on its way, a held request or response, a response body being
collected for a hold, a response body on its way) and however the client left (HTTP/1.1
close; HTTP/2 reset, close, GOAWAY), on the plain proxy and inside a decrypted tunnel. Also the
HTTP/2 streams the proxy resets itself (a content-length that lies, a window overrun, a client
that resets faster than it completes). The socket's app client holds the breakpoint lease.

Runs with Debian's /usr/bin/python3 (python3-h2)."""
import socket
import threading
import time

import h2.config
import h2.connection
import h2.events
import hyperframe.frame

import harness
from proxy_util import TwoRoads, Upstream, ok

ABORTED = {"code": "aborted", "message": "connection closed before body finished"}
PARTIAL = 1000      # bytes of a response body sent before the origin stalls
ANNOUNCED = 100000  # its content-length, and that of a request body cut short


def unread_from(port):
    """Bytes that the server on `port` has sent and its clients have not yet read, from Linux's
    /proc: its unacknowledged queues and its clients' unread ones."""
    total = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                local, remote = (int(a.rsplit(":", 1)[1], 16) for a in fields[1:3])
                tx, rx = (int(q, 16) for q in fields[4].split(":"))
                if fields[3] == "0A":
                    continue  # a listener's row counts its backlog
                if local == port:
                    total += tx
                elif remote == port:
                    total += rx
    return total


class Origin(Upstream):
    """A local origin whose answers can stall: "/hang" never answers, "/partial" and
    "/bp-resp-partial" send the head and PARTIAL bytes of ANNOUNCED, then stall. Stalled
    handlers are let go when the origin closes."""

    def __init__(self, **kw):
        self.release = threading.Event()
        self.partial_sent = threading.Event()
        self.accepted = 0  # connections taken
        super().__init__(routes={"/hang": self.hang, "/partial": self.partial, "/bp-resp-partial": self.partial}, **kw)
        take = self.server.process_request

        def counted(request, address):
            self.accepted += 1
            take(request, address)

        self.server.process_request = counted

    def hang(self, h):
        self.release.wait(60)

    def partial(self, h):
        h.send_response(200)
        h.send_header("Content-Type", "text/plain")
        h.send_header("Content-Length", str(ANNOUNCED))
        h.end_headers()
        h.wfile.write(b"p" * PARTIAL)
        h.wfile.flush()
        self.partial_sent.set()
        self.release.wait(60)

    def close(self):
        self.release.set()
        super().close()


# Where the exchange is when the client leaves: the request it sends, and what tells the test
# that the exchange got there.
PHASES = [
    ("slow upstream", "GET", "/hang", None, "origin"),
    ("request body on its way", "POST", "/hang", ANNOUNCED, "connected"),
    ("request held", "GET", "/bp-req", None, "hit"),
    ("response held", "GET", "/bp-resp", None, "hit"),
    ("response body collected for a hold", "GET", "/bp-resp-partial", None, "partial"),
    ("response body on its way", "GET", "/partial", None, "body"),
]


class H1:
    """An HTTP/1.1 client on one connection; it leaves by closing it."""
    ways = ("close",)
    phases = PHASES

    def __init__(self, case, road):
        self.case, self.sock = case, case.connect(road, "http/1.1")
        self.road = road

    def send(self, method, path, length=None, body=b""):
        target = path if self.road == "tunnel" else self.case.origin_url(self.road) + path
        head = "%s %s HTTP/1.1\r\nHost: %s\r\n" % (method, target, self.case.authority(self.road))
        if length is not None:
            head += "Content-Length: %d\r\n" % length
        self.sock.sendall(head.encode() + b"\r\n" + body)

    def read_some_body(self):
        got = b""
        while b"\r\n\r\n" not in got or got.endswith(b"\r\n\r\n"):
            chunk = self.sock.recv(65536)
            assert chunk, "connection closed before the body"
            got += chunk
        assert got.startswith(b"HTTP/1.1 200"), got[:100]

    def leave(self, way):
        self.sock.close()

    def close(self):
        self.sock.close()


class H2:
    """An HTTP/2 client with one stream (1): prior knowledge on the plain proxy port, ALPN "h2"
    inside a tunnel."""
    ways = ("reset", "close", "goaway")
    phases = PHASES

    def __init__(self, case, road):
        self.case, self.road = case, road
        self.sock = case.connect(road, "h2")
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        self.conn.initiate_connection()
        self.flush()

    def flush(self):
        self.sock.sendall(self.conn.data_to_send())

    def request_fields(self, method, path, length=None):
        fields = [(":method", method), (":scheme", "https" if self.road == "tunnel" else "http"),
                  (":authority", self.case.authority(self.road)), (":path", path)]
        if length is not None:
            fields.append(("content-length", str(length)))
        return fields

    def send(self, method, path, length=None, body=b"", stream=1, end=None):
        if end is None:
            end = length is None
        self.conn.send_headers(stream, self.request_fields(method, path, length), end_stream=end and not body)
        if body:
            self.conn.send_data(stream, body, end_stream=end)
        self.flush()

    def events(self):
        data = self.sock.recv(65536)
        assert data, "connection closed"
        out = self.conn.receive_data(data)
        self.flush()
        return out

    def read_some_body(self):
        while True:
            for e in self.events():
                if isinstance(e, h2.events.DataReceived) and e.stream_id == 1:
                    return
                assert not isinstance(e, (h2.events.StreamReset, h2.events.ConnectionTerminated)), e

    def wait_reset(self, stream=1):
        """The proxy's RST_STREAM of a stream: its error code."""
        while True:
            for e in self.events():
                if isinstance(e, h2.events.StreamReset) and e.stream_id == stream:
                    return e.error_code

    def leave(self, way):
        if way == "reset":
            self.conn.reset_stream(1, error_code=8)  # CANCEL; the connection stays open
            self.flush()
        elif way == "goaway":
            self.conn.close_connection()
            self.flush()
            self.sock.close()
        else:
            self.sock.close()

    def close(self):
        self.sock.close()


class ClientGone(TwoRoads):
    maxDiff = 4000
    origin_class = Origin

    def setUp(self):
        super().setUp()
        rules = []
        for host in ("127.0.0.1", "localhost"):
            rules.append({"id": "q" + host, "matcher": {"host": host, "pathPrefix": "/bp-req"},
                          "breakOnRequest": True, "breakOnResponse": False})
            rules.append({"id": "s" + host, "matcher": {"host": host, "pathPrefix": "/bp-resp"},
                          "breakOnRequest": False, "breakOnResponse": True})
        ok(self.app.call("breakpoint.replaceAll", {"enabled": True, "rules": rules}))
        ok(self.app.call("breakpoint.acquireLease", {}))
        self.flows = []  # (case name, flow id) of every flow begun

    def began(self, name):
        flow = self.app.wait_notification("flow.began")["params"]["flowId"]
        self.flows.append((name, flow))
        return flow

    def completion(self, flow):
        """The first "flow.completed" of a flow; it stays among the notifications for `check_once`."""
        for n in self.app.notifications:
            if n["method"] == "flow.completed" and n["params"]["flowId"] == flow:
                return n["params"]
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            msg = self.app.read_message(10)
            if "id" in msg:
                self.app._replies[msg["id"]] = msg
                continue
            self.app.notifications.append(msg)
            if msg["method"] == "flow.completed" and msg["params"]["flowId"] == flow:
                return msg["params"]
        self.fail("flow %d never completed" % flow)

    def leave_at(self, client_kind, road, phase, way):
        name = "%s %s %s, %s" % (client_kind.__name__, road, phase[0], way)
        _, method, path, length, ready = phase
        origin = self.origin(road)
        origin.partial_sent.clear()
        seen, accepted = len(origin.seen), origin.accepted
        client = client_kind(self, road)
        client.send(method, path, length, b"b" * PARTIAL if length else b"")
        flow = self.began(name)
        if ready == "origin":
            self.assertTrue(harness.wait_until(lambda: len(origin.seen) > seen), name)
        elif ready == "hit":
            hit = self.app.wait_notification("breakpoint.hit", 10)["params"]
            self.assertEqual(hit["flowId"], flow, name)  # the completion settles this hit
        elif ready == "partial":
            self.assertTrue(origin.partial_sent.wait(10), name)
            # The proxy has read the part and waits for the rest.
            self.assertTrue(harness.wait_until(lambda: unread_from(origin.port) == 0), name)
        elif ready == "body":
            client.read_some_body()
        else:
            self.assertTrue(harness.wait_until(lambda: origin.accepted > accepted), name)
        client.leave(way)
        done = self.completion(flow)
        client.close()
        self.assertEqual(done["error"], ABORTED, name)

    def quiet(self, wait=0.3):
        """Takes every notification that comes until none has come for `wait` seconds."""
        while True:
            try:
                msg = self.app.read_message(wait)
            except TimeoutError:
                return
            self.assertIsNotNone(msg, "the core closed the socket")
            if "id" in msg:
                self.app._replies[msg["id"]] = msg
            else:
                self.app.notifications.append(msg)

    def check_once(self):
        """Each begun flow completed exactly once, and the store lists it completed with the record."""
        self.quiet()  # a second completion would come meanwhile
        counts = {}
        for n in self.app.notifications:
            if n["method"] == "flow.completed":
                counts[n["params"]["flowId"]] = counts.get(n["params"]["flowId"], 0) + 1
        listed = {f["flowId"]: f for f in ok(self.app.call("flow.list", {}))["flows"]}
        for name, flow in self.flows:
            self.assertEqual(counts.get(flow), 1, name)
            self.assertEqual((listed[flow]["completed"], listed[flow]["error"]), (True, ABORTED), name)

    def run_table(self, client_kind):
        for road in ("plain", "tunnel"):
            for phase in client_kind.phases:
                for way in client_kind.ways:
                    with self.subTest(road=road, phase=phase[0], way=way):
                        self.leave_at(client_kind, road, phase, way)
        self.check_once()

    def test_http1_client_leaves(self):
        self.run_table(H1)

    def test_http2_client_leaves(self):
        self.run_table(H2)

    def test_http2_streams_the_proxy_resets(self):
        for road in ("plain", "tunnel"):
            with self.subTest(road=road, case="content-length longer than the body"):
                accepted = self.origin(road).accepted
                c = H2(self, road)
                c.send("POST", "/hang", ANNOUNCED, end=False)
                flow = self.began("content-length %s" % road)
                # The body's end comes once the forward is under way.
                self.assertTrue(harness.wait_until(lambda: self.origin(road).accepted > accepted))
                c.conn.send_data(1, b"b" * 10, end_stream=True)
                c.flush()
                self.assertEqual(c.wait_reset(), 1)  # PROTOCOL_ERROR
                self.assertEqual(self.completion(flow)["error"], ABORTED)
                c.close()
        # On the plain road: its upstream is an address, so no stream is reset during a name
        # lookup (cancelled lookups have tests of their own).
        with self.subTest(case="rapid reset"):
            self.rapid_reset("plain")
        with self.subTest(case="window overrun"):
            self.window_overrun()
        self.check_once()

    def window_overrun(self):
        # An origin that cannot be reached in time (its accept queue is full) leaves the body
        # unread, so the client's data past the stream's window is never taken.
        full = socket.socket()
        full.bind(("127.0.0.1", 0))
        full.listen(0)
        queued = [socket.socket() for _ in range(2)]
        for q in queued:
            q.setblocking(False)
            q.connect_ex(full.getsockname())
        try:
            c = H2(self, "plain")
            fields = c.request_fields("POST", "/")
            fields[2] = (":authority", "127.0.0.1:%d" % full.getsockname()[1])
            c.conn.send_headers(1, fields)
            c.flush()
            flow = self.began("window overrun")
            # 512 KiB in frames of 16 KiB, past the 256 KiB the proxy allows a stream; written
            # as raw frames, since the client library keeps to the window.
            c.sock.sendall(b"".join(hyperframe.frame.DataFrame(1, data=b"w" * 16384).serialize() for _ in range(32)))
            self.assertEqual(c.wait_reset(), 3)  # FLOW_CONTROL_ERROR
            self.assertEqual(self.completion(flow)["error"], ABORTED)
            c.close()
        finally:
            for q in queued:
                q.close()
            full.close()

    def rapid_reset(self, road):
        # Each stream is reset as soon as it is opened; the proxy sends the client away once its
        # resets outnumber its completed streams by 100. Every stream it took began a flow.
        c = H2(self, road)
        for i in range(150):
            stream = 1 + 2 * i
            c.conn.send_headers(stream, c.request_fields("GET", "/hang"), end_stream=True)
            c.conn.reset_stream(stream, error_code=8)
        c.flush()
        ended = False
        while not ended:
            try:
                ended = any(isinstance(e, h2.events.ConnectionTerminated) for e in c.events())
            except (AssertionError, OSError):
                ended = True
        c.close()
        self.quiet()
        flows = [n["params"]["flowId"] for n in self.app.notifications if n["method"] == "flow.began"]
        self.app.notifications = [n for n in self.app.notifications if n["method"] != "flow.began"]
        self.assertGreaterEqual(len(flows), 100)
        for flow in flows:
            self.flows.append(("rapid reset %s" % road, flow))
            self.assertEqual(self.completion(flow)["error"], ABORTED)

if __name__ == "__main__":
    harness.main()
