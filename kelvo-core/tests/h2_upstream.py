"""An HTTPS upstream on 127.0.0.1 that speaks HTTP/2 only (ALPN "h2"), on Debian's python3-h2.

One thread per connection runs the h2 state machine over a TLS socket. Paths:
  /echo         200, the request as JSON (":authority", path, method, headers, body size)
  /trailers     200, a body, then the trailer "x-checksum: 42"
  /gate?n=K     held until K /gate streams wait at once (over every connection), then answered
  /goaway       answered, then GOAWAY and the connection closed
  /big?n=BYTES  BYTES of "x", sent as the stream's window allows
  /bad-header   an upper-case header name (a protocol error the client must refuse)
  /upgrade-header  426 with "upgrade: websocket" (a connection-specific field, also refused)
  /huge-header  a 70 KiB header list (over the client's 64 KiB)
  /continued?n=K  200 "ok", its head in a HEADERS frame and K CONTINUATION frames
  anything else 200 "hello h2"
`routes` maps a path (without query) to a function(connection, stream id) that answers instead,
before the paths above; the key None answers what would get "hello h2". `connections` counts accepted connections; `requests` lists (connection
number, path); `seen` keeps each request as proxy_util.Upstream does (names in lower case).
"""
import json
import socket
import ssl
import threading
import time

import h2.config
import h2.connection
import h2.events
import h2.exceptions
import h2.settings
from hyperframe.frame import ContinuationFrame, DataFrame, HeadersFrame


BUILT_IN = {"/echo", "/trailers", "/gate", "/goaway", "/big", "/huge-header", "/continued", "/bad-header",
            "/upgrade-header"}


class H2Upstream:
    def __init__(self, certfile, keyfile, max_streams=100):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(certfile, keyfile)
        ctx.set_alpn_protocols(["h2"])
        self.ctx = ctx
        self.max_streams = max_streams
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(128)
        self.port = self.sock.getsockname()[1]
        self.connections = 0
        self.requests = []
        self.routes = {}
        self.seen = []
        self.lock = threading.Condition()
        self.gate_waiting = 0
        self.gate_open = False
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self.closed = True
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _accept(self):
        while not self.closed:
            try:
                raw, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
                number = self.connections
            threading.Thread(target=self._serve, args=(raw, number), daemon=True).start()

    def _serve(self, raw, number):
        try:
            tls = self.ctx.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError):
            raw.close()
            return
        Connection(self, tls, number).run()


