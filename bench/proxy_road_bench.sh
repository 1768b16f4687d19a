#!/usr/bin/env bash
# The recording proxy (kelvo-core) on its main road, all on 127.0.0.1:
#   1. plain HTTP, recording on, 32 connections, 1 KiB GET: requests/s as a ratio to direct, with
#      tinyproxy (which keeps nothing) beside it;
#   2. downloads of 10 MB, 100 MB and 1 GB through an intercepted HTTPS tunnel, flow recorded;
#   3. RSS after 10,000 recorded flows of 64 KiB bodies, against the idle figure (run first, so
#      that the other loads leave nothing behind in it).
#   bench/proxy_road_bench.sh [KELVO_CORE_BINARY] [SECONDS]
# ROAD_CASES picks cases by name ("rss plain download", the default: all three).
# Needs nginx-light, tinyproxy, wrk, curl and openssl (scripts/install-deps.sh).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${1:-${KELVO_BUILD:-$ROOT/build/test}/kelvo-core/kelvo-core}
SECS=${2:-5}
UP_PORT=18180 TLS_PORT=18443 TINY_PORT=13138

source "$ROOT/bench/bench_env.sh"
head -c 1024 /dev/urandom > "$WORK/www/1k.txt"
head -c 65536 /dev/urandom > "$WORK/www/64k.bin"
for s in 10M 100M 1G; do truncate -s $s "$WORK/www/$s.bin"; done
cat "$WORK/www/"*.bin > /dev/null  # in the page cache before the first download
bench_self_signed
bench_nginx "server { listen 127.0.0.1:$UP_PORT; root $WORK/www; }
  server { listen 127.0.0.1:$TLS_PORT ssl; root $WORK/www;
           ssl_certificate $WORK/up.crt; ssl_certificate_key $WORK/up.key; }"
bench_core "$BIN"
bench_app_mapping bench.test "$TLS_PORT"
bench_tinyproxy "$TINY_PORT"

wrk_run() {  # PORT PATH CONNECTIONS -> rps p99_ms errors
  BENCH_PATH=$2 taskset -c "$LOAD" wrk -t2 -c"$3" -d"${SECS}s" -s "$ROOT/bench/proxy_wrk.lua" \
    "http://127.0.0.1:$1/" | awk '/^RESULT/ { print $2, $3, $4 }'
}
rss_kib() { awk '/VmRSS/ { print $2 }' "/proc/$CORE_PID/status"; }

road_case() { [[ " ${ROAD_CASES:-rss plain download} " == *" $1 "* ]]; }

if road_case rss; then
idle=$(rss_kib)
echo "RSS: 10,000 recorded flows of 64 KiB, first, from the idle service"
BENCH_PATH="http://127.0.0.1:$UP_PORT/64k.bin" taskset -c "$LOAD" wrk -t1 -c1 -d60s \
  -s "$ROOT/bench/proxy_road_count.lua" "http://127.0.0.1:$PROXY_PORT/" > /dev/null
sleep 0.5
after=$(rss_kib)
# The store keeps the last 2000 flows and 64 MiB of bodies: about 64 MiB + 2000 x 2 KiB = 68 MiB.
printf "idle %d MiB, after 10,000 flows %d MiB: growth %d MiB (target about 68 MiB)\n" \
  $((idle / 1024)) $((after / 1024)) $(((after - idle) / 1024))
echo
fi

if road_case plain; then
echo "1 KiB GET, 32 connections, ${SECS}s, recording on"
read -r d_rps d_p99 d_err <<< "$(wrk_run $UP_PORT /1k.txt 32)"
read -r k_rps k_p99 k_err <<< "$(wrk_run "$PROXY_PORT" "http://127.0.0.1:$UP_PORT/1k.txt" 32)"
read -r t_rps t_p99 t_err <<< "$(wrk_run "$TINY_PORT" "http://127.0.0.1:$UP_PORT/1k.txt" 32)"
printf "%-9s %10.0f req/s  p99 %7.3f ms  errors %d\n" direct "$d_rps" "$d_p99" "$d_err"
for row in "kelvo $k_rps $k_p99 $k_err" "tinyproxy $t_rps $t_p99 $t_err"; do
  read -r name rps p99 err <<< "$row"
  printf "%-9s %10.0f req/s  p99 %7.3f ms  errors %d  ratio %.3f\n" "$name" "$rps" "$p99" "$err" \
    "$(echo "$rps / $d_rps" | bc -l)"
done
echo
fi

road_case download || exit 0
echo "download through an intercepted HTTPS tunnel (flow recorded)"
# Three runs of each size (the machine is shared, single runs vary); the median is printed.
for s in 10M 100M 1G; do
  for run in 1 2 3; do
    taskset -c "$LOAD" curl -s -o /dev/null -w '%{speed_download} %{time_total} %{http_code}\n' \
      -x "http://127.0.0.1:$PROXY_PORT" --cacert "$WORK/state/ca/ca.crt" "https://bench.test/$s.bin"
  done | sort -n | sed -n 2p | {
    read -r speed total code
    printf "%-5s %8.0f MB/s  %7.3f s  status %s  (median of 3)\n" "$s" "$(echo "$speed / 1000000" | bc -l)" "$total" "$code"
  }
done

speed() { taskset -c "$LOAD" curl -s -o /dev/null -w '%{speed_download}' "$@" | awk '{ printf "%.0f", $1 / 1e6 }'; }
echo "for comparison, 100M: direct HTTPS $(speed -k "https://127.0.0.1:$TLS_PORT/100M.bin") MB/s," \
  "plain HTTP through kelvo $(speed -x "http://127.0.0.1:$PROXY_PORT" "http://127.0.0.1:$UP_PORT/100M.bin") MB/s"

