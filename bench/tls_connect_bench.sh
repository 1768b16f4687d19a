#!/usr/bin/env bash
# Fresh intercepted HTTPS connections per second, all on 127.0.0.1: one curl process loops over
# many URLs with --no-sessionid and "Connection: close", through kelvo-core (the tunnel is
# decrypted with a leaf from its root; the leaf is cached after the first connection) and, for
# comparison, straight to the TLS upstream. Prints connections per second and the median and
# p90 TLS-ready time (curl's time_appconnect) of each. HTTP/1.1 is asked for: over HTTP/2 (which
# the proxy offers inside the tunnel) "Connection: close" means nothing and curl would reuse one
# connection for every URL.
#   bench/tls_connect_bench.sh [KELVO_CORE_BINARY] [CONNECTIONS]
# Needs nginx-light, curl and openssl (scripts/install-deps.sh).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${1:-${KELVO_BUILD:-$ROOT/build/test}/kelvo-core/kelvo-core}
COUNT=${2:-2000}
TLS_PORT=18543

source "$ROOT/bench/bench_env.sh"
head -c 1024 /dev/urandom > "$WORK/www/1k.txt"
bench_self_signed
bench_nginx "server { listen 127.0.0.1:$TLS_PORT ssl; root $WORK/www;
            ssl_certificate $WORK/up.crt; ssl_certificate_key $WORK/up.key; }"
bench_core "$BIN"
bench_app_mapping bench.test "$TLS_PORT"

# run LABEL CURL_ARGS... : COUNT fresh connections in one curl process
run() {
  local label=$1; shift
  local start end
  start=$(date +%s.%N)
  taskset -c "$LOAD" curl -s --http1.1 --no-sessionid -H "Connection: close" \
    -w '%{time_appconnect} %{http_code}\n' "$@" > "$WORK/$label.times"
  end=$(date +%s.%N)
  local ok
  ok=$(awk '$2 == 200' "$WORK/$label.times" | wc -l)
  sort -n "$WORK/$label.times" | awk -v n="$ok" -v t="$(echo "$end - $start" | bc -l)" -v l="$label" '
    $2 == 200 { a[++i] = $1 }
    END { printf "%-12s %7.0f connections/s  appconnect median %6.2f ms  p90 %6.2f ms  (%d ok)\n",
          l, n / t, a[int(i * 0.5) + 1] * 1000, a[int(i * 0.9) + 1] * 1000, n }'
}

# Each URL with its own "-o /dev/null", so only the -w lines reach the times file.
urls() { for i in $(seq "$COUNT"); do printf -- '-o\n/dev/null\n%s?%d\n' "$1" "$i"; done; }
mapfile -t DIRECT < <(urls "https://127.0.0.1:$TLS_PORT/1k.txt")
mapfile -t VIA < <(urls "https://bench.test/1k.txt")

# The first connection issues the leaf; it is cached for the rest.
curl -s -o /dev/null -x "http://127.0.0.1:$PROXY_PORT" --cacert "$WORK/state/ca/ca.crt" "https://bench.test/1k.txt"

echo "$COUNT fresh TLS connections, one curl process, --no-sessionid, Connection: close"
run direct -k "${DIRECT[@]}"
run intercepted -x "http://127.0.0.1:$PROXY_PORT" --cacert "$WORK/state/ca/ca.crt" "${VIA[@]}"
