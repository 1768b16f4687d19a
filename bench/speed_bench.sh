#!/usr/bin/env bash
# Speed and scale of the recording proxy beside its peers, all on 127.0.0.1, one run each:
#   plain     1 KiB GETs on 32 connections, recorded, with an app client draining notifications:
#             req/s as a ratio to direct nginx, and requests per CPU-second of the proxy, beside
#             Traffic Server, tinyproxy, squid, mitmdump and mitmweb (each after WARM_SECS,
#             default 2, of the same load unmeasured); kelvo, Traffic Server and squid take
#             PLAIN_ROUNDS (default 3) turns each and their medians are compared;
#   download  100 MB and 1 GB through an intercepted HTTPS tunnel against direct HTTPS, beside
#             mitmdump intercepting; direct and kelvo take DOWNLOAD_ROUNDS (default 3) turns per
#             size and the medians of their ratios are given;
#   burst     1 KiB GETs on 1024 connections opened at once: p99, errors and the kernel's
#             listen-queue overflows, beside Traffic Server and squid; kelvo twice (the first run also grows its
#             pool of upstream connections);
#   idle      10,000 idle client connections: time until all are accepted, memory per
#             connection, and the 32-connection rate meanwhile (kelvo on a fresh core, its
#             rate beside the rate after the connections close); squid beside;
#   list      "flow.list" of 2000 flows over the socket, the whole reply read.
#   bench/speed_bench.sh [KELVO_CORE_BINARY] [SECONDS]
# SPEED_CASES picks cases by name (default: "plain burst download idle list"). Needs nginx-light,
# tinyproxy, wrk, curl and openssl (scripts/install-deps.sh); trafficserver, squid-openssl and
# mitmproxy (peers) and iproute2 (nstat, the burst case's overflow counter) are installed here
# when missing.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${1:-${KELVO_BUILD:-$ROOT/build/test}/kelvo-core/kelvo-core}
SECS=${2:-5}
PY=/usr/bin/python3
CLIENTS="$ROOT/bench/speed_clients.py"
IDLE_N=10000

if ! command -v squid > /dev/null || ! command -v mitmdump > /dev/null || ! command -v nstat > /dev/null ||
   ! command -v traffic_server > /dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends trafficserver squid-openssl mitmproxy \
    iproute2 > /dev/null
fi
ulimit -n "$(ulimit -Hn)"  # 10,000 connections on each side

source "$ROOT/bench/bench_env.sh"
UP_PORT=$(bench_free_port) TLS_PORT=$(bench_free_port)

head -c 1024 /dev/urandom > "$WORK/www/1k.txt"
for s in 100M 1G; do truncate -s $s "$WORK/www/$s.bin"; done
cat "$WORK/www/"*.bin > /dev/null
bench_self_signed
bench_nginx "server { listen 127.0.0.1:$UP_PORT backlog=4096; root $WORK/www; }
  server { listen 127.0.0.1:$TLS_PORT ssl backlog=4096; root $WORK/www;
           ssl_certificate $WORK/up.crt; ssl_certificate_key $WORK/up.key; }"
bench_core "$BIN"
bench_app_mapping bench.test "$TLS_PORT"
APP_PID=${PIDS[-1]}

speed_case() { [[ " ${SPEED_CASES:-plain burst download idle list} " == *" $1 "* ]]; }
ticks() {  # PID: utime+stime of the process and its children, in clock ticks
  local total=0 p
  for p in $1 $(pgrep -P "$1" || true); do
    [ -r "/proc/$p/stat" ] || continue
    total=$((total + $(sed 's/.*) //' "/proc/$p/stat" | awk '{ print $12 + $13 }')))
  done
  echo $total
}
rss_kib() { awk '/VmRSS/ { print $2 }' "/proc/$1/status"; }
wrk_run() {  # PORT PATH CONNECTIONS -> rps p99_ms errors
  BENCH_PATH=$2 taskset -c "$LOAD" wrk -t2 -c"$3" -d"${SECS}s" --timeout 5s -s "$ROOT/bench/proxy_wrk.lua" \
    "http://127.0.0.1:$1/" | awk '/^RESULT/ { print $2, $3, $4 }'
}
wait_port() {
  for _ in $(seq 300); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done
  echo "nothing listens on port $1" >&2
  exit 1
}

