#!/usr/bin/env bash
# Upstream connections of the proxy's client, all on 127.0.0.1:
#   1. 1 KiB GETs at 1024 client connections through kelvo-core to a plain-HTTP nginx: how many
#      upstream connections were opened per request (nginx's stub status "accepts", counted from
#      2 s into each run; the target is under 1% once the pool has grown to the busiest moment);
#   2. 1 KiB GETs at 32 client connections through a mapping to an HTTPS nginx that speaks
#      HTTP/2, and to the same nginx without HTTP/2, with the upstream connections each opened.
#   bench/upstream_pool_bench.sh [KELVO_CORE] [SECONDS]
# Needs nginx-light and wrk (scripts/install-deps.sh).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${1:-${KELVO_BUILD:-$ROOT/build/test}/kelvo-core/kelvo-core}
SECS=${2:-10}
UP_PORT=18180 H2_PORT=18543 H1_TLS_PORT=18544 STATUS_PORT=18181

source "$ROOT/bench/bench_env.sh"
ulimit -n 65536 2>/dev/null || true
head -c 1024 /dev/urandom > "$WORK/www/1k.txt"
bench_self_signed
bench_nginx "
  server { listen 127.0.0.1:$UP_PORT backlog=4096; root $WORK/www; }
  server { listen 127.0.0.1:$H2_PORT ssl http2; ssl_certificate $WORK/up.crt; ssl_certificate_key $WORK/up.key;
           http2_max_concurrent_streams 128; root $WORK/www; }
  server { listen 127.0.0.1:$H1_TLS_PORT ssl; ssl_certificate $WORK/up.crt; ssl_certificate_key $WORK/up.key;
           root $WORK/www; }
  server { listen 127.0.0.1:$STATUS_PORT; location / { stub_status; } }"
bench_core "$BIN"
sleep 0.3

accepts() { curl -s "http://127.0.0.1:$STATUS_PORT/" | awk 'NR == 3 { print $1 }'; }

# requests, rps, p99 (ms), errors of one wrk run: wrk_run URL CONNECTIONS THREADS
wrk_run() {
  BENCH_PATH=$1 taskset -c "$LOAD" wrk -t"$3" -c"$2" -d"${SECS}s" --timeout 5s -s "$ROOT/bench/proxy_wrk.lua" \
    "http://127.0.0.1:$PROXY_PORT/" | awk '/requests in/ { n = $1 } /^RESULT/ { print n, $2, $3, $4 }'
}

# One run, with the upstream connections opened after its first 2 s (a run that ends cancels
# the requests in flight, whose connections the next run opens again at its start): the
# requests of that window are the run's, in proportion. measure LABEL URL CONNECTIONS
measure() {
  local out=$WORK/wrk.out before after
  wrk_run "$2" "$3" 2 > "$out" &
  local wrk_pid=$!
  sleep 2
  before=$(accepts)
  wait "$wrk_pid"
  after=$(accepts)
  read -r n rps p99 err < "$out"
  local opened=$(( after - before - 1 ))  # the status request itself is one
  local window=$(echo "$n * ($SECS - 2) / $SECS" | bc -l)
  printf "%-28s %5d %9d %10.0f %8.1f %6d %9d %8.3f%%\n" "$1" "$3" "$n" "$rps" "$p99" "$err" "$opened" \
    "$(echo "100 * $opened / $window" | bc -l)"
}

printf "%-28s %5s %9s %10s %8s %6s %9s %9s\n" case conns requests req/s p99_ms errors upstream opened/req
URL1K="http://127.0.0.1:$UP_PORT/1k.txt"
# The first run grows the pool to the busiest moment; the second shows the steady state.
measure "plain http, warm-up" "$URL1K" 1024
measure "plain http, steady" "$URL1K" 1024

bench_app_mapping bench-h2.test "$H2_PORT"
measure "mapped to h2 upstream" "http://bench-h2.test/1k.txt" 32
measure "mapped to h2 upstream" "http://bench-h2.test/1k.txt" 32
kill "${PIDS[-1]}" 2>/dev/null || true  # the app client of the first mapping
bench_app_mapping bench-h1.test "$H1_TLS_PORT"
measure "mapped to https/1.1 upstream" "http://bench-h1.test/1k.txt" 32
measure "mapped to https/1.1 upstream" "http://bench-h1.test/1k.txt" 32
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
