#!/usr/bin/env bash
# Memory of the recording proxy (kelvo-core) under HTTP/2 DATA frames of one byte, all on
# 127.0.0.1: STREAMS uploads of MIB MiB each, sent by one h2c client on the proxy port in
# 1-byte DATA frames (within the windows the proxy grants) to an origin that accepts and never
# reads. The service's RSS growth once the client can send no more, against the bytes the client
# got out (the windows bound them), and what stays after the client leaves; once with recording
# on (each flow stores up to 2 MiB of its request body) and once with recording paused, which
# leaves what the proxy itself holds. The download side: bench/h2_tiny_download_bench.sh.
#   bench/h2_tiny_frames_bench.sh [KELVO_CORE_BINARY] [STREAMS] [MIB]
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${1:-${KELVO_BUILD:-$ROOT/build/test}/kelvo-core/kelvo-core}
STREAMS=${2:-40}
MIB=${3:-10}

source "$ROOT/bench/bench_env.sh"
for MODE in recorded paused; do
bench_core "$BIN" "$MODE"
taskset -c "$LOAD" python3 - "$CORE_PID" "$PROXY_PORT" "$STREAMS" "$MIB" "$MODE" "$WORK/$MODE/run/core.sock" <<'PY'
import json, select, socket, sys, time

pid, proxy, streams, mib, mode = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
if mode == "paused":
    app = socket.socket(socket.AF_UNIX)
    app.connect(sys.argv[6])
    f = app.makefile("rwb")
    f.write(b'{"id":1,"method":"flow.setPaused","params":{"paused":true}}\n')
    f.flush()
    assert json.loads(f.readline())["result"]["paused"] is True

def rss_kib():
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])

# The origin: takes connections and never reads them.
origin = socket.socket()
origin.bind(("127.0.0.1", 0))
origin.listen(256)
origin_port = origin.getsockname()[1]
held = []

def frame(kind, flags, stream, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload

def literal(name, value):  # a header field without indexing, plain text
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value

def request_headers(stream):
    block = (literal(b":method", b"POST") + literal(b":scheme", b"http") +
             literal(b":authority", b"127.0.0.1:%d" % origin_port) + literal(b":path", b"/upload"))
    return frame(1, 0x4, stream, block)  # END_HEADERS

PIECE = 4096  # bytes of body sent per stream at a turn, one frame each
def tiny_frames(stream, n):
    head = frame(0, 0, stream, b"x")
    return head * n

client = socket.create_connection(("127.0.0.1", proxy))
client.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0))
ids = [1 + 2 * i for i in range(streams)]
client.sendall(b"".join(request_headers(i) for i in ids))
blobs = {i: tiny_frames(i, PIECE) for i in ids}

stream_window = {i: 65535 for i in ids}
conn_window = 65535
initial = 65535
left = {i: mib << 20 for i in ids}
inbuf = b""

def read_frames(wait):
    global inbuf, conn_window, initial
    r, _, _ = select.select([client] + [origin], [], [], wait)
    if origin in r:
        held.append(origin.accept()[0])
    if client not in r:
        return False
    got = client.recv(1 << 16)
    if not got:
        raise SystemExit("the proxy closed the connection")
    inbuf += got
    while len(inbuf) >= 9:
        n = int.from_bytes(inbuf[:3], "big")
        if len(inbuf) < 9 + n:
            break
        kind, flags, sid = inbuf[3], inbuf[4], int.from_bytes(inbuf[5:9], "big") & 0x7fffffff
        payload, inbuf = inbuf[9:9 + n], inbuf[9 + n:]
        if kind == 4 and not flags & 1:  # SETTINGS
            for at in range(0, len(payload), 6):
                if int.from_bytes(payload[at:at + 2], "big") == 4:
                    new = int.from_bytes(payload[at + 2:at + 6], "big")
                    for i in ids:
                        stream_window[i] += new - initial
                    initial = new
            client.sendall(frame(4, 1, 0))
        elif kind == 8:  # WINDOW_UPDATE
            inc = int.from_bytes(payload[:4], "big") & 0x7fffffff
            if sid == 0:
                conn_window += inc
            elif sid in stream_window:
                stream_window[sid] += inc
        elif kind == 3 or kind == 7:  # RST_STREAM, GOAWAY
            raise SystemExit("the proxy ended a stream or the connection (frame type %d)" % kind)
    return True

before = rss_kib()
sent = 0
t0 = time.time()
quiet_since = time.time()
while any(left.values()):
    moved = False
    for i in ids:
        n = min(PIECE, left[i], stream_window[i], conn_window)
        if n <= 0:
            continue
        client.sendall(blobs[i][:10 * n])
        stream_window[i] -= n
        conn_window -= n
        left[i] -= n
        sent += n
        moved = True
    if read_frames(0 if moved else 1.0) or moved:
        quiet_since = time.time()
    elif time.time() - quiet_since > 3:
        break  # every window is shut: nothing more gets out
blocked = rss_kib()
print("%d streams x %d MiB in 1-byte DATA frames to an origin that never reads, recording %s" % (
    streams, mib, "paused" if mode == "paused" else "on"))
print("  sent %.1f MiB (%d frames) in %.1f s before the windows shut" % (sent / 2**20, sent, time.time() - t0))
print("  RSS %d -> %d KiB: growth %.1f MiB, %.2fx the bytes sent" % (
    before, blocked, (blocked - before) / 1024, (blocked - before) * 1024 / max(sent, 1)))
client.close()
time.sleep(3)
after = rss_kib()
print("  after the client left: RSS %d KiB, %.1f MiB above the start" % (after, (after - before) / 1024))
PY
kill "$CORE_PID"
wait "$CORE_PID" 2>/dev/null || true
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
