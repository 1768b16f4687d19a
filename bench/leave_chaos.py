#!/usr/bin/python3
"""Clients leaving every way there is, at random, through the real kelvo-core, for a while;
then what is still open.

Everything on 127.0.0.1: kelvo-core (stall limit from KELVO_TEST_STALL_TIMEOUT_MS, 10 s unless
set), an app client reading every notification, a plain HTTP origin (reached on the plain
proxy) and an HTTPS one (pinned, reached inside decrypted tunnels). Workers pick a protocol
(HTTP/1.1 or HTTP/2), a road (plain or tunnel) and a way to leave: before the answer, in the
middle of a body the origin stalls, after more than 1 MiB of a long body, by reset, close or
GOAWAY, or by no longer reading a large answer (such clients stay connected to the end). At the
end it reports the flows begun and completed, the flows still open with those readers still
connected, the flows open once they too have gone, kelvo-core's descriptors, the records that
call a departure a stall or a read-ahead failure, sanitizer reports (for a sanitizer build) and
the load.

    bench/leave_chaos.py [KELVO_CORE_BINARY] [SECONDS] [WORKERS]
"""
import os
import random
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
from proxy_util import Upstream, cert_sha256, ok, self_signed, tls_tunnel  # noqa: E402

BIN = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.environ.get("KELVO_BUILD", ROOT + "/build/test"),
                                                          "kelvo-core", "kelvo-core")
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 120
WORKERS = int(sys.argv[3]) if len(sys.argv) > 3 else 12
STALL_MS = int(os.environ.get("KELVO_TEST_STALL_TIMEOUT_MS", "10000"))
ANNOUNCED = 64 << 20
PIECE = 1 << 16


class Origin(Upstream):
    """/hang never answers; /stall sends 1000 bytes of its body and stalls; /long sends 4 MiB
    and stalls; /big sends ANNOUNCED bytes as they are taken; anything else answers "hello"."""

    def __init__(self, **kw):
        self.release = threading.Event()
        super().__init__(routes={"/hang": self.hang, "/stall": self.stall, "/long": self.long, "/big": self.big}, **kw)
        self.server.handle_error = lambda *a: None  # the proxy closing mid-answer is the point

    def head(self, h):
        h.send_response(200)
        h.send_header("Content-Length", str(ANNOUNCED))
        h.end_headers()

    def hang(self, h):
        self.release.wait(SECONDS + 60)

    def stall(self, h):
        self.head(h)
        h.wfile.write(b"s" * 1000)
        h.wfile.flush()
        self.release.wait(SECONDS + 60)

    def long(self, h):
        self.head(h)
        try:
            for _ in range((4 << 20) // PIECE):
                h.wfile.write(b"l" * PIECE)
            h.wfile.flush()
        except OSError:
            return
        self.release.wait(SECONDS + 60)

    def big(self, h):
        self.head(h)
        try:
            for _ in range(ANNOUNCED // PIECE):
                h.wfile.write(b"b" * PIECE)
        except OSError:
            pass

    def close(self):
        self.release.set()
        super().close()


class Run:
    def __init__(self, core, ca, plain, secure):
        self.core, self.ca, self.plain, self.secure = core, ca, plain, secure
        self.kept = []  # clients that stopped reading, connected until the end
        self.lock = threading.Lock()
        self.actions = {}

    def authority(self, road):
        return "localhost:%d" % self.secure.port if road == "tunnel" else "127.0.0.1:%d" % self.plain.port

    def connect(self, road, alpn):
        if road == "tunnel":
            return tls_tunnel(self.core.proxy_port, self.authority(road), self.ca, [alpn])
        s = socket.create_connection(("127.0.0.1", self.core.proxy_port), timeout=10)
        return s

    def h1(self, road, way):
        s = self.connect(road, "http/1.1")
        path = {"before-answer": "/hang", "mid-body": "/stall", "after-1mib": "/long", "stop-reading": "/big"}[way]
        target = path if road == "tunnel" else "http://%s%s" % (self.authority(road), path)
        s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (target, self.authority(road))).encode())
        if way == "stop-reading":
            with self.lock:
                self.kept.append(s)
            return
        want = {"before-answer": 0, "mid-body": 1, "after-1mib": (1 << 20) + PIECE}[way]
        got = b""
        if way == "before-answer":
            time.sleep(random.uniform(0.05, 0.3))
        while want and len(got) < want:
            d = s.recv(1 << 16)
            if not d:
                break
            got += d
        s.close()

    def h2(self, road, way, leave):
        s = self.connect(road, "h2")
        c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        c.initiate_connection()
        path = {"before-answer": "/hang", "mid-body": "/stall", "after-1mib": "/long", "stop-reading": "/big"}[way]
        c.send_headers(1, [(":method", "GET"), (":scheme", "https" if road == "tunnel" else "http"),
                           (":authority", self.authority(road)), (":path", path)], end_stream=True)
        s.sendall(c.data_to_send())
        if way == "stop-reading":  # takes frames, never opens the window: kept to the end
            with self.lock:
                self.kept.append(s)
            return
        want = {"before-answer": 0, "mid-body": 1, "after-1mib": (1 << 20) + PIECE}[way]
        got = 0
        if way == "before-answer":
            time.sleep(random.uniform(0.05, 0.3))
        s.settimeout(10)
        while want and got < want:
            d = s.recv(1 << 16)
            if not d:
                break
            for e in c.receive_data(d):
                if isinstance(e, h2.events.DataReceived):
                    got += len(e.data)
                    c.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
                if isinstance(e, (h2.events.StreamReset, h2.events.StreamEnded)):
                    want = 0
            s.sendall(c.data_to_send())
        if leave == "reset":
            c.reset_stream(1, error_code=8)
            s.sendall(c.data_to_send())
            time.sleep(0.05)
        elif leave == "goaway":
            c.close_connection()
            s.sendall(c.data_to_send())
        s.close()

    def one(self):
        proto = random.choice(("h1", "h2"))
        road = random.choice(("plain", "tunnel"))
        way = random.choices(("before-answer", "mid-body", "after-1mib", "stop-reading"), (10, 10, 4, 1))[0]
        leave = random.choice(("reset", "close", "goaway")) if proto == "h2" else "close"
        if way == "stop-reading":
            leave = "-"
        key = "%s %s %s %s" % (proto, road, way, leave)
        with self.lock:
            self.actions[key] = self.actions.get(key, 0) + 1
        if proto == "h1":
            self.h1(road, way)
        else:
            self.h2(road, way, leave)

    def worker(self, until):
        while time.monotonic() < until:
            try:
                self.one()
            except (OSError, AssertionError) as e:
                with self.lock:
                    self.actions["client error " + type(e).__name__] = self.actions.get("client error " + type(e).__name__, 0) + 1