# Peers, each started for its own run and stopped after it. Sets PEER_PID and PEER_PORT.
start_tinyproxy() {
  PEER_PORT=$(bench_free_port)
  bench_tinyproxy "$PEER_PORT"
  PEER_PID=${PIDS[-1]}
}
start_squid() {
  PEER_PORT=$(bench_free_port)
  mkdir -p "$WORK/squid"
  chown proxy "$WORK/squid" 2>/dev/null || true
  cat > "$WORK/squid.conf" <<CONF
http_port 127.0.0.1:$PEER_PORT
http_access allow all
cache deny all
access_log none
cache_log $WORK/squid/cache.log
pid_filename $WORK/squid/squid.pid
coredump_dir $WORK/squid
max_filedescriptors 16384
shutdown_lifetime 0 seconds
CONF
  taskset -c "$PROXY" squid -N -f "$WORK/squid.conf" > /dev/null 2>&1 &
  PEER_PID=$!
  PIDS+=($PEER_PID)
}
# Traffic Server as a forward proxy that keeps client and origin connections alive, with no
# cache, no logs and 3 threads for the proxy's cores.
start_ts() {
  PEER_PORT=$(bench_free_port)
  PROXY_CONFIG_HTTP_SERVER_PORTS=$PEER_PORT PROXY_CONFIG_URL_REMAP_REMAP_REQUIRED=0 PROXY_CONFIG_HTTP_CACHE_HTTP=0 \
    PROXY_CONFIG_LOG_LOGGING_ENABLED=0 PROXY_CONFIG_EXEC_THREAD_AUTOCONFIG=0 PROXY_CONFIG_EXEC_THREAD_LIMIT=3 \
    PROXY_CONFIG_HTTP_INSERT_REQUEST_VIA_STR=0 PROXY_CONFIG_HTTP_INSERT_CLIENT_IP=0 \
    PROXY_CONFIG_HTTP_INSERT_SQUID_X_FORWARDED_FOR=0 PROXY_CONFIG_NET_CONNECTIONS_THROTTLE=60000 \
    taskset -c "$PROXY" traffic_server > "$WORK/ts.out" 2>&1 &
  PEER_PID=$!
  PIDS+=($PEER_PID)
}
start_mitm() {  # mitmdump or mitmweb
  PEER_PORT=$(bench_free_port)
  local extra=()
  [ "$1" = mitmweb ] && extra=(--web-host 127.0.0.1 --web-port "$(bench_free_port)" --set web_open_browser=false)
  taskset -c "$PROXY" "$1" --listen-host 127.0.0.1 -p "$PEER_PORT" --set confdir="$WORK/mitm" \
    --ssl-insecure --set stream_large_bodies=2m -q "${extra[@]}" > /dev/null 2>&1 &
  PEER_PID=$!
  PIDS+=($PEER_PID)
}
stop_peer() { kill "$PEER_PID" 2>/dev/null || true; wait "$PEER_PID" 2>/dev/null || true; }

# One 32-connection run through PORT of process PID: "rps p99 errors cpu_s". Every proxy first
# gets WARM_SECS of the same load, unmeasured, so that what is measured is its steady state
# (its pools, heaps and caches grown), not its start.
measured_run() {
  local t0 t1 r
  if [ "${WARM_SECS:-2}" != 0 ]; then
    SECS=${WARM_SECS:-2} wrk_run "$1" "http://127.0.0.1:$UP_PORT/1k.txt" 32 > /dev/null
  fi
  t0=$(ticks "$2")
  r=$(wrk_run "$1" "http://127.0.0.1:$UP_PORT/1k.txt" 32)
  t1=$(ticks "$2")
  echo "$r $(echo "($t1 - $t0) / $(getconf CLK_TCK)" | bc -l)"
}
per_cpu() { echo "$1 * $SECS / ($2 + 0.0001)" | bc -l; }  # RPS CPU_S -> requests per CPU-second
row() {  # NAME RPS P99 ERR CPU DIRECT_RPS
  printf "%-10s %9.0f req/s  p99 %8.3f ms  errors %-5d ratio %.3f  %8.0f req per CPU-s\n" \
    "$1" "$2" "$3" "$4" "$(echo "$2 / $6" | bc -l)" "$(per_cpu "$2" "$5")"
}
lagged() { grep -c "lagged" "$WORK/core.err" || true; }

