#!/usr/bin/env bash
# Memory of the recording proxy (kelvo-core) under a hostile HTTP/2 origin, all on 127.0.0.1:
# CLIENTS h2c clients on the proxy port GET one body each from an origin mapped over TLS
# (bench/h2_flood_origin.py, python3-h2) that answers with an endless body of 1-byte DATA frames,
# as fast as the proxy's windows let it. The clients never read: they announce stream windows of
# 0 ("zero windows"), or the largest windows ("open windows", so that the proxy sends until the
# sockets between them are full). The service's RSS growth while the origin sends (its peak) and
# once the origin can send no more, against the bytes the proxy's windows to the origin let it
# hold (CLIENTS streams x 1 MiB), and what stays after the clients leave; once with recording on
# and once with recording paused. What the origin got out beyond the windows went on into the
# clients' sockets (shown), and with recording on each flow stores up to 2 MiB of what went on:
# recorded flows are kept after their clients leave. The download side of
# bench/h2_tiny_frames_bench.sh.
#   bench/h2_tiny_download_bench.sh [KELVO_CORE_BINARY] [CLIENTS]
# Needs openssl and python3-h2 (scripts/install-deps.sh).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${1:-${KELVO_BUILD:-$ROOT/build/test}/kelvo-core/kelvo-core}
CLIENTS=${2:-16}

source "$ROOT/bench/bench_env.sh"
bench_self_signed
for WINDOWS in zero open; do
for MODE in recorded paused; do
bench_core "$BIN" "$WINDOWS-$MODE"
taskset -c "$LOAD" /usr/bin/python3 - "$ROOT/bench" "$CORE_PID" "$PROXY_PORT" "$WORK/$WINDOWS-$MODE/run/core.sock" \
  "$WORK/up.crt" "$WORK/up.key" "$CLIENTS" "$MODE" "$WINDOWS" <<'PY'
import fcntl, json, socket, struct, sys, termios, time

sys.path.insert(0, sys.argv[1])
from h2_flood_origin import FloodOrigin
from h2_hostile_peers import END_HEADERS, END_STREAM, HEADERS, PREFACE, SETTINGS, frame, indexed_name

pid, proxy, core_sock, cert, key, clients, mode, windows = (int(sys.argv[2]), int(sys.argv[3]), sys.argv[4],
                                                            sys.argv[5], sys.argv[6], int(sys.argv[7]), sys.argv[8], sys.argv[9])
MIB = 1 << 20
ORIGIN_STREAM_WINDOW = MIB  # what the proxy lets one stream of an origin send ahead (kH2OriginLimits)

def rss_kib():
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])

def unread(sock):  # bytes waiting in a client's socket
    return struct.unpack("i", fcntl.ioctl(sock, termios.FIONREAD, b"\0\0\0\0"))[0]

origin = FloodOrigin(cert, key)
app = socket.socket(socket.AF_UNIX)
app.connect(core_sock)
f = app.makefile("rwb")
def call(i, method, params):
    f.write((json.dumps({"id": i, "method": method, "params": params}) + "\n").encode())
    f.flush()
    reply = json.loads(f.readline())
    assert "result" in reply, reply
call(1, "mapping.replaceAll", {"mappings": [{"id": "f", "domain": "bench-flood.test",
     "upstream": "https://127.0.0.1:%d" % origin.port, "tls": {"mode": "insecure"}}]})
if mode == "paused":
    call(2, "flow.setPaused", {"paused": True})

get = b"\x82\x86" + indexed_name(4, b"/flood") + indexed_name(1, b"bench-flood.test")
MAX_WINDOW = (1 << 31) - 1
if windows == "zero":
    hello = frame(SETTINGS, 0, 0, struct.pack(">HI", 4, 0))  # INITIAL_WINDOW_SIZE 0
else:  # the largest stream windows, and the connection's opened as far
    hello = frame(SETTINGS, 0, 0, struct.pack(">HI", 4, MAX_WINDOW)) + frame(8, 0, 0, struct.pack(">I", MAX_WINDOW - 65535))
before = rss_kib()
t0 = time.time()
conns = []
for _ in range(clients):
    s = socket.create_connection(("127.0.0.1", proxy))
    s.sendall(PREFACE + hello + frame(HEADERS, END_STREAM | END_HEADERS, 1, get))
    conns.append(s)  # never read

peak, last, quiet_since = before, -1, time.time()
while time.time() - t0 < 300:
    time.sleep(0.2)
    peak = max(peak, rss_kib())
    if origin.sent != last:
        last, quiet_since = origin.sent, time.time()
    elif time.time() - quiet_since > 3:
        break  # every window is shut: nothing more gets out
blocked = rss_kib()
sent = origin.sent
in_sockets = sum(unread(s) for s in conns)
bound = clients * ORIGIN_STREAM_WINDOW
print("%d h2c clients with %s windows that never read, each GETting an endless body of 1-byte DATA frames, "
      "recording %s" % (clients, windows, "paused" if mode == "paused" else "on"))
print("  the origin got out %.1f MiB (%d frames) over %d connection(s) in %.1f s; the proxy's windows to it: "
      "%.1f MiB (%d x %.0f MiB); the clients' sockets hold %.1f MiB" % (
          sent / MIB, sent, origin.connections, quiet_since - t0, bound / MIB, clients,
          ORIGIN_STREAM_WINDOW / MIB, in_sockets / MIB))
print("  RSS %d KiB -> peak %d, then %d KiB: growth %.1f MiB at the peak, %.1f MiB held (%.2fx the windows)" % (
    before, peak, blocked, (peak - before) / 1024, (blocked - before) / 1024, (blocked - before) * 1024 / bound))
for s in conns:
    s.close()
time.sleep(3)
after = rss_kib()
print("  after the clients left: RSS %d KiB, %.1f MiB above the start" % (after, (after - before) / 1024), flush=True)
PY
kill "$CORE_PID"
wait "$CORE_PID" 2>/dev/null || true
done
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
