"""HTTP/2 peers for bench/h2_hostile_bench.sh, written frame by frame (standard library only),
all on 127.0.0.1:
  bomb PORT SECONDS BYTES_PER_S   h2c header blocks of one-byte references to a 4000-byte
                                  table entry, paced; prints the bytes sent
  drip-origin CERT KEY PORT_FILE  an h2 origin over TLS: a GET is answered with 1 MiB in 1-byte
                                  DATA frames, a POST's body is read and its size answered
  drip-upload PORT AUTHORITY      POSTs 1 MiB as 1-byte DATA frames over h2c; prints the
                                  seconds until the answer's end and the answer
"""
import socket
import ssl
import struct
import sys
import threading
import time

DATA, HEADERS, RST, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0, 1, 3, 4, 6, 7, 8, 9
END_STREAM, ACK, END_HEADERS = 1, 1, 4
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
MIB = 1 << 20
MAX_WINDOW = (1 << 31) - 1


def frame(kind, flags, sid, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", sid) + payload


def hpack_int(value, prefix_bits, first=0):
    top = (1 << prefix_bits) - 1
    if value < top:
        return bytes([first | value])
    out = [first | top]
    value -= top
    while value >= 128:
        out.append((value & 127) | 128)
        value >>= 7
    out.append(value)
    return bytes(out)


def literal(name, value, first=0x00, prefix_bits=4):
    """A field with a new name, without indexing (0x00) or with incremental indexing (0x40)."""
    bits = 6 if first == 0x40 else prefix_bits
    return (hpack_int(0, bits, first) + hpack_int(len(name), 7) + name +
            hpack_int(len(value), 7) + value)


def indexed_name(index, value):
    """A field whose name is static entry `index`, value literal, without indexing."""
    return hpack_int(index, 4) + hpack_int(len(value), 7) + value


def read_exact(sock, n):
    buf = b""
    while len(buf) < n:
        got = sock.recv(n - len(buf))
        if not got:
            raise ConnectionError("peer closed")
        buf += got
    return buf


def read_frame(sock):
    head = read_exact(sock, 9)
    length = struct.unpack(">I", b"\0" + head[:3])[0]
    sid = struct.unpack(">I", head[5:9])[0] & 0x7FFFFFFF
    return head[3], head[4], sid, read_exact(sock, length) if length else b""


class Windows:
    """The peer's send windows (connection and streams), updated by the reading thread."""

    def __init__(self):
        self.cv = threading.Condition()
        self.conn = 65535
        self.initial = 65535
        self.streams = {}

    def on_frame(self, kind, flags, sid, payload):
        with self.cv:
            if kind == SETTINGS and not flags & ACK:
                for i in range(0, len(payload), 6):
                    ident, value = struct.unpack(">HI", payload[i:i + 6])
                    if ident == 4:  # INITIAL_WINDOW_SIZE
                        for s in self.streams:
                            self.streams[s] += value - self.initial
                        self.initial = value
            elif kind == WINDOW_UPDATE:
                inc = struct.unpack(">I", payload)[0] & 0x7FFFFFFF
                if sid == 0:
                    self.conn += inc
                else:
                    self.streams[sid] = self.streams.get(sid, self.initial) + inc
            self.cv.notify_all()

    def take(self, sid, most):
        """Waits for room on `sid`; takes up to `most` bytes of it."""
        with self.cv:
            self.streams.setdefault(sid, self.initial)
            self.cv.wait_for(lambda: self.conn > 0 and self.streams[sid] > 0, timeout=30)
            n = min(most, self.conn, self.streams[sid])
            if n <= 0:
                raise TimeoutError("no window")
            self.conn -= n
            self.streams[sid] -= n
            return n


def send_one_byte_frames(sock, lock, windows, sid, total):
    """`total` bytes as 1-byte DATA frames, the last one ending the stream."""
    one = frame(DATA, 0, sid, b"x")
    left = total
    while left > 0:
        n = windows.take(sid, min(left, 4096))
        left -= n
        out = one * n
        if left == 0:
            out = out[:-10] + frame(DATA, END_STREAM, sid, b"x")
        with lock:
            sock.sendall(out)


def bomb(port, seconds, rate):
    entry = literal(b"x-bomb", b"v" * 3962, first=0x40)  # 6 + 3962 + 32 = 4000 bytes of table
    pseudo = b"\x82\x86\x84" + indexed_name(1, b"127.0.0.1")
    block_size = 128 * 1024
    sent = 0
    t_end = time.monotonic() + seconds
    start = time.monotonic()
    while time.monotonic() < t_end:
        try:
            s = socket.create_connection(("127.0.0.1", port))
        except OSError:
            time.sleep(0.05)
            continue
        s.sendall(PREFACE + frame(SETTINGS, 0, 0))
        threading.Thread(target=lambda sock=s: drain(sock), daemon=True).start()
        sid, first = 1, True
        try:
            while time.monotonic() < t_end:
                head = pseudo + (entry if first else b"")
                block = head + b"\xbe" * (block_size - len(head))  # index 62: the newest entry
                first = False
                pieces = [block[i:i + 16384] for i in range(0, len(block), 16384)]
                out = b"".join(frame(HEADERS if i == 0 else CONTINUATION, END_STREAM if i == 0 else 0, sid, p)
                               for i, p in enumerate(pieces[:-1]))
                out += frame(CONTINUATION if len(pieces) > 1 else HEADERS, END_HEADERS, sid, pieces[-1])
                s.sendall(out)
                sent += len(out)
                sid += 2
                # Paced: sleep until the bytes sent so far match the rate.
                ahead = sent / rate - (time.monotonic() - start)
                if ahead > 0:
                    time.sleep(ahead)
        except OSError:
            pass
        s.close()
    print(sent)


def drain(sock):
    try:
        while sock.recv(65536):
            pass
    except OSError:
        pass


def serve_drip(tls):
    read_exact(tls, len(PREFACE))
    lock = threading.Lock()
    windows = Windows()
    tls.sendall(frame(SETTINGS, 0, 0))
    received = {}
    unacked = 0
    while True:
        kind, flags, sid, payload = read_frame(tls)
        windows.on_frame(kind, flags, sid, payload)
        if kind == SETTINGS and not flags & ACK:
            with lock:
                tls.sendall(frame(SETTINGS, ACK, 0))
        elif kind == PING and not flags & ACK:
            with lock:
                tls.sendall(frame(PING, ACK, 0, payload))
        elif kind == HEADERS:
            if flags & END_STREAM:  # a GET: 1 MiB in 1-byte frames, on a thread of its own
                head = b"\x88" + indexed_name(28, str(MIB).encode())
                with lock:
                    tls.sendall(frame(HEADERS, END_HEADERS, sid, head))
                threading.Thread(target=send_one_byte_frames, args=(tls, lock, windows, sid, MIB),
                                 daemon=True).start()
            else:
                received[sid] = 0
        elif kind == DATA:
            received[sid] = received.get(sid, 0) + len(payload)
            unacked += len(payload)
            if unacked >= 32768 or flags & END_STREAM:
                inc = struct.pack(">I", unacked)
                with lock:
                    tls.sendall(frame(WINDOW_UPDATE, 0, 0, inc) + frame(WINDOW_UPDATE, 0, sid, inc))
                unacked = 0
            if flags & END_STREAM:
                body = str(received[sid]).encode()
                with lock:
                    tls.sendall(frame(HEADERS, END_HEADERS, sid, b"\x88") + frame(DATA, END_STREAM, sid, body))
        elif kind == GOAWAY:
            return


def drip_origin(cert, key, port_file):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ctx.set_alpn_protocols(["h2"])
    srv = socket.create_server(("127.0.0.1", 0))
    with open(port_file, "w") as f:
        f.write(str(srv.getsockname()[1]))

    def one(raw):
        try:
            serve_drip(ctx.wrap_socket(raw, server_side=True))
        except (OSError, ConnectionError, TimeoutError):
            pass
    while True:
        raw, _ = srv.accept()
        threading.Thread(target=one, args=(raw,), daemon=True).start()


def drip_upload(port, authority):
    s = socket.create_connection(("127.0.0.1", port))
    lock = threading.Lock()
    windows = Windows()
    settings = struct.pack(">HI", 4, MAX_WINDOW)
    s.sendall(PREFACE + frame(SETTINGS, 0, 0, settings) +
              frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", MAX_WINDOW - 65535)))
    done = threading.Event()
    answer = []

    def reader():
        try:
            while not done.is_set():
                kind, flags, sid, payload = read_frame(s)
                windows.on_frame(kind, flags, sid, payload)
                if kind == SETTINGS and not flags & ACK:
                    with lock:
                        s.sendall(frame(SETTINGS, ACK, 0))
                elif kind == DATA and sid == 1:
                    answer.append(payload)
                if sid == 1 and kind in (DATA, HEADERS) and flags & END_STREAM or kind in (RST, GOAWAY):
                    done.set()
        except (OSError, ConnectionError):
            done.set()
    threading.Thread(target=reader, daemon=True).start()
    head = b"\x83\x86" + indexed_name(4, b"/upload") + indexed_name(1, authority.encode())
    t0 = time.monotonic()
    with lock:
        s.sendall(frame(HEADERS, END_HEADERS, 1, head))
    send_one_byte_frames(s, lock, windows, 1, MIB)
    done.wait(60)
    print("%.3f %s" % (time.monotonic() - t0, b"".join(answer).decode("latin-1")))


if __name__ == "__main__":
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "bomb":
        bomb(int(args[0]), float(args[1]), float(args[2]))
    elif cmd == "drip-origin":
        drip_origin(*args)
    elif cmd == "drip-upload":
        drip_upload(int(args[0]), args[1])
