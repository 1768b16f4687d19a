#!/usr/bin/env bash
# Hostile HTTP/2 peers of the recording proxy (kelvo-core), all on 127.0.0.1, an app client
# draining notifications:
#   1. HPACK bomb: one attacker sends h2c header blocks of one-byte references to a 4000-byte
#      table entry at about 0.7 MB/s, to the proxy port and then to the configuration port;
#      other clients (wrk, 4 connections) GET 1 KiB through the proxy meanwhile. Shown: their
#      p50/p90 without and with the attacker, and the service's CPU per KiB the attacker sent
#      (from a run of the attacker alone);
#   2. a 1 MiB response body that an h2 origin sends as 1-byte DATA frames, and a 1 MiB request
#      body that an h2c client sends as 1-byte DATA frames to the same origin: seconds each.
#   bench/h2_hostile_bench.sh [KELVO_CORE_BINARY] [SECONDS]
# Needs nginx-light, wrk, curl and openssl (scripts/install-deps.sh).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${1:-${KELVO_BUILD:-$ROOT/build/test}/kelvo-core/kelvo-core}
SECS=${2:-8}
UP_PORT=18380 RATE=700000
PEERS="$ROOT/bench/h2_hostile_peers.py"

source "$ROOT/bench/bench_env.sh"
source "$ROOT/bench/bench_cpu.sh"
head -c 1024 /dev/urandom > "$WORK/www/1k.txt"
bench_self_signed
bench_nginx "server { listen 127.0.0.1:$UP_PORT; root $WORK/www; }"
bench_core "$BIN"
echo "wrk.path = \"http://127.0.0.1:$UP_PORT/1k.txt\"" > "$WORK/gets.lua"
CONFIG_PORT=$(sed -n 's/.*kelvo-core ready .* config_addr=[^ ]*:\([0-9]*\) .*/\1/p' "$WORK/core.err")

# p50 and p90 in ms of 1 KiB GETs through the proxy for SECS seconds.
gets() {
  taskset -c "$LOAD" wrk -t1 -c4 -d"${SECS}s" --latency -s "$WORK/gets.lua" "http://127.0.0.1:$PROXY_PORT/" |
    awk 'function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; return v * 1000 }
         $1 == "50%" { p50 = ms($2) } $1 == "90%" { p90 = ms($2) } END { printf "p50 %.2f ms, p90 %.2f ms", p50, p90 }'
}

# The attacker against PORT for SECS seconds; prints the bytes it sent.
attack() { taskset -c "$LOAD" python3 "$PEERS" bomb "$1" "$SECS" "$RATE"; }

echo "HPACK bomb at $RATE B/s, GETs through the proxy at 4 connections"
echo "  without attacker: $(gets)"
for target in proxy config; do
  port=$PROXY_PORT
  [ "$target" = config ] && port=$CONFIG_PORT
  t0=$(cpu_ticks "$CORE_PID")
  sent=$(attack "$port")
  t1=$(cpu_ticks "$CORE_PID")
  cost=$(echo "($t1 - $t0) * 1000 / $CLK_TCK / ($sent / 1024)" | bc -l)
  attack "$port" > "$WORK/attack.out" &
  apid=$!
  sleep 0.2
  during=$(gets)
  wait "$apid"
  printf "  attacker on the %s port: %s; alone it sent %d KiB, service CPU %.3f ms per KiB\n" \
    "$target" "$during" $((sent / 1024)) "$cost"
done
echo

echo "1 MiB bodies in 1-byte DATA frames, through a mapping to an h2 origin"
python3 "$PEERS" drip-origin "$WORK/up.crt" "$WORK/up.key" "$WORK/drip.port" &
PIDS+=($!)
for _ in $(seq 100); do [ -s "$WORK/drip.port" ] && break; sleep 0.05; done
bench_app_mapping bench-drip.test "$(cat "$WORK/drip.port")"
for run in 1 2 3; do
  taskset -c "$LOAD" curl -s -o /dev/null -w '%{time_total} %{size_download} %{http_code}\n' \
    -x "http://127.0.0.1:$PROXY_PORT" http://bench-drip.test/drip
done | sort -n | sed -n 2p | awk '{ printf "  response body: %.3f s for %d bytes, status %s (median of 3)\n", $1, $2, $3 }'
for run in 1 2 3; do
  taskset -c "$LOAD" python3 "$PEERS" drip-upload "$PROXY_PORT" bench-drip.test
done | sort -n | sed -n 2p | awk '{ printf "  request body (h2c client): %.3f s, the origin read %s bytes (median of 3)\n", $1, $2 }'
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) (other work shares this machine)"
