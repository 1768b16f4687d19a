#!/usr/bin/env bash
# Fresh intercepted HTTPS connections per second, all on 127.0.0.1: one curl process loops over
# many URLs with --no-sessionid and "Connection: close", through kelvo-core (the tunnel is
# decrypted with a leaf from its root; the leaf is cached after the first connection) and, for
# comparison, straight to the TLS upstream. Prints connections per second and the median and
# p90 TLS-ready time (curl's time_appconnect) of each.
#   bench/tls_connect_bench.sh [KELVO_CORE_BINARY] [CONNECTIONS]
# Needs nginx-light, curl and openssl (scripts/install-deps.sh).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${1:-${KELVO_BUILD:-$ROOT/build}/kelvo-core/kelvo-core}
COUNT=${2:-2000}
TLS_PORT=18543

if [ "$(nproc)" -ge 8 ]; then LOAD=0,1 UP=2,3 PROXY=4-7; else LOAD=0 UP=1 PROXY=1; fi

WORK=$(mktemp -d)
chmod 755 "$WORK"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$WORK/nginx.pid" ] && kill "$(cat "$WORK/nginx.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/www" "$WORK/tmp" "$WORK/state"
head -c 1024 /dev/urandom > "$WORK/www/1k.txt"
chmod -R a+rX "$WORK/www"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$WORK/up.key" -out "$WORK/up.crt" \
  -days 30 -subj /CN=localhost 2>/dev/null

cat > "$WORK/nginx.conf" <<CONF
worker_processes 2;
pid $WORK/nginx.pid;
error_log $WORK/nginx.err warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $WORK/tmp;
  proxy_temp_path $WORK/tmp;
  fastcgi_temp_path $WORK/tmp;
  uwsgi_temp_path $WORK/tmp;
  scgi_temp_path $WORK/tmp;
  server { listen 127.0.0.1:$TLS_PORT ssl; root $WORK/www;
           ssl_certificate $WORK/up.crt; ssl_certificate_key $WORK/up.key; }
}
CONF
taskset -c "$UP" nginx -c "$WORK/nginx.conf" -p "$WORK" -g "user $(id -un);"

KELVO_WIR_DISABLE_IO_THREAD=1 taskset -c "$PROXY" "$BIN" --state-dir "$WORK/state" --proxy-port 0 --config-port 0 \
  2> "$WORK/core.err" &
PIDS+=($!)
for _ in $(seq 200); do grep -q "kelvo-core ready" "$WORK/core.err" 2>/dev/null && break; sleep 0.05; done
PROXY_PORT=$(sed -n 's/.*kelvo-core ready proxy_addr=[^ ]*:\([0-9]*\) .*/\1/p' "$WORK/core.err")
[ -n "$PROXY_PORT" ] || { cat "$WORK/core.err"; exit 1; }

# The front-end's part: map bench.test to the upstream (insecure: its certificate is
# self-signed), which also makes its tunnels decrypted; then stay connected and drain lines.
python3 - "$WORK/state/run/core.sock" "$TLS_PORT" > "$WORK/app.out" 2>&1 <<'PY' &
import json, socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])
f = s.makefile("rwb")
def call(i, m, p):
    f.write((json.dumps({"id": i, "method": m, "params": p}) + "\n").encode()); f.flush()
call(1, "hello", {"protocolVersion": 1, "clientKind": "app"})
call(2, "mapping.replaceAll", {"mappings": [{"id": "b", "domain": "bench.test",
     "upstream": "https://127.0.0.1:%s" % sys.argv[2], "tls": {"mode": "insecure"}}]})
print("connected", flush=True)
for line in f:
    pass
PY
PIDS+=($!)
for _ in $(seq 100); do grep -q connected "$WORK/app.out" 2>/dev/null && break; sleep 0.05; done
sleep 0.2

# run LABEL CURL_ARGS... : COUNT fresh connections in one curl process
run() {
  local label=$1; shift
  local start end
  start=$(date +%s.%N)
  taskset -c "$LOAD" curl -s --no-sessionid -H "Connection: close" -o /dev/null \
    -w '%{time_appconnect} %{http_code}\n' "$@" > "$WORK/$label.times"
  end=$(date +%s.%N)
  local ok
  ok=$(awk '$2 == 200' "$WORK/$label.times" | wc -l)
  sort -n "$WORK/$label.times" | awk -v n="$ok" -v t="$(echo "$end - $start" | bc -l)" -v l="$label" '
    $2 == 200 { a[++i] = $1 }
    END { printf "%-12s %7.0f connections/s  appconnect median %6.2f ms  p90 %6.2f ms  (%d ok)\n",
          l, n / t, a[int(i * 0.5) + 1] * 1000, a[int(i * 0.9) + 1] * 1000, n }'
}

urls() { for i in $(seq "$COUNT"); do printf '%s?%d\n' "$1" "$i"; done; }
mapfile -t DIRECT < <(urls "https://127.0.0.1:$TLS_PORT/1k.txt")
mapfile -t VIA < <(urls "https://bench.test/1k.txt")

# The first connection issues the leaf; it is cached for the rest.
curl -s -o /dev/null -x "http://127.0.0.1:$PROXY_PORT" --cacert "$WORK/state/ca/ca.crt" "https://bench.test/1k.txt"

echo "$COUNT fresh TLS connections, one curl process, --no-sessionid, Connection: close"
run direct -k "${DIRECT[@]}"
run intercepted -x "http://127.0.0.1:$PROXY_PORT" --cacert "$WORK/state/ca/ca.crt" "${VIA[@]}"
