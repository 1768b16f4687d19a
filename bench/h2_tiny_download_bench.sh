#!/usr/bin/env bash
# Memory of the recording proxy (kelvo-core) under a hostile HTTP/2 origin, all on 127.0.0.1:
# CLIENTS h2c clients on the proxy port GET one body each from an origin mapped over TLS
# (bench/h2_flood_origin.py, python3-h2) that answers with an endless body of 1-byte DATA frames,
# as fast as the proxy's windows let it; the clients announce stream windows of 0 and never read.
# The service's RSS growth while the origin sends (its peak) and once the origin can send no
# more, against the body bytes the origin got out (the windows the proxy grants bound them), and
# what stays after the clients leave; once with recording on and once with recording paused.
# The download side of bench/h2_tiny_frames_bench.sh.
#   bench/h2_tiny_download_bench.sh [KELVO_CORE_BINARY] [CLIENTS]
# Needs openssl and python3-h2 (scripts/install-deps.sh).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${1:-${KELVO_BUILD:-$ROOT/build/test}/kelvo-core/kelvo-core}
CLIENTS=${2:-16}

source "$ROOT/bench/bench_env.sh"
bench_self_signed
for MODE in recorded paused; do
bench_core "$BIN" "$MODE"
taskset -c "$LOAD" /usr/bin/python3 - "$ROOT/bench" "$CORE_PID" "$PROXY_PORT" "$WORK/$MODE/run/core.sock" \
  "$WORK/up.crt" "$WORK/up.key" "$CLIENTS" "$MODE" <<'PY'
import json, socket, struct, sys, time

sys.path.insert(0, sys.argv[1])
from h2_flood_origin import FloodOrigin
from h2_hostile_peers import END_HEADERS, END_STREAM, HEADERS, PREFACE, SETTINGS, frame, indexed_name

pid, proxy, core_sock, cert, key, clients, mode = (int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5],
                                                   sys.argv[6], int(sys.argv[7]), sys.argv[8])
MIB = 1 << 20
ORIGIN_STREAM_WINDOW = MIB  # what the proxy lets one stream of an origin send ahead

def rss_kib():
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])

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
zero_windows = frame(SETTINGS, 0, 0, struct.pack(">HI", 4, 0))  # INITIAL_WINDOW_SIZE 0
before = rss_kib()
t0 = time.time()
conns = []
for _ in range(clients):
    s = socket.create_connection(("127.0.0.1", proxy))
    s.sendall(PREFACE + zero_windows + frame(HEADERS, END_STREAM | END_HEADERS, 1, get))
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
print("%d h2c clients with zero windows, each GETting an endless body of 1-byte DATA frames, recording %s" % (
    clients, "paused" if mode == "paused" else "on"))
print("  the origin got out %.1f MiB (%d frames) over %d connection(s) in %.1f s before the windows shut"
      " (the proxy's stream windows: %d x %.0f MiB)" % (
          sent / MIB, sent, origin.connections, quiet_since - t0, clients, ORIGIN_STREAM_WINDOW / MIB))
print("  RSS %d KiB -> peak %d, then %d KiB: growth %.1f MiB at the peak (%.2fx the bytes got out), %.1f MiB held (%.2fx)" % (
    before, peak, blocked, (peak - before) / 1024, (peak - before) * 1024 / max(sent, 1),
    (blocked - before) / 1024, (blocked - before) * 1024 / max(sent, 1)))
for s in conns:
    s.close()
time.sleep(3)
after = rss_kib()
print("  after the clients left: RSS %d KiB, %.1f MiB above the start" % (after, (after - before) / 1024), flush=True)
PY
kill "$CORE_PID"
wait "$CORE_PID" 2>/dev/null || true
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