class Connection:
    def __init__(self, server, sock, number):
        self.server, self.sock, self.number = server, sock, number
        # Outbound checks off so that /bad-header can send what a broken server would.
        cfg = h2.config.H2Configuration(client_side=False, header_encoding="utf-8",
                                        validate_outbound_headers=False, normalize_outbound_headers=False)
        self.conn = h2.connection.H2Connection(config=cfg)
        self.streams = {}  # id -> {"headers":..., "body": bytes}
        self.outgoing = {}  # id -> [bytes left, trailers or None]
        self.wlock = threading.Lock()
        self.goaway_after = None
        self.late = []  # answers of the gate, made on other threads

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            with self.wlock:
                self.sock.sendall(data)

    def run(self):
        self.conn.initiate_connection()
        self.conn.update_settings({h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: self.server.max_streams})
        self.flush()
        self.sock.settimeout(0.05)
        try:
            while True:
                try:
                    data = self.sock.recv(65536)
                    if not data:
                        return
                except socket.timeout:
                    data = None
                if data:
                    try:
                        events = self.conn.receive_data(data)
                    except h2.exceptions.ProtocolError:
                        self.flush()
                        return
                    for e in events:
                        self.on_event(e)
                self.pump()
                self.flush()
                if self.goaway_after is not None and not self.outgoing:
                    self.conn.close_connection(last_stream_id=self.goaway_after)
                    self.flush()
                    time.sleep(0.2)
                    return
        except (OSError, ssl.SSLError):
            return
        finally:
            try:
                self.sock.close()
            except OSError:
                pass

    def on_event(self, e):
        if isinstance(e, h2.events.RequestReceived):
            # A head with END_STREAM also raises StreamEnded, which answers it.
            self.streams[e.stream_id] = {"headers": e.headers, "body": b""}
        elif isinstance(e, h2.events.DataReceived):
            self.streams[e.stream_id]["body"] += e.data
            self.conn.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
        elif isinstance(e, h2.events.StreamEnded):
            self.answer(e.stream_id)
        elif isinstance(e, h2.events.StreamReset):
            self.outgoing.pop(e.stream_id, None)

    def answer(self, sid):
        st = self.streams[sid]
        h = dict(st["headers"])
        path = h[":path"]
        base = path.split("?")[0]
        with self.server.lock:
            self.server.requests.append((self.number, path))
            self.server.seen.append({"method": h[":method"], "path": path, "body": st["body"], "version": "HTTP/2",
                                     "authority": h.get(":authority"),
                                     "headers": [(k, v) for k, v in st["headers"] if not k.startswith(":")]})
        route = self.server.routes.get(base, None if base in BUILT_IN else self.server.routes.get(None))
        if route:
            route(self, sid)
        elif base == "/echo":
            body = json.dumps({"authority": h.get(":authority"), "path": path, "method": h[":method"],
                               "headers": [[k, v] for k, v in st["headers"] if not k.startswith(":")],
                               "bodySize": len(st["body"])}).encode()
            self.respond(sid, [("content-type", "application/json")], body)
        elif base == "/trailers":
            # No content-length, so that an HTTP/1.1 client gets it chunked, trailers and all.
            self.conn.send_headers(sid, [(":status", "200"), ("content-type", "text/plain")])
            self.outgoing[sid] = [b"with trailers", [("x-checksum", "42")]]
        elif base == "/gate":
            want = int(path.split("n=")[1])
            threading.Thread(target=self.gate, args=(sid, want), daemon=True).start()
        elif base == "/goaway":
            self.respond(sid, [], b"bye")
            self.goaway_after = sid
        elif base == "/big":
            n = int(path.split("n=")[1])
            self.conn.send_headers(sid, [(":status", "200"), ("content-length", str(n))])
            self.outgoing[sid] = [n, None]
        elif base == "/huge-header":
            self.respond(sid, [("x-big-%d" % i, "v" * 1000) for i in range(70)], b"")
        elif base == "/continued":
            self.continued(sid, int(path.split("n=")[1]))
        elif base == "/bad-header":
            self.respond(sid, [("X-Upper", "1")], b"")
        elif base == "/upgrade-header":  # a connection-specific field, refused on HTTP/2
            self.respond(sid, [("upgrade", "websocket")], b"", status=426)
        else:
            self.respond(sid, [("content-type", "text/plain")], b"hello h2")

    def continued(self, sid, k):
        # Written as frames of our own, through the connection's encoder so that its table
        # stays in step; the stream is left to the state machine as if still open.
        block = self.conn.encoder.encode([(":status", "200"), ("content-length", "2")] +
                                         [("x-c%d" % i, "v" * 20) for i in range(k + 1)])
        n = len(block)
        pieces = [block[n * i // (k + 1):n * (i + 1) // (k + 1)] for i in range(k + 1)]
        frames = [HeadersFrame(sid, pieces[0])] + [ContinuationFrame(sid, p) for p in pieces[1:]]
        frames[-1].flags.add("END_HEADERS")
        frames.append(DataFrame(sid, b"ok", flags=["END_STREAM"]))
        self.flush()
        with self.wlock:
            self.sock.sendall(b"".join(f.serialize() for f in frames))

    def gate(self, sid, want):
        srv = self.server
        with srv.lock:
            srv.gate_waiting += 1
            srv.lock.notify_all()
            srv.lock.wait_for(lambda: srv.gate_waiting >= want or srv.gate_open, timeout=20)
            srv.gate_open = True
        self.late.append((sid, b"through the gate"))

    def respond(self, sid, headers, body, trailers=None, status=200):
        length = len(body)
        if dict(self.streams[sid]["headers"]).get(":method") == "HEAD":
            body, trailers = b"", None  # the head says what a GET would get; no body follows
        self.conn.send_headers(sid, [(":status", str(status))] + headers + [("content-length", str(length))],
                               end_stream=not body and not trailers)
        if body or trailers:
            self.outgoing[sid] = [body, trailers]

    def pump(self):
        while self.late:
            sid, body = self.late.pop()
            self.respond(sid, [], body)
        for sid in list(self.outgoing):
            item = self.outgoing[sid]
            while True:
                left = item[0]
                size = left if isinstance(left, int) else len(left)
                if size == 0:
                    break
                window = min(self.conn.local_flow_control_window(sid), self.conn.max_outbound_frame_size, size)
                if window <= 0:
                    break
                chunk = b"x" * window if isinstance(left, int) else left[:window]
                self.conn.send_data(sid, chunk)
                item[0] = left - window if isinstance(left, int) else left[window:]
            left = item[0]
            if (left if isinstance(left, int) else len(left)) == 0:
                if item[1]:
                    self.conn.send_headers(sid, item[1], end_stream=True)
                else:
                    self.conn.end_stream(sid)
                del self.outgoing[sid]
