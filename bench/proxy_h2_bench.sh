#!/usr/bin/env bash
# HTTP/2 clients of the recording proxy (kelvo-core), all on 127.0.0.1, recording on:
#   1. 1 KiB GETs multiplexed over one intercepted h2 connection (curl --http2 --parallel through
#      a CONNECT tunnel, and h2load through a tunnel that socat opens), and over one
#      prior-knowledge h2c connection on the proxy port (h2load); requests per CPU-second;
#   2. a 100 MB download over intercepted h2 beside the same over intercepted HTTP/1.1: MB/s,
#      their ratio and the service's RSS growth; then each side of the proxy apart (h2 or
#      HTTP/1.1 to the client, h2 or HTTP/1.1 from the origin) and curl straight to the origin;
#   3. 1000 idle h2 client connections: memory each, and the multiplexed GETs again beside them.
#   bench/proxy_h2_bench.sh [--download] [KELVO_CORE_BINARY] [REQUESTS]
# --download runs 2 alone (and its mitmdump peer).
# mitmdump, when installed, is the peer of 1 and 2, run after kelvo-core.
# Needs nginx-light, curl, nghttp2-client (h2load), socat and openssl (scripts/install-deps.sh).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
ONLY_DOWNLOAD=0
if [ "${1:-}" = --download ]; then ONLY_DOWNLOAD=1; shift; fi
BIN=${1:-${KELVO_BUILD:-$ROOT/build/test}/kelvo-core/kelvo-core}
N=${2:-5000}
UP_PORT=18280 TLS_PORT=18543 FWD_PORT=18544 H1_TLS_PORT=18545 MITM_PORT=13130

source "$ROOT/bench/bench_env.sh"
source "$ROOT/bench/bench_cpu.sh"
head -c 1024 /dev/urandom > "$WORK/www/1k.txt"
truncate -s 100M "$WORK/www/100M.bin"
cat "$WORK/www/100M.bin" > /dev/null
bench_self_signed
bench_nginx "server { listen 127.0.0.1:$UP_PORT; root $WORK/www; }
  server { listen 127.0.0.1:$TLS_PORT ssl http2; root $WORK/www;
           ssl_certificate $WORK/up.crt; ssl_certificate_key $WORK/up.key; }
  server { listen 127.0.0.1:$H1_TLS_PORT ssl; root $WORK/www;
           ssl_certificate $WORK/up.crt; ssl_certificate_key $WORK/up.key; }"
bench_core "$BIN"
BENCH_MORE_MAPPINGS="h1.bench.test=$H1_TLS_PORT" bench_app_mapping bench.test "$TLS_PORT"
rss_kib() { awk '/VmRSS/ { print $2 }' "/proc/$CORE_PID/status"; }

for i in $(seq "$N"); do echo "url = https://bench.test/1k.txt"; echo "output = /dev/null"; done > "$WORK/urls.txt"
# curl 7.88 itself fails some runs of parallel h2 through a tunnel ("send: no filter connected",
# then aborts the rest): only answered GETs over h2 are counted.
multiplexed() {  # answered req/s of N GETs over one intercepted h2 connection
  local t0 t1 ok
  t0=$(date +%s.%N)
  ok=$(taskset -c "$LOAD" curl -s --no-progress-meter --http2 --parallel --parallel-max 64 \
    -x "http://127.0.0.1:$PROXY_PORT" --cacert "$WORK/state/ca/ca.crt" -K "$WORK/urls.txt" \
    -w '%{http_version} %{http_code}\n' 2>/dev/null | grep -c '^2 200' || true)
  t1=$(date +%s.%N)
  echo "$ok / ($t1 - $t0)" | bc -l | awk -v ok="$ok" '{ printf "%.0f %d", $1, ok }'
}

if [ "$ONLY_DOWNLOAD" = 0 ]; then
echo "1 KiB GETs, $N multiplexed on one intercepted h2 connection (curl, 64 at once), recorded"
for run in 1 2 3; do multiplexed; echo; done | sort -n | sed -n 2p |
  awk -v n="$N" '{ printf "  %s req/s, %d of %d answered (median of 3)\n", $1, $2, n }'