# Of the CPU time this machine's processes wanted since SNAPSHOT (a "wanted steal" pair of
# clock ticks from /proc/stat), the share that the host gave to others: on a shared host it
# moves every figure, a threaded proxy's the most.
cpu_ticks() { awk '/^cpu / { print $2 + $3 + $4 + $7 + $8 + $9, $9 }' /proc/stat; }
stolen_since() {
  local w0 s0 w1 s1
  read -r w0 s0 <<< "$1"
  read -r w1 s1 <<< "$(cpu_ticks)"
  echo "100 * ($s1 - $s0) / ($w1 - $w0 + 1)" | bc -l
}
RUN_TICKS=$(cpu_ticks)
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores, shared machine)"
wait_port "$UP_PORT"
read -r d_rps d_p99 d_err <<< "$(wrk_run "$UP_PORT" /1k.txt 32)"

median() { printf "%s\n" "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
if speed_case plain; then
  rounds=${PLAIN_ROUNDS:-3}
  echo "1 KiB GET, 32 connections, ${SECS}s, recorded, an app client draining notifications"
  echo "(kelvo, Traffic Server and squid take turns, $rounds windows each, since this machine's speed drifts;"
  echo "then medians; direct is measured before each kelvo turn too)"
  printf "%-10s %9.0f req/s  p99 %8.3f ms  errors %d\n" direct "$d_rps" "$d_p99" "$d_err"
  k_rps=() k_cpu=() k_ratio=() s_cpu=() t_rps=() t_cpu=() t_ratio=()
  plain_ticks=$(cpu_ticks)
  for i in $(seq "$rounds"); do
    read -r dr _ <<< "$(wrk_run "$UP_PORT" /1k.txt 32)"
    read -r rps p99 err cpu <<< "$(measured_run "$PROXY_PORT" "$CORE_PID")"
    row "kelvo $i" "$rps" "$p99" "$err" "$cpu" "$dr"
    k_rps+=("$rps") k_cpu+=("$(per_cpu "$rps" "$cpu")") k_ratio+=("$(echo "$rps / $dr" | bc -l)")
    start_ts
    wait_port "$PEER_PORT"
    read -r rps p99 err cpu <<< "$(measured_run "$PEER_PORT" "$PEER_PID")"
    row "ATS $i" "$rps" "$p99" "$err" "$cpu" "$dr"
    t_rps+=("$rps") t_cpu+=("$(per_cpu "$rps" "$cpu")") t_ratio+=("$(echo "$rps / $dr" | bc -l)")
    stop_peer
    start_squid
    wait_port "$PEER_PORT"
    read -r rps p99 err cpu <<< "$(measured_run "$PEER_PORT" "$PEER_PID")"
    row "squid $i" "$rps" "$p99" "$err" "$cpu" "$dr"
    s_cpu+=("$(per_cpu "$rps" "$cpu")")
    stop_peer
  done
  KELVO_RPS=$(median "${k_rps[@]}")
  km=$(median "${k_cpu[@]}") sm=$(median "${s_cpu[@]}") tm=$(median "${t_cpu[@]}")
  printf "medians    kelvo %.0f req/s (ratio %.3f), %.0f req per CPU-s; Traffic Server %.0f req/s (ratio %.3f), %.0f req per CPU-s;\n" \
    "$KELVO_RPS" "$(median "${k_ratio[@]}")" "$km" "$(median "${t_rps[@]}")" "$(median "${t_ratio[@]}")" "$tm"
  printf "           squid %.0f req per CPU-s; kelvo/Traffic Server %.2f x, kelvo/squid %.2f x per CPU-s\n" \
    "$sm" "$(echo "$km / $tm" | bc -l)" "$(echo "$km / $sm" | bc -l)"
  kill -0 "$APP_PID" 2> /dev/null && app=connected || app=closed
  echo "           app client: $app; \"lagged\" in the log: $(lagged)"
  printf "           CPU time wanted meanwhile that the host gave to others: %.1f%%\n" "$(stolen_since "$plain_ticks")"
  for peer in tinyproxy mitmdump mitmweb; do
    case $peer in
      tinyproxy) start_tinyproxy ;;
      *) start_mitm "$peer" ;;
    esac
    wait_port "$PEER_PORT"
    read -r rps p99 err cpu <<< "$(measured_run "$PEER_PORT" "$PEER_PID")"
    row "$peer" "$rps" "$p99" "$err" "$cpu" "$d_rps"
    stop_peer
  done
  echo
