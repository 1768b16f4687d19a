#!/usr/bin/env bash
# The socket's event path under load, all on 127.0.0.1:
#   1. one app client reading as fast as it can while the proxy runs at full speed (wrk, 32
#      connections, 1 KiB GET): notification lines/s it got, and whether it was closed for lag;
#   2. the event path's own capacity: notification lines/s to one reading app client while
#      four plain clients pipeline "flow.clear" (one event each);
#   3. plain-HTTP rate through the proxy with 1 and with 400 idle app connections (they say
#      hello and never read; the service closes each once its control lane is full or it falls
#      more than the event bus holds behind), and the time of 300 keep-alive GETs one after
#      the other with 0, 100 and 400 such connections.
#   bench/ipc_events_bench.sh [KELVO_CORE_BINARY] [SECONDS]
# Needs nginx-light, wrk and python3 (scripts/install-deps.sh).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${1:-${KELVO_BUILD:-$ROOT/build/test}/kelvo-core/kelvo-core}
SECS=${2:-5}
PY=/usr/bin/python3
CLIENTS=$ROOT/bench/ipc_clients.py

source "$ROOT/bench/bench_env.sh"
UP_PORT=$(bench_free_port)
head -c 1024 /dev/urandom > "$WORK/www/1k.txt"
bench_nginx "server { listen 127.0.0.1:$UP_PORT; root $WORK/www; }"

SOCK=$WORK/state/run/core.sock
URL=http://127.0.0.1:$UP_PORT/1k.txt
wrk_run() {  # -> rps p99_ms errors
  BENCH_PATH=$URL taskset -c "$LOAD" wrk -t2 -c32 -d"${SECS}s" -s "$ROOT/bench/proxy_wrk.lua" \
    "http://127.0.0.1:$PROXY_PORT/" | awk '/^RESULT/ { print $2, $3, $4 }'
}
lag_closes() { grep -c "closing for resync" "$WORK/core.err" || true; }
lane_closes() { grep -c "control lane full" "$WORK/core.err" || true; }
restart_core() {
  [ -n "${CORE_PID:-}" ] && { kill "$CORE_PID"; wait "$CORE_PID" 2>/dev/null || true; }
  rm -f "$SOCK"
  bench_core "$BIN"
}
# idle_start N: N idle app connections, held until idle_stop.
idle_start() {
  coproc IDLE { taskset -c "$LOAD" "$PY" "$CLIENTS" idle "$SOCK" "$1"; }
  read -r ready <&"${IDLE[0]}"
}
idle_stop() {
  exec {IDLE[1]}>&-
  wait "$IDLE_PID" 2>/dev/null || true
}

restart_core
echo "1. a reading app client while the proxy runs at full speed (${SECS}s)"
taskset -c "$LOAD" "$PY" "$CLIENTS" read "$SOCK" "$SECS" > "$WORK/read.out" &
reader=$!
sleep 0.3
read -r rps p99 err <<< "$(wrk_run)"
wait "$reader"
read -r _ lines _ secs _ eof < "$WORK/read.out"
printf "proxy %8.0f req/s  errors %d; client got %8.0f lines/s, closed for lag: %s\n" "$rps" "$err" \
  "$(echo "$lines / $secs" | bc -l)" "$([ "$(lag_closes)" -gt 0 ] && echo yes || echo no)"

restart_core
echo
echo "2. the event path's capacity: one reading app client, four clients emitting (${SECS}s)"
taskset -c "$LOAD" "$PY" "$CLIENTS" read "$SOCK" "$((SECS + 1))" > "$WORK/read.out" &
reader=$!
sleep 0.3
floods=()
for i in 1 2 3 4; do
  taskset -c "$LOAD" "$PY" "$CLIENTS" flood "$SOCK" "$SECS" > "$WORK/flood$i.out" &
  floods+=($!)
done
wait "$reader" "${floods[@]}"
read -r _ lines _ secs _ eof < "$WORK/read.out"
emitted=$(cat "$WORK"/flood*.out | awk '{ n += $2 } END { print n }')
printf "emitted %8.0f events/s; client got %d of %d lines, %8.0f lines/s over the emitting time, closed: %s\n" \
  "$(echo "$emitted / $SECS" | bc -l)" "$lines" "$emitted" "$(echo "$lines / $SECS" | bc -l)" \
  "$([ "$eof" = 1 ] && echo "yes ($(grep -o 'ipc [a-z ]*' "$WORK/core.err" | tail -1))" || echo no)"

echo
echo "3. idle app connections that never read"
for n in 1 400; do
  restart_core
  idle_start "$n"
  read -r rps p99 err <<< "$(wrk_run)"
  printf "%3d idle: proxy %8.0f req/s  p99 %7.3f ms  errors %d  (closed for a full control lane: %d, for lag: %d)\n" \
    "$n" "$rps" "$p99" "$err" "$(lane_closes)" "$(lag_closes)"
  idle_stop
done
for n in 0 100 400; do
  restart_core
  [ "$n" -gt 0 ] && idle_start "$n"
  t=$(taskset -c "$LOAD" "$PY" "$CLIENTS" get "$PROXY_PORT" "$URL" 300)
  printf "%3d idle: 300 GETs one after the other in %s s (closed for a full control lane: %d, for lag: %d)\n" \
    "$n" "$t" "$(lane_closes)" "$(lag_closes)"
  [ "$n" -gt 0 ] && idle_stop
done