echo "1 KiB GETs, $N on one prior-knowledge h2c connection (h2load, 64 streams at once), recorded"
taskset -c "$LOAD" h2load -n "$N" -c 1 -m 64 -H ":authority: 127.0.0.1:$UP_PORT" \
  "http://127.0.0.1:$PROXY_PORT/1k.txt" | awk '/^finished in/ { print "  " $0 } /^requests:/ { print "  " $0 }'
echo "  for comparison, h2load straight to the upstream:"
taskset -c "$LOAD" h2load -n "$N" -c 1 -m 64 "https://127.0.0.1:$TLS_PORT/1k.txt" 2>/dev/null |
  awk '/^finished in/ { print "  direct h2 over TLS: " $0 } /^requests:/ { print "  " $0 }'
echo

fi

# h2load through a CONNECT tunnel: socat opens it to PROXY (port PROXY_PORT) for AUTHORITY and
# h2load speaks TLS inside it. Prints req/s and requests per CPU-second of PID.
#   tunnelled_h2load PROXY_PORT AUTHORITY PID
tunnelled_h2load() {
  taskset -c "$LOAD" socat "TCP-LISTEN:$FWD_PORT,bind=127.0.0.1,reuseaddr,nodelay" \
    "PROXY:127.0.0.1:$2,proxyport=$1,nodelay" &
  local fwd=$! t0 t1
  sleep 0.3
  t0=$(cpu_ticks "$3")
  taskset -c "$LOAD" h2load -n "$N" -c 1 -m 64 -H ":authority: ${2%:443}" "https://127.0.0.1:$FWD_PORT/1k.txt" \
    > "$WORK/h2load.out" 2>&1 || true
  t1=$(cpu_ticks "$3")
  kill "$fwd" 2>/dev/null || true
  wait "$fwd" 2>/dev/null || true
  awk -v t="$((t1 - t0))" -v hz="$CLK_TCK" '/^finished in/ { rps = $4 } /^requests:/ { done = $8 }
    END { printf "%.0f req/s, %d succeeded, %.0f req/CPU-s\n", rps, done, (t > 0 ? done / (t / hz) : 0) }' \
    "$WORK/h2load.out"
}
if [ "$ONLY_DOWNLOAD" = 0 ]; then
echo "1 KiB GETs, $N on one intercepted h2 connection (h2load through a CONNECT tunnel, 64 streams at once), recorded"
for run in 1 2 3; do tunnelled_h2load "$PROXY_PORT" bench.test:443 "$CORE_PID"; done | sort -n | sed -n 2p |
  sed 's/^/  kelvo-core: /; s/$/ (median of 3)/'
echo
fi

# MB/s of one 100 MB download through the proxy on PORT (none: straight):
#   once PORT URL CURL_OPTIONS...
once() {
  local port=$1 url=$2 via=()
  shift 2
  [ "$port" = none ] || via=(-x "http://127.0.0.1:$port")
  taskset -c "$LOAD" curl -s -o /dev/null -w '%{speed_download}\n' "${via[@]}" "$@" "$url" | awk '{ printf "%.0f\n", $1 / 1e6 }'
}
median3() { printf '%s\n' "$@" | sort -n | sed -n 2p; }
# The median of 3: download PORT URL CURL_OPTIONS...
download() { median3 "$(once "$@")" "$(once "$@")" "$(once "$@")"; }
echo "100 MB over intercepted h2 and over intercepted HTTP/1.1 (flows recorded)"
ca=(--cacert "$WORK/state/ca/ca.crt")
before=$(rss_kib)
# In turns (h2, HTTP/1.1, h2, ...), so that a change in the machine's load meets both alike.
h2_runs=() h1_runs=()
for run in 1 2 3; do
  h2_runs+=("$(once "$PROXY_PORT" https://bench.test/100M.bin --http2 "${ca[@]}")")
  h1_runs+=("$(once "$PROXY_PORT" https://bench.test/100M.bin --http1.1 "${ca[@]}")")
