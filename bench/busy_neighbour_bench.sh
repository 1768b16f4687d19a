#!/usr/bin/env bash
# One busy connection beside quiet ones, all on 127.0.0.1, kelvo-core recording with an app
# client draining notifications: 1 KiB GETs through the proxy on 4 connections (wrk), their
# p50/p90/p99 alone, then beside
#   bomb      two h2c clients sending HPACK-bomb header blocks (one-byte references to a
#             4000-byte table entry) as fast as the proxy takes them;
#   pipeline  one HTTP/1.1 client pipelining GETs (64 at a time) as fast as the proxy answers.
# The quiet GETs' delay is their p90 beside the busy one less their p90 alone.
#   bench/busy_neighbour_bench.sh [KELVO_CORE_BINARY] [SECONDS]
# Needs nginx-light, wrk and openssl (scripts/install-deps.sh).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${1:-${KELVO_BUILD:-$ROOT/build/test}/kelvo-core/kelvo-core}
SECS=${2:-8}
PY=/usr/bin/python3
PEERS="$ROOT/bench/h2_hostile_peers.py"
source "$ROOT/bench/bench_env.sh"
UP_PORT=$(bench_free_port)

source "$ROOT/bench/bench_cpu.sh"
head -c 1024 /dev/urandom > "$WORK/www/1k.txt"
bench_self_signed
bench_nginx "server { listen 127.0.0.1:$UP_PORT backlog=4096; root $WORK/www; }"
bench_core "$BIN"
bench_app_mapping bench.test "$UP_PORT"
URL="http://127.0.0.1:$UP_PORT/1k.txt"

# p50, p90 and p99 in ms (and the request count) of 1 KiB GETs through the proxy for SECS.
gets() {
  BENCH_PATH=$URL taskset -c "$LOAD" wrk -t1 -c4 -d"${SECS}s" --latency -s "$ROOT/bench/proxy_wrk.lua" \
    "http://127.0.0.1:$PROXY_PORT/" |
    awk 'function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; return v * 1000 }
         $1 == "50%" { p50 = ms($2) } $1 == "90%" { p90 = ms($2) } $1 == "99%" { p99 = ms($2) }
         /^RESULT/ { rps = $2 }
         END { printf "%.2f %.2f %.2f %.0f", p50, p90, p99, rps }'
}
show() {  # NAME p50 p90 p99 rps [base_p90]
  printf "%-9s GETs p50 %6.2f ms  p90 %6.2f ms  p99 %7.2f ms  %6.0f req/s" "$1" "$2" "$3" "$4" "$5"
  [ -z "${6:-}" ] || printf "  delay at p90 %6.2f ms" "$(echo "$3 - $6" | bc -l)"
  echo
}

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores, shared machine); proxy on cores $PROXY"
read -r p50 base p99 rps <<< "$(gets)"
show alone "$p50" "$base" "$p99" "$rps"

t0=$(cpu_ticks "$CORE_PID")
bombs=()
for i in 1 2; do
  taskset -c "$LOAD" $PY "$PEERS" bomb "$PROXY_PORT" $((SECS + 1)) 1000000000 > "$WORK/bomb.$i" &
  bombs+=($!)
done
sleep 0.5
read -r p50 p90 p99 rps <<< "$(gets)"
wait "${bombs[@]}"
t1=$(cpu_ticks "$CORE_PID")
show bomb "$p50" "$p90" "$p99" "$rps" "$base"
printf "          the bombs sent %d KiB; the core's CPU meanwhile %.2f s\n" \
  $(( ($(cat "$WORK/bomb.1") + $(cat "$WORK/bomb.2")) / 1024 )) "$(echo "($t1 - $t0) / $CLK_TCK" | bc -l)"

BENCH_PATH=$URL taskset -c "$LOAD" wrk -t1 -c1 -d$((SECS + 1))s -s "$ROOT/bench/busy_pipeline.lua" \
  "http://127.0.0.1:$PROXY_PORT/" > "$WORK/pipe.out" &
pipe=$!
sleep 0.5
read -r p50 p90 p99 rps <<< "$(gets)"
wait "$pipe"
show pipeline "$p50" "$p90" "$p99" "$rps" "$base"
printf "          the pipelining client got %s answers/s\n" "$(awk '/Requests\/sec/ { print $2 }' "$WORK/pipe.out")"
kill -0 "${PIDS[-1]}" 2> /dev/null && app=connected || app=closed
echo "app client: $app; load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
