"""A raw WebSocket client (frames built by hand, so that tests can also send what a proper
client never would) and WebSocket upstreams on 127.0.0.1, for the relay's end-to-end tests.

The echo upstream is Debian's python3-websockets; run the tests with /usr/bin/python3."""
import asyncio
import base64
import hashlib
import os
import socket
import ssl
import struct
import threading

import websockets
import websockets.server

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
TEXT, BINARY, CLOSE, PING, PONG = 1, 2, 8, 9, 10


def frame(opcode, payload=b"", mask=True, fin=True, length=None):
    """One frame; `length` announces another length than the payload's (for limit tests)."""
    n = len(payload) if length is None else length
    head = bytes([(0x80 if fin else 0) | opcode])
    m = 0x80 if mask else 0
    if n < 126:
        head += bytes([m | n])
    elif n < 65536:
        head += bytes([m | 126]) + struct.pack("!H", n)
    else:
        head += bytes([m | 127]) + struct.pack("!Q", n)
    if not mask:
        return head + payload
    key = os.urandom(4)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload)) if len(payload) < 4096 \
        else head + key + _mask_fast(payload, key)


def _mask_fast(payload, key):
    k = int.from_bytes(key * ((len(payload) + 3) // 4), "big") >> (8 * ((-len(payload)) % 4))
    return (int.from_bytes(payload, "big") ^ k).to_bytes(len(payload), "big")


class RawClient:
    """A WebSocket client over a socket to the proxy: plain (ws through the proxy as an absolute
    URI), or through a CONNECT tunnel, with TLS (wss) or without (`tunnel`, ws in the tunnel)."""

    def __init__(self, proxy_port, host, port, path="/", tls_ca=None, protocols=None, extra_headers=(),
                 timeout=10, tunnel=False):
        self.sock = socket.create_connection(("127.0.0.1", proxy_port), timeout=timeout)
        authority = "%s:%d" % (host, port)
        if tls_ca or tunnel:
            self.sock.sendall(("CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (authority, authority)).encode())
            head = self._read_head()
            assert head.startswith(b"HTTP/1.1 200"), head
            if tls_ca:
                ctx = ssl.create_default_context(cafile=tls_ca)
                self.sock = ctx.wrap_socket(self.sock, server_hostname=host)
            target = path
        else:
            target = "http://%s%s" % (authority, path)
        self.key = base64.b64encode(os.urandom(16)).decode()
        lines = ["GET %s HTTP/1.1" % target, "Host: " + authority, "Upgrade: websocket", "Connection: Upgrade",
                 "Sec-WebSocket-Key: " + self.key, "Sec-WebSocket-Version: 13"]
        if protocols:
            lines.append("Sec-WebSocket-Protocol: " + ", ".join(protocols))
        lines += ["%s: %s" % kv for kv in extra_headers]
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        raw = self._read_head()
        self.status = int(raw.split(b" ")[1])
        self.headers = {}
        for line in raw.decode("latin-1").split("\r\n")[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                self.headers[k.strip().lower()] = v.strip()
        if self.status == 101:
            want = base64.b64encode(hashlib.sha1(self.key.encode() + GUID).digest()).decode()
            assert self.headers.get("sec-websocket-accept") == want, self.headers

    def _read_head(self):
        self.buf = getattr(self, "buf", b"")
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("closed before a head: %r" % self.buf)
            self.buf += chunk
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        return head

    def read_body(self):
        """The body of a non-101 answer: its content-length, else up to the close."""
        if "content-length" in self.headers:
            return self._need(int(self.headers["content-length"]))
        out = self.buf
        while True:
            chunk = self.sock.recv(65536)
            if not chunk:
                return out
            out += chunk

    def send_raw(self, data):
        self.sock.sendall(data)

    def send(self, opcode, payload):
        self.sock.sendall(frame(opcode, payload))

    def _need(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise EOFError("closed mid-frame")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def recv_frame(self):
        """(opcode, fin, payload) of the next frame; server frames must be unmasked."""
        b0, b1 = self._need(2)
        assert not b1 & 0x80, "a frame from the proxy to the client was masked"
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack("!H", self._need(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", self._need(8))[0]
        return b0 & 0x0F, bool(b0 & 0x80), self._need(n)

    def recv_message(self, skip_pongs=True):
        """(opcode, payload) of the next whole message or control frame."""
        op, fin, data = self.recv_frame()
        while op == PONG and skip_pongs:
            op, fin, data = self.recv_frame()
        while not fin:
            _, fin, more = self.recv_frame()
            data += more
        return op, data

    def close_code(self):
        """The code of the next close frame (data frames before it are skipped), or None at EOF."""
        try:
            while True:
                op, data = self.recv_message()
                if op == CLOSE:
                    return struct.unpack("!H", data[:2])[0] if len(data) >= 2 else None
        except (EOFError, ConnectionError):
            return None

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


class EchoUpstream:
    """python3-websockets on 127.0.0.1: echoes every message; "/drop" sends the first bytes of a
    frame and hangs up. Accepts the subprotocols "chat" and "superchat"; keeps what it saw."""

    def __init__(self, certfile=None, keyfile=None):
        self.seen_headers = []
        self.closes = []
        self.loop = asyncio.new_event_loop()
        started = threading.Event()
        ctx = None
        if certfile:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(certfile, keyfile)

        async def handler(ws, path):
            self.seen_headers.append(dict((k.lower(), v) for k, v in ws.request_headers.raw_items()))
            if path == "/drop":
                await ws.recv()
                ws.transport.write(bytes([0x82, 126, 0x10, 0x00]) + b"x" * 100)
                ws.transport.abort()
                return
            try:
                async for msg in ws:
                    await ws.send(msg)
            except websockets.ConnectionClosed:
                pass
            self.closes.append((ws.close_code, ws.close_reason))

        async def main():
            self.server = await websockets.server.serve(
                handler, "127.0.0.1", 0, ssl=ctx, subprotocols=["chat", "superchat"], compression=None,
                max_size=None, ping_interval=None)
            self.port = self.server.sockets[0].getsockname()[1]
            started.set()

        def run():
            asyncio.set_event_loop(self.loop)
            self.loop.run_until_complete(main())
            self.loop.run_forever()

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()
        started.wait(10)

    def close(self):
        async def stop():
            self.server.close()
            await self.server.wait_closed()
        asyncio.run_coroutine_threadsafe(stop(), self.loop).result(10)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class MuteUpstream:
    """A WebSocket upstream on 127.0.0.1 that accepts every upgrade and then neither reads nor
    answers anything, not even a close: a relay towards it outlives its client for the close
    handshake's limit."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0), backlog=1024)
        self.port = self.listener.getsockname()[1]
        self.conns = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                head += chunk
            key = [line.split(b":", 1)[1].strip() for line in head.split(b"\r\n")
                   if line.lower().startswith(b"sec-websocket-key:")]
            if not key:
                conn.close()
                continue
            accept = base64.b64encode(hashlib.sha1(key[0] + GUID).digest())
            conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
            self.conns.append(conn)

    def close(self):
        try:
            self.listener.shutdown(socket.SHUT_RDWR)  # wakes the accept
        except OSError:
            pass
        self.listener.close()
        self.thread.join(10)
        for c in self.conns:
            c.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
