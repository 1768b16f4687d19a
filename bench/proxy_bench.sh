#!/usr/bin/env bash
# Throughput of the proxy against direct access and tinyproxy, all on 127.0.0.1.
#   bench/proxy_bench.sh [PROXY_BINARY] [SECONDS]
# PROXY_BINARY is kelvo-core (the default, under $KELVO_BUILD, default build/test, where
# scripts/test.sh builds), or any program
# taking "--port N", such as the framework's pass-through example kelvo-intercept/intercept_passthrough. Needs nginx-light, tinyproxy and wrk (scripts/install-deps.sh).
# Cores: upstream on 2-3, proxies on 4-7, load generator on 0-1 (on a 2-core machine: load on 0,
# everything else on 1).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${1:-${KELVO_BUILD:-$ROOT/build/test}/kelvo-core/kelvo-core}
SECS=${2:-5}
UP_PORT=18080 KELVO_PORT=13130 TINY_PORT=13128

if [ "$(nproc)" -ge 8 ]; then
  LOAD=0,1 UP=2,3 PROXY=4-7 PROXY_THREADS=4
else
  LOAD=0 UP=1 PROXY=1 PROXY_THREADS=1
fi

source "$ROOT/bench/bench_env.sh"
head -c 1024 /dev/urandom > "$WORK/www/1k.txt"
truncate -s 100M "$WORK/www/100m.bin"
truncate -s 1G "$WORK/www/1g.bin"
cat "$WORK/www/"*.bin > /dev/null  # in the page cache before the first (direct) download
bench_nginx "server { listen 127.0.0.1:$UP_PORT; root $WORK/www; }"

bench_tinyproxy "$TINY_PORT"

if [ "$(basename "$BIN")" = kelvo-core ]; then
  bench_core "$BIN"
  KELVO_PORT=$PROXY_PORT KELVO_PID=$CORE_PID
else
  INTERCEPT_THREADS=$PROXY_THREADS taskset -c "$PROXY" "$BIN" --port "$KELVO_PORT" > "$WORK/kelvo.out" 2>&1 &
  KELVO_PID=$!
  PIDS+=($KELVO_PID)
fi

wait_port() {
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  exit 1
}
wait_port $UP_PORT; wait_port $KELVO_PORT; wait_port $TINY_PORT

# rps and p99 (ms) of one run: wrk_run PORT PATH CONNECTIONS
wrk_run() {
  local threads=$(( $3 < 2 ? 1 : 2 ))
  BENCH_PATH=$2 taskset -c "$LOAD" wrk -t"$threads" -c"$3" -d"${SECS}s" -s "$ROOT/bench/proxy_wrk.lua" \
    "http://127.0.0.1:$1/" | awk '/^RESULT/ { print $2, $3, $4 }'
}

# MB/s of one download through an optional proxy: download URL [PROXY_PORT]
download() {
  local args=(-s -o /dev/null -w '%{speed_download}')
  [ -n "${2:-}" ] && args+=(-x "http://127.0.0.1:$2")
  taskset -c "$LOAD" curl "${args[@]}" "$1" | awk '{ printf "%.0f", $1 / 1e6 }'
}

URL1K="http://127.0.0.1:$UP_PORT/1k.txt"
echo "1 KiB GET, ${SECS}s per run; ratio = rps / direct rps"
printf "%-10s %5s %12s %8s %10s %7s\n" target conns req/s ratio p99_ms errors
for conns in 1 32; do
  read -r d_rps d_p99 d_err <<< "$(wrk_run $UP_PORT /1k.txt $conns)"
  printf "%-10s %5d %12.0f %8.2f %10.3f %7d\n" direct "$conns" "$d_rps" 1 "$d_p99" "$d_err"
  for t in kelvo:$KELVO_PORT tinyproxy:$TINY_PORT; do
    read -r rps p99 err <<< "$(wrk_run "${t#*:}" "$URL1K" $conns)"
    printf "%-10s %5d %12.0f %8.2f %10.3f %7d\n" "${t%%:*}" "$conns" "$rps" "$(echo "$rps / $d_rps" | bc -l)" "$p99" "$err"
  done
done

echo
echo "100 MB download, MB/s"
printf "%-10s %8s\n" direct "$(download "http://127.0.0.1:$UP_PORT/100m.bin")"
printf "%-10s %8s\n" kelvo "$(download "http://127.0.0.1:$UP_PORT/100m.bin" $KELVO_PORT)"
printf "%-10s %8s\n" tinyproxy "$(download "http://127.0.0.1:$UP_PORT/100m.bin" $TINY_PORT)"

echo
hwm() { awk '/VmHWM/ { print $2 }' "/proc/$KELVO_PID/status"; }
before=$(hwm)
speed=$(download "http://127.0.0.1:$UP_PORT/1g.bin" $KELVO_PORT)
after=$(hwm)
echo "1 GiB download through kelvo: $speed MB/s, peak RSS growth $(( (after - before) / 1024 )) MiB"