class Recorder:
    """The front-end: reads every notification, keeps the flows begun and their completions."""

    def __init__(self, client):
        self.client = client
        self.began, self.completed = {}, {}
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        while not self.stop.is_set():
            try:
                msg = self.client.read_message(0.5)
            except (TimeoutError, OSError):
                continue
            if msg is None:
                return
            params = msg.get("params") or {}
            if msg.get("method") == "flow.began":
                self.began[params["flowId"]] = time.monotonic()
            elif msg.get("method") == "flow.completed":
                self.completed.setdefault(params["flowId"], (time.monotonic(), params.get("error")))

    def open_flows(self):
        return len(set(self.began) - set(self.completed))

    def wrong_records(self):
        stalls = ahead = 0
        for flow, (at, error) in self.completed.items():
            if not error:
                continue
            lasted = at - self.began.get(flow, at)
            if "stalled" in error.get("message", "") and lasted < STALL_MS / 1000 * 0.9:
                stalls += 1
            if "read ahead" in error.get("message", ""):
                ahead += 1
        return stalls, ahead


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def main():
    harness.CORE = BIN
    with tempfile.TemporaryDirectory() as tmp:
        cert, key = self_signed(tmp)
        core = harness.Core(env={"KELVO_TEST_STALL_TIMEOUT_MS": str(STALL_MS)})
        app = core.client(hello="app")
        plain, secure = Origin(), Origin(certfile=cert, keyfile=key)
        ok(app.call("decrypt.replaceAll", {"hosts": ["localhost"]}))
        ok(app.call("mapping.replaceAll", {"mappings": [
            {"id": "m0", "domain": "unused.test", "upstream": "https://localhost:%d" % secure.port,
             "tls": {"mode": "pin", "pinnedCertSha256": cert_sha256(cert)}}]}))
        front = Recorder(core.client(hello="app"))
        fds_start = descriptors(core.proc.pid)
        run = Run(core, core.state_dir + "/ca/ca.crt", plain, secure)
        until = time.monotonic() + SECONDS
        workers = [threading.Thread(target=run.worker, args=(until,), daemon=True) for _ in range(WORKERS)]
        for w in workers:
            w.start()
        while any(w.is_alive() for w in workers) and time.monotonic() < until + 60:
            time.sleep(5)
            print("  %3.0f s: begun %d, open %d, descriptors %d" % (
                SECONDS - (until - time.monotonic()), len(front.began), front.open_flows(),
                descriptors(core.proc.pid)), file=sys.stderr, flush=True)
        time.sleep(2)  # the last departures' completions are on their way
        open_kept, fds_end = front.open_flows(), descriptors(core.proc.pid)
        kept = len(run.kept)
        for s in run.kept:
            s.close()
        time.sleep(3)
        open_after = front.open_flows()
        stalls, ahead = front.wrong_records()
        front.stop.set()
        print("kelvo-core %s, %.0f s, %d workers, stall limit %d ms, load %s" % (
            BIN, SECONDS, WORKERS, STALL_MS, " ".join("%.2f" % x for x in os.getloadavg())))
        print("flows begun %d, completed %d" % (len(front.began), len(front.completed)))
        print("open at the end: %d (with %d readers that stopped still connected); open once they left: %d" % (
            open_kept, kept, open_after))
        print("descriptors of kelvo-core: %d at the start, %d at the end" % (fds_start, fds_end))
        print("departures recorded as a stall: %d; as a read-ahead failure: %d" % (stalls, ahead))
        for k in sorted(run.actions):
            print("  %-36s %d" % (k, run.actions[k]))
        core.stop()
        reports = [l for l in core.stderr_lines if "Sanitizer" in l or "runtime error:" in l]
        print("sanitizer reports in kelvo-core's log: %d; its exit status %s" % (len(reports), core.proc.returncode))
        plain.close()
        secure.close()


if __name__ == "__main__":
    main()
