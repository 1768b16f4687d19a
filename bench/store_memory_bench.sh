#!/usr/bin/env bash
# Memory of a full flow store, all on 127.0.0.1: kelvo-core (recording, an app client reading
# every notification) takes 1800 GETs of 1 KiB and then UPLOADS uploads of 1 MiB (UPLOAD_CONNS
# at once, each on its own connection), which leaves the store at its caps: 2000 flows and
# 64 MiB of bodies, the oldest bodies given up. Printed: RSS (now and peak) before and after,
# what the store holds (the bodies its flows still keep, read back through "flow.getDetail"
# after the RSS was taken), and the RSS growth as a multiple of that.
#   bench/store_memory_bench.sh [KELVO_CORE_BINARY]
# Needs nginx-light and curl (scripts/install-deps.sh).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${1:-${KELVO_BUILD:-$ROOT/build/test}/kelvo-core/kelvo-core}
UPLOADS=${UPLOADS:-200} UPLOAD_CONNS=${UPLOAD_CONNS:-4}
UP_PORT=18186 TLS_PORT=18446

source "$ROOT/bench/bench_env.sh"
head -c 1024 /dev/urandom > "$WORK/www/1k.txt"
head -c 1048576 /dev/urandom > "$WORK/up.bin"
bench_self_signed
# curl resets every option at "next", so each upload names them all.
# POSTs to a static file are answered 405 after the body was read; the proxy records it whole.
bench_nginx "server { listen 127.0.0.1:$UP_PORT; root $WORK/www; client_max_body_size 8m; }"
bench_core "$BIN"
bench_app_mapping bench.test "$TLS_PORT"

status_kib() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$CORE_PID/status"; }
mib() { echo "scale=1; $1 / 1024" | bc; }

idle=$(status_kib VmRSS)
for i in $(seq 1800); do
  echo "url = \"http://127.0.0.1:$UP_PORT/1k.txt\""
  echo "output = /dev/null"
done > "$WORK/gets.cfg"
taskset -c "$LOAD" curl -s -x "http://127.0.0.1:$PROXY_PORT" -K "$WORK/gets.cfg"
for i in $(seq "$UPLOADS"); do
  [ "$i" = 1 ] || echo "next"
  echo "url = \"http://127.0.0.1:$UP_PORT/1k.txt?u=$i\""
  echo "output = /dev/null"
  echo "proxy = \"http://127.0.0.1:$PROXY_PORT\""
  echo "data-binary = \"@$WORK/up.bin\""
  echo "header = \"Content-Type: application/octet-stream\""
  echo "header = \"Connection: close\""
done > "$WORK/uploads.cfg"
taskset -c "$LOAD" curl -s --no-progress-meter -Z --parallel-max "$UPLOAD_CONNS" -K "$WORK/uploads.cfg"
# The last completions reach the store just after curl has its answers.
sleep 0.5
after=$(status_kib VmRSS) peak=$(status_kib VmHWM)

taskset -c "$LOAD" python3 - "$WORK/state/run/core.sock" <<'PY' > "$WORK/held"
import json, socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])
f = s.makefile("rwb")
def call(i, m, p):
    f.write((json.dumps({"id": i, "method": m, "params": p}) + "\n").encode()); f.flush()
    for line in f:
        msg = json.loads(line)
        if msg.get("id") == i:
            return msg["result"]
call(1, "hello", {"protocolVersion": 1, "clientKind": "app"})
flows = call(2, "flow.list", {"sinceSeq": 0, "limit": 5000})["flows"]
held = 0
for i, fl in enumerate(flows):
    d = call(3 + i, "flow.getDetail", {"flowId": fl["flowId"]})
    for side in ("reqBodyMeta", "respBodyMeta"):
        meta = d[side]
        if not meta["dropped"]:
            held += min(meta["total"], 2097152)
print(len(flows), held)
PY
read -r nflows held < "$WORK/held"
held_kib=$((held / 1024))
echo "full store: 1800 GETs of 1 KiB, then $UPLOADS uploads of 1 MiB, $UPLOAD_CONNS at once"
echo "store holds $nflows flows, $(mib $held_kib) MiB of bodies"
printf "RSS idle %s MiB, after %s MiB (peak %s MiB)\n" "$(mib "$idle")" "$(mib "$after")" "$(mib "$peak")"
printf "growth / held: now %.2fx, peak %.2fx (target at most 1.2x)\n" \
  "$(echo "($after - $idle) / $held_kib" | bc -l)" "$(echo "($peak - $idle) / $held_kib" | bc -l)"
