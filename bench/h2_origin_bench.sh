#!/usr/bin/env bash
# 1 KiB GETs at 32 client connections (wrk, HTTP/1.1) through kelvo-core mappings to one
# HTTPS nginx, on its port that speaks HTTP/2 and on its port that speaks HTTP/1.1 only, all on
# 127.0.0.1, an app client draining notifications: req/s, requests per CPU-second of the
# service, and the h2/h1 ratio. Runs alternate (h2, h1, h2, ...) and medians of RUNS are
# shown. mitmdump in reverse mode to the same HTTP/1.1 port is the peer, when installed.
#   bench/h2_origin_bench.sh [KELVO_CORE_BINARY] [SECONDS] [RUNS]
# Needs nginx-light and wrk (scripts/install-deps.sh); mitmproxy for the peer line.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${1:-${KELVO_BUILD:-$ROOT/build/test}/kelvo-core/kelvo-core}
SECS=${2:-10}
RUNS=${3:-3}
H2_PORT=18643 H1_TLS_PORT=18644 MITM_PORT=13130

source "$ROOT/bench/bench_env.sh"
source "$ROOT/bench/bench_cpu.sh"
ulimit -n 65536 2>/dev/null || true
head -c 1024 /dev/urandom > "$WORK/www/1k.txt"
bench_self_signed
bench_nginx "
  server { listen 127.0.0.1:$H2_PORT ssl http2; ssl_certificate $WORK/up.crt; ssl_certificate_key $WORK/up.key;
           http2_max_concurrent_streams 128; root $WORK/www; }
  server { listen 127.0.0.1:$H1_TLS_PORT ssl; ssl_certificate $WORK/up.crt; ssl_certificate_key $WORK/up.key;
           root $WORK/www; }"

# req/s and requests per CPU-second of PID over one wrk run: wrk_cpu PID URL_OR_PATH PORT
wrk_cpu() {
  local t0 t1
  t0=$(cpu_ticks "$1")
  BENCH_PATH=$2 taskset -c "$LOAD" wrk -t2 -c32 -d"${SECS}s" --timeout 5s -s "$ROOT/bench/proxy_wrk.lua" \
    "http://127.0.0.1:$3/" > "$WORK/wrk.out"
  t1=$(cpu_ticks "$1")
  awk -v t="$((t1 - t0))" -v hz="$CLK_TCK" -v secs="$SECS" '/requests in/ { n = $1 } /^RESULT/ { rps = $2 }
    END { printf "%.0f %.0f\n", rps, (t > 0 ? n / (t / hz) : 0) }' "$WORK/wrk.out"
}

bench_core "$BIN"
: > "$WORK/h2.txt"
: > "$WORK/h1.txt"
for run in $(seq "$RUNS"); do
  bench_app_mapping bench-h2.test "$H2_PORT"
  wrk_cpu "$CORE_PID" "http://bench-h2.test/1k.txt" "$PROXY_PORT" >> "$WORK/h2.txt"
  kill "${PIDS[-1]}" 2>/dev/null || true  # this mapping's app client
  bench_app_mapping bench-h1.test "$H1_TLS_PORT"
  wrk_cpu "$CORE_PID" "http://bench-h1.test/1k.txt" "$PROXY_PORT" >> "$WORK/h1.txt"
  kill "${PIDS[-1]}" 2>/dev/null || true
done
h2=$(median_row "$WORK/h2.txt")
h1=$(median_row "$WORK/h1.txt")
printf "%-36s %10s %14s\n" case req/s req/CPU-s
printf "%-36s %10s %14s\n" "kelvo-core, h2 upstream" $h2
printf "%-36s %10s %14s\n" "kelvo-core, https/1.1 upstream" $h1
echo "h2 / https/1.1: $(echo "${h2%% *} / ${h1%% *}" | bc -l | awk '{ printf "%.2f", $1 }') (req/s)," \
  "$(echo "${h2##* } / ${h1##* }" | bc -l | awk '{ printf "%.2f", $1 }') (per CPU-second)"
kill "$CORE_PID" 2>/dev/null || true

if command -v mitmdump >/dev/null; then
  taskset -c "$PROXY" mitmdump -q --listen-host 127.0.0.1 -p "$MITM_PORT" --set confdir="$WORK/mitm" \
    --set ssl_insecure=true --mode "reverse:https://127.0.0.1:$H1_TLS_PORT" > "$WORK/mitm.log" 2>&1 &
  MITM_PID=$!
  PIDS+=($MITM_PID)
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$MITM_PORT/1k.txt" && break; sleep 0.1; done
  wrk_cpu "$MITM_PID" /1k.txt "$MITM_PORT" | awk '{ printf "%-36s %10s %14s\n", "mitmdump reverse, https/1.1 upstream", $1, $2 }'
fi
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) (other work shares this machine)"
