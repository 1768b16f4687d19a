"""A stand-in for the service's socket for tests of the kelvo-mcp binary (standard library only)."""
import json
import os
import socket
import threading


class FakeCore:
    """Accepts connections on a Unix socket and answers each request line with `handler(request, conn_index)`,
    which returns a list of reply lines (hello is answered as an accepted "mcp" client)."""

    def __init__(self, path, handler=None):
        self.path = path
        self.handler = handler or (lambda req, conn: [json.dumps({"id": req["id"], "result": {}})])
        self.requests = []  # (conn_index, raw line)
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        self.conns = []
        os.makedirs(os.path.dirname(path), exist_ok=True)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(8)
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        index = 0
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.conns.append(conn)
            threading.Thread(target=self._serve, args=(conn, index), daemon=True).start()
            index += 1

    def _serve(self, conn, index):
        buf = b""
        while True:
            try:
                data = conn.recv(8192)
            except OSError:
                return
            if not data:
                conn.close()
                return
            buf += data
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                req = json.loads(line)
                with self.lock:
                    self.requests.append((index, line.decode()))
                    self.changed.notify_all()
                if req.get("method") == "hello":
                    out = [json.dumps({"id": req["id"], "result": {"acceptedClientKind": "mcp",
                                                                   "coreVersion": "0.1.0", "pid": 1,
                                                                   "protocolVersion": 1}})]
                else:
                    out = self.handler(req, index)
                try:
                    conn.sendall("".join(l + "\n" for l in out).encode())
                except OSError:
                    return

    def wait_requests(self, n, timeout=10):
        with self.lock:
            ok = self.changed.wait_for(lambda: len(self.requests) >= n, timeout)
            return ok

    def close_connections(self):
        with self.lock:
            for c in self.conns:
                try:
                    c.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                c.close()
            self.conns.clear()

    def stop(self):
        self.close_connections()
        self.sock.close()