done
over_h2=$(median3 "${h2_runs[@]}")
over_h1=$(median3 "${h1_runs[@]}")
after=$(rss_kib)
printf "  kelvo-core: h2 %s MB/s, HTTP/1.1 %s MB/s, ratio %.2f (medians of 3)\n" "$over_h2" "$over_h1" \
  "$(echo "$over_h2 / $over_h1" | bc -l)"
printf "  RSS %d MiB before, %d MiB after: growth %d MiB\n" $((before / 1024)) $((after / 1024)) $(((after - before) / 1024))
echo "  each side apart (client side / origin side), MB/s:"
echo "    h2 / HTTP/1.1 $(download "$PROXY_PORT" https://h1.bench.test/100M.bin --http2 "${ca[@]}")," \
  "HTTP/1.1 / HTTP/1.1 $(download "$PROXY_PORT" https://h1.bench.test/100M.bin --http1.1 "${ca[@]}")," \
  "h2 / h2 $over_h2, HTTP/1.1 / h2 $over_h1"
echo "  curl straight to the origin: h2 $(download none "https://127.0.0.1:$TLS_PORT/100M.bin" --http2 -k) MB/s," \
  "HTTP/1.1 $(download none "https://127.0.0.1:$H1_TLS_PORT/100M.bin" --http1.1 -k) MB/s"
echo "  load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo

if [ "$ONLY_DOWNLOAD" = 0 ]; then
echo "1000 idle h2 client connections (prior knowledge, SETTINGS exchanged)"
before=$(rss_kib)
python3 - "$PROXY_PORT" "$WORK/idle.ready" <<'PY' &
import socket, sys, time
conns = []
for _ in range(1000):
    s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
    s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00")
    conns.append(s)
time.sleep(1)
for s in conns:
    s.sendall(b"\x00\x00\x00\x04\x01\x00\x00\x00\x00")  # SETTINGS ACK
open(sys.argv[2], "w").close()
time.sleep(40)
PY
IDLE_PID=$!
PIDS+=($IDLE_PID)
for _ in $(seq 600); do [ -f "$WORK/idle.ready" ] && break; sleep 0.1; done
sleep 1
after=$(rss_kib)
printf "  RSS %d KiB before, %d KiB with them: %.1f KiB each\n" "$before" "$after" "$(echo "($after - $before) / 1000" | bc -l)"
echo "  beside them: $(multiplexed | awk '{ print $1 " req/s, " $2 }') answered, multiplexed GETs as above"
kill "$IDLE_PID" 2>/dev/null || true
fi
kill "$CORE_PID" 2>/dev/null || true

if command -v mitmdump >/dev/null; then
  echo
  echo "peer: mitmdump, intercepting, the upstream's certificate unchecked"
  taskset -c "$PROXY" mitmdump -q --listen-host 127.0.0.1 -p "$MITM_PORT" --set confdir="$WORK/mitm" \
    --set ssl_insecure=true --set stream_large_bodies=2m > "$WORK/mitm.log" 2>&1 &
  MITM_PID=$!
  PIDS+=($MITM_PID)
  for _ in $(seq 100); do [ -f "$WORK/mitm/mitmproxy-ca-cert.pem" ] && break; sleep 0.1; done
  sleep 1
  [ "$ONLY_DOWNLOAD" = 1 ] ||
    echo "  1 KiB GETs, h2load through a CONNECT tunnel: $(tunnelled_h2load "$MITM_PORT" "127.0.0.1:$TLS_PORT" "$MITM_PID")"
  m2=$(download "$MITM_PORT" "https://127.0.0.1:$TLS_PORT/100M.bin" --http2 -k)
  m1=$(download "$MITM_PORT" "https://127.0.0.1:$TLS_PORT/100M.bin" --http1.1 -k)
  echo "  100 MB: h2 $m2 MB/s, HTTP/1.1 $m1 MB/s"
fi
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