fi

# The kernel's count of connections dropped because a listen queue was full (all listeners).
overflows() { nstat -az TcpExtListenOverflows | awk '/TcpExtListenOverflows/ { print $2 }'; }
burst_row() {  # NAME PORT
  local o0 o1 rps p99 err
  o0=$(overflows)
  read -r rps p99 err <<< "$(wrk_run "$2" "http://127.0.0.1:$UP_PORT/1k.txt" 1024)"
  o1=$(overflows)
  printf "%-11s %9.0f req/s  p99 %8.3f ms  errors %-6d listen-queue overflows %d\n" "$1" "$rps" "$p99" \
    "$err" $((o1 - o0))
}
if speed_case burst; then
  echo "1 KiB GET, 1024 connections opened at once, ${SECS}s, recorded (listen backlog $(cat /proc/sys/net/core/somaxconn))"
  burst_row direct "$UP_PORT"
  burst_row kelvo "$PROXY_PORT"
  # Again: the first run also opens the 1024 upstream connections its first requests wait for.
  burst_row "kelvo, 2nd" "$PROXY_PORT"
  start_ts
  wait_port "$PEER_PORT"
  burst_row "ATS" "$PEER_PORT"
  burst_row "ATS, 2nd" "$PEER_PORT"
  stop_peer
  start_squid
  wait_port "$PEER_PORT"
  burst_row squid "$PEER_PORT"
  stop_peer
  echo
fi

if speed_case download; then
  echo "download over HTTPS: direct, intercepted by kelvo (flow recorded; HTTP/2 to the proxy, then"
  echo "HTTP/1.1, each with kelvo-core's CPU time per MB), intercepted by mitmdump"
  speed() { taskset -c "$LOAD" curl -s -o /dev/null -w '%{speed_download}' "$@" | awk '{ printf "%.0f", $1 / 1e6 }'; }
  # kelvo's download: "MB/s CPU_ms_per_MB", the size in MB given first.
  kelvo_speed() {
    local mb=$1 t0 t1 v
    shift
    t0=$(ticks "$CORE_PID")
    v=$(speed -x "http://127.0.0.1:$PROXY_PORT" --cacert "$WORK/state/ca/ca.crt" "$@")
    t1=$(ticks "$CORE_PID")
    echo "$v $(echo "($t1 - $t0) * 1000 / $(getconf CLK_TCK) / $mb" | bc -l)"
  }
  # Direct, kelvo over HTTP/2 and over HTTP/1.1 take DOWNLOAD_ROUNDS turns per size, each ratio
  # against the direct run just before it; then medians. mitmdump once.
  rounds=${DOWNLOAD_ROUNDS:-3}
  start_mitm mitmdump
  wait_port "$PEER_PORT"
  for s in 100M 1G; do
    mb=$(( $(stat -c %s "$WORK/www/$s.bin") / 1000000 ))
    r2=() r1=() c2=() c1=()
    for i in $(seq "$rounds"); do
      direct=$(speed -k "https://127.0.0.1:$TLS_PORT/$s.bin")
      read -r kelvo kcpu <<< "$(kelvo_speed "$mb" "https://bench.test/$s.bin")"
      read -r kelvo1 kcpu1 <<< "$(kelvo_speed "$mb" --http1.1 "https://bench.test/$s.bin")"
      printf "%-5s %d direct %6d MB/s  kelvo %6d MB/s (%.2f, %.2f ms/MB)  h1 %6d MB/s (%.2f, %.2f ms/MB)\n" \
        "$s" "$i" "$direct" "$kelvo" "$(echo "$kelvo / $direct" | bc -l)" "$kcpu" "$kelvo1" \
        "$(echo "$kelvo1 / $direct" | bc -l)" "$kcpu1"
      r2+=("$(echo "$kelvo / $direct" | bc -l)") r1+=("$(echo "$kelvo1 / $direct" | bc -l)") c2+=("$kcpu") c1+=("$kcpu1")
    done
    mitm=$(speed -x "http://127.0.0.1:$PEER_PORT" -k "https://127.0.0.1:$TLS_PORT/$s.bin")
    printf "%-5s medians  kelvo %.2f of direct (%.2f ms/MB)  h1 %.2f (%.2f ms/MB)  mitmdump %6d MB/s (%.2f, last direct)\n" \
      "$s" "$(median "${r2[@]}")" "$(median "${c2[@]}")" "$(median "${r1[@]}")" "$(median "${c1[@]}")" "$mitm" \
      "$(echo "$mitm / $direct" | bc -l)"
  done
  stop_peer
  echo
