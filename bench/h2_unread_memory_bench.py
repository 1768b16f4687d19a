#!/usr/bin/python3
"""What 100 unread HTTP/2 streams on one connection cost kelvo-core, for each role.

Everything on 127.0.0.1: the real kelvo-core with an app client reading its notifications, and
one h2c client (prior knowledge, on the proxy port) with 100 streams at once:
  origin role: each stream GETs 1 MiB from an HTTP/2 origin (TLS, pinned), and the client never
               opens its windows again, so the proxy holds what the origin's connection lets in;
  server role: each stream uploads 1 MiB to an origin that cannot be reached (its accept queue
               is full), so the proxy holds what the client's connection lets in.
Reports kelvo-core's RSS growth once it settles and, for the server role, the connection window
the proxy gave the client (bytes it let in); a connection should hold about its 16 MiB
connection window whatever its stream count.

    bench/h2_unread_memory_bench.py [KELVO_CORE_BINARY] [STREAMS]
"""
import os
import socket
import sys
import tempfile
import threading
import time

import h2.config
import h2.connection
import h2.events

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "kelvo-core", "tests"))
import harness  # noqa: E402
from h2_upstream import H2Upstream  # noqa: E402
from proxy_util import cert_sha256, ok, self_signed  # noqa: E402

BIN = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.environ.get("KELVO_BUILD", ROOT + "/build/test"),
                                                          "kelvo-core", "kelvo-core")
STREAMS = int(sys.argv[2]) if len(sys.argv) > 2 else 100
BODY = 1 << 20


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def settled_rss(pid, least=8, limit=40):
    """RSS once it has grown by less than 512 KiB over three seconds, looked at from `least`
    seconds on (the origin takes a moment to start), or at the limit."""
    start = time.monotonic()
    samples = [rss_kib(pid)]
    while time.monotonic() < start + limit:
        time.sleep(0.5)
        samples.append(rss_kib(pid))
        if time.monotonic() >= start + least and samples[-1] - samples[-7] < 512:
            break
    return samples[-1]


class UnreachableOrigin:
    """An address on 127.0.0.1 whose accept queue is full, so connecting to it never completes
    and a request body for it waits unread in the proxy."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(0)
        self.port = self.sock.getsockname()[1]
        self.queued = [socket.socket() for _ in range(2)]
        for q in self.queued:
            q.setblocking(False)
            q.connect_ex(("127.0.0.1", self.port))

    def close(self):
        for q in self.queued:
            q.close()
        self.sock.close()


class Client:
    """An h2c client that takes every frame but acknowledges no data."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        self.conn.initiate_connection()
        self.conn.max_outbound_frame_size = 16384
        self.flush()
        self.granted = 65535  # the connection window the proxy gave: the initial one, then updates

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def take(self, seconds):
        self.sock.settimeout(0.05)
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                data = self.sock.recv(1 << 16)
            except (socket.timeout, TimeoutError):
                return
            if not data:
                return
            for e in self.conn.receive_data(data):
                if isinstance(e, h2.events.WindowUpdated) and e.stream_id == 0:
                    self.granted += e.delta
            self.flush()

    def send_what_windows_allow(self, streams, left):
        sent = 0
        for s in streams:
            while left[s] > 0:
                room = min(self.conn.local_flow_control_window(s), left[s], 16384)
                if room <= 0:
                    break
                left[s] -= room
                self.conn.send_data(s, b"u" * room, end_stream=left[s] == 0)
                sent += room
        self.flush()
        return sent

    def close(self):
        self.sock.close()


def origin_role(core, app, tmp):
    cert, key = self_signed(tmp)
    origin = H2Upstream(cert, key, max_streams=STREAMS + 10)
    ok(app.call("mapping.replaceAll", {"mappings": [
        {"id": "m1", "domain": "h2.bench", "upstream": "https://localhost:%d" % origin.port,
         "tls": {"mode": "pin", "pinnedCertSha256": cert_sha256(cert)}}]}))
    before = settled_rss(core.proc.pid, least=3)
    c = Client(core.proxy_port)
    for i in range(STREAMS):
        c.conn.send_headers(1 + 2 * i, [(":method", "GET"), (":scheme", "http"), (":authority", "h2.bench"),
                                        (":path", "/big?n=%d" % BODY)], end_stream=True)
    c.flush()
    after = settled_rss(core.proc.pid)
    c.close()
    origin.close()
    return before, after


def server_role(core, app):
    origin = UnreachableOrigin()
    ok(app.call("mapping.replaceAll", {"mappings": [
        {"id": "m2", "domain": "up.bench", "upstream": "http://127.0.0.1:%d" % origin.port}]}))
    before = settled_rss(core.proc.pid, least=3)
    c = Client(core.proxy_port)
    streams = [1 + 2 * i for i in range(STREAMS)]
    for s in streams:
        c.conn.send_headers(s, [(":method", "POST"), (":scheme", "http"), (":authority", "up.bench"),
                                (":path", "/upload"), ("content-length", str(BODY))])
    c.flush()
    left = {s: BODY for s in streams}
    sent, quiet = 0, 0
    while quiet < 10:  # two seconds with nothing more let in
        c.take(0.2)
        n = c.send_what_windows_allow(streams, left)
        sent += n
        quiet = quiet + 1 if n == 0 else 0
    after = settled_rss(core.proc.pid)
    c.close()
    origin.close()
    return before, after, sent, c.granted


def main():
    harness.CORE = BIN
    with tempfile.TemporaryDirectory() as tmp:
        core = harness.Core()
        app = core.client(hello="app")
        front = core.client(hello="app")  # a front-end reading every notification
        stop = threading.Event()

        def read_all():
            while not stop.is_set():
                try:
                    if front.read_message(0.5) is None:
                        return
                except (TimeoutError, OSError):
                    pass

        reader = threading.Thread(target=read_all, daemon=True)
        reader.start()
        try:
            ob, oa = origin_role(core, app, tmp)
            sb, sa, sent, granted = server_role(core, app)
        finally:
            stop.set()
            reader.join(2)
            core.stop()
    mib = lambda kib: kib / 1024.0  # noqa: E731
    print("kelvo-core %s, %d streams of %d KiB, load %s" % (BIN, STREAMS, BODY >> 10, os.getloadavg()))
    print("origin role (unread responses): RSS %.1f -> %.1f MiB, growth %.1f MiB" % (mib(ob), mib(oa), mib(oa - ob)))
    print("server role (unread uploads):   RSS %.1f -> %.1f MiB, growth %.1f MiB; let in %.1f MiB, "
          "connection window given %.1f MiB" % (mib(sb), mib(sa), mib(sa - sb), sent / 1048576.0, granted / 1048576.0))


if __name__ == "__main__":
    main()
