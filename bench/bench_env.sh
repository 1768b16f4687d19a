# Shared set-up of the benchmark scripts (sourced): core pinning, a scratch folder cleaned on
# exit, an nginx upstream on 127.0.0.1, the real kelvo-core, and an app client that maps a
# domain to a TLS upstream and then drains notifications as the front-end would.

if [ "$(nproc)" -ge 8 ]; then LOAD=0,1 UP=2,3 PROXY=4-7; else LOAD=0 UP=1 PROXY=1; fi
# BENCH_CORES="LOAD UP PROXY" (taskset lists) moves a run off the default cores, so that two
# runs on one large machine need not share them.
if [ -n "${BENCH_CORES:-}" ]; then read -r LOAD UP PROXY <<< "$BENCH_CORES"; fi

# bench_free_port: a TCP port free on 127.0.0.1 now.
bench_free_port() { /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

WORK=$(mktemp -d)
chmod 755 "$WORK"
mkdir -p "$WORK/www" "$WORK/tmp" "$WORK/state"
PIDS=()
bench_cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$WORK/nginx.pid" ] && kill "$(cat "$WORK/nginx.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap bench_cleanup EXIT

# bench_self_signed: $WORK/up.crt and $WORK/up.key for the TLS upstream.
bench_self_signed() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$WORK/up.key" \
    -out "$WORK/up.crt" -days 30 -subj /CN=localhost 2>/dev/null
}

# bench_nginx SERVER_BLOCKS: nginx with 2 workers serving $WORK/www through the given servers.
bench_nginx() {
  chmod -R a+rX "$WORK/www"
  cat > "$WORK/nginx.conf" <<CONF
worker_processes 2;
pid $WORK/nginx.pid;
error_log $WORK/nginx.err warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  client_body_temp_path $WORK/tmp;
  proxy_temp_path $WORK/tmp;
  fastcgi_temp_path $WORK/tmp;
  uwsgi_temp_path $WORK/tmp;
  scgi_temp_path $WORK/tmp;
  $1
}
CONF
  taskset -c "$UP" nginx -c "$WORK/nginx.conf" -p "$WORK" -g "user $(id -un);"
}

# bench_tinyproxy PORT: tinyproxy, the peer that forwards without keeping anything.
bench_tinyproxy() {
  cat > "$WORK/tinyproxy.conf" <<CONF
Port $1
Listen 127.0.0.1
MaxClients 10000
LogLevel Critical
Timeout 600
CONF
  taskset -c "$PROXY" tinyproxy -d -c "$WORK/tinyproxy.conf" >/dev/null 2>&1 &
  PIDS+=($!)
}

# bench_core BINARY [NAME]: starts kelvo-core with the state folder $WORK/NAME (default
# "state") and its log in $WORK/NAME.err (the default's: $WORK/core.err); sets CORE_PID and
# PROXY_PORT.
bench_core() {
  local name=${2:-state}
  local log="$WORK/$name.err"
  [ "$name" = state ] && log="$WORK/core.err"
  KELVO_WIR_DISABLE_IO_THREAD=1 taskset -c "$PROXY" "$1" --state-dir "$WORK/$name" --proxy-port 0 \
    --config-port 0 2> "$log" &
  CORE_PID=$!
  PIDS+=($CORE_PID)
  for _ in $(seq 200); do grep -q "kelvo-core ready" "$log" 2>/dev/null && break; sleep 0.05; done
  PROXY_PORT=$(sed -n 's/.*kelvo-core ready proxy_addr=[^ ]*:\([0-9]*\) .*/\1/p' "$log")
  [ -n "$PROXY_PORT" ] || { cat "$log"; exit 1; }
}

# bench_app_mapping DOMAIN TLS_PORT [NAME]: maps DOMAIN to https://127.0.0.1:TLS_PORT
# ("insecure": the upstream's certificate is self-signed), which also makes its tunnels
# decrypted, on the core whose state folder is $WORK/NAME (default "state"). The client stays
# connected, reading notifications as a front-end does, unless BENCH_NO_FRONTEND=1.
# BENCH_MORE_MAPPINGS="DOMAIN=TLS_PORT ..." maps more domains the same way, in the same call.
bench_app_mapping() {
  local name=${3:-state}
  local out="$WORK/app.out"
  [ "$name" = state ] || out="$WORK/$name.app.out"
  python3 - "$WORK/$name/run/core.sock" "$1" "$2" > "$out" 2>&1 <<'PY' &
import json, os, socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])
f = s.makefile("rwb")
def call(i, m, p):
    f.write((json.dumps({"id": i, "method": m, "params": p}) + "\n").encode()); f.flush()
call(1, "hello", {"protocolVersion": 1, "clientKind": "app"})
pairs = [(sys.argv[2], sys.argv[3])] + [m.split("=", 1) for m in os.environ.get("BENCH_MORE_MAPPINGS", "").split()]
call(2, "mapping.replaceAll", {"mappings": [{"id": "b%d" % i, "domain": d,
     "upstream": "https://127.0.0.1:%s" % port, "tls": {"mode": "insecure"}} for i, (d, port) in enumerate(pairs)]})
print("connected", flush=True)
if os.environ.get("BENCH_NO_FRONTEND") == "1":  # leave once the mapping is in place
    for line in f:
        if json.loads(line).get("id") == 2:
            sys.exit(0)
for line in f:
    pass
PY
  PIDS+=($!)
  for _ in $(seq 100); do grep -q connected "$out" 2>/dev/null && break; sleep 0.05; done
  sleep 0.2
}