fi

# idle_case NAME PORT PID: accepts and memory of $IDLE_N idle connections, and (for kelvo) the
# 32-connection rate while they are held beside its rate after them. The resident size is
# read before any load, so that what the connections take is not found in memory a load freed.
idle_case() {
  local before after fifo="$WORK/idle.$1" took open r1 r2
  before=$(rss_kib "$3")
  mkfifo "$fifo"
  $PY "$CLIENTS" fds "$3" "$IDLE_N" 30 > "$WORK/fds.out" &
  local watcher=$!
  until grep -q base "$WORK/fds.out" 2>/dev/null; do sleep 0.01; done
  taskset -c "$LOAD" $PY "$CLIENTS" idle "$2" "$IDLE_N" < "$fifo" > "$WORK/idle.out" &
  local holder=$!
  exec 7> "$fifo"
  wait "$watcher"
  took=$(tail -1 "$WORK/fds.out")
  until grep -q open "$WORK/idle.out" 2>/dev/null; do sleep 0.01; done
  sleep 1
  after=$(rss_kib "$3")
  printf "%-10s %d idle connections: accepted in %s s, %.2f KiB each\n" "$1" "$IDLE_N" "$took" \
    "$(echo "($after - $before) / $IDLE_N" | bc -l)"
  if [ "$1" = kelvo ]; then read -r r1 p99 err _ <<< "$(measured_run "$2" "$3")"; fi
  exec 7>&-
  wait "$holder" 2>/dev/null || true
  rm -f "$fifo"
  sleep 1
  if [ "$1" = kelvo ]; then
    read -r r2 _ <<< "$(measured_run "$2" "$3")"
    printf "           32 connections: %.0f req/s meanwhile (errors %d), %.0f after: %.3f of the rate without them\n" \
      "$r1" "$err" "$r2" "$(echo "$r1 / $r2" | bc -l)"
  fi
}

# kelvo's idle connections are measured on a core of their own, started for them: in the core
# that carried the cases above, they would take memory that earlier loads left free, which its
# resident size no longer shows.
if speed_case idle; then
  echo "idle client connections (kelvo: a fresh core with its own app client)"
  main_core=$CORE_PID main_port=$PROXY_PORT
  bench_core "$BIN" idle-state
  bench_app_mapping bench.test "$TLS_PORT" idle-state
  idle_case kelvo "$PROXY_PORT" "$CORE_PID"
  kill "${PIDS[-1]}" "$CORE_PID" 2>/dev/null || true
  wait "$CORE_PID" 2>/dev/null || true
  CORE_PID=$main_core PROXY_PORT=$main_port
  start_squid
  wait_port "$PEER_PORT"
  sleep 0.5
  idle_case squid "$PEER_PORT" "$PEER_PID"
  stop_peer
  echo
fi

if speed_case list; then
  echo "\"flow.list\" of 2000 flows over the socket, the whole reply read (median of 20)"
  BENCH_PATH="http://127.0.0.1:$UP_PORT/1k.txt" taskset -c "$LOAD" wrk -t1 -c1 -d20s \
    -s "$ROOT/bench/proxy_road_count.lua" "http://127.0.0.1:$PROXY_PORT/" > /dev/null
  sleep 0.5
  taskset -c "$LOAD" $PY "$CLIENTS" list "$WORK/state/run/core.sock" 20
  echo
fi
kill -0 "$APP_PID" 2> /dev/null && app=connected || app=closed
echo "app client at the end: $app; \"lagged\" in the log: $(lagged)"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg); CPU time wanted that the host gave to others over the run: $(printf %.1f "$(stolen_since "$RUN_TICKS")")%"
