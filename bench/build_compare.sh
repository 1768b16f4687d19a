#!/usr/bin/env bash
# Two kelvo-core builds side by side on the plain road: 1 KiB GETs on 32 connections through
# each, recorded, each core with an app client draining notifications. Both cores are alive
# through the run and take turns (A B A B ...), each turn after WARM_SECS (default 2) of the
# same load unmeasured, so that the machine's drift falls on both alike. Per turn: req/s, p99,
# requests per CPU-second of the core, and (where `perf stat` counts) the core's user and
# kernel instructions per request, which a busy shared machine moves far less than time.
# Then medians, and B against A.
#   bench/build_compare.sh BINARY_A BINARY_B [SECONDS] [ROUNDS]
# CALLGRIND=1 then counts each build's instructions per request under callgrind (a fresh core
# each, 8 connections for CG_SECS, default 10): the same binary and load count nearly the same
# whatever else the machine does, so this is the figure to bisect by on a busy machine.
# CG_KEEP=DIR keeps the callgrind files there (for callgrind_annotate), one per thread. The count
# is also given for the proxy's threads alone: the app socket's thread is woken more or less
# often per request as a run's timing falls, which moves the whole by a few percent.
# PROFILE=1 also records each build under `perf record` for one turn and prints where its CPU
# goes (bench/profile_split.py). SYSCALLS=1 counts each build's system calls per request.
# Needs nginx-light, wrk, curl (scripts/install-deps.sh).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
A=$1 B=$2 SECS=${3:-5} ROUNDS=${4:-5}
PY=/usr/bin/python3

source "$ROOT/bench/bench_env.sh"
UP_PORT=$(bench_free_port) TLS_PORT=$(bench_free_port)
source "$ROOT/bench/bench_cpu.sh"
head -c 1024 /dev/urandom > "$WORK/www/1k.txt"
bench_self_signed
bench_nginx "server { listen 127.0.0.1:$UP_PORT backlog=4096; root $WORK/www; }"
bench_core "$A" a
A_PID=$CORE_PID A_PORT=$PROXY_PORT
bench_app_mapping bench.test "$TLS_PORT" a
A_APP=${PIDS[-1]}
bench_core "$B" b
B_PID=$CORE_PID B_PORT=$PROXY_PORT
bench_app_mapping bench.test "$TLS_PORT" b
B_APP=${PIDS[-1]}

PERF=0
# Some machines (virtual ones) give perf no hardware counters: it then says "not supported".
perf stat -x, -e instructions true 2>&1 | grep -q '^[0-9]' && PERF=1

wrk_run() {  # PORT SECS -> rps p99_ms errors
  BENCH_PATH="http://127.0.0.1:$UP_PORT/1k.txt" taskset -c "$LOAD" wrk -t2 -c32 -d"$2s" --timeout 5s \
    -s "$ROOT/bench/proxy_wrk.lua" "http://127.0.0.1:$1/" | awk '/^RESULT/ { print $2, $3, $4 }'
}
# turn NAME PORT PID: one measured window; prints "rps p99 err req_per_cpu_s uinsn_per_req kinsn_per_req".
turn() {
  local t0 t1 r rps p99 err cpu ui=0 ki=0
  [ "${WARM_SECS:-2}" = 0 ] || wrk_run "$2" "${WARM_SECS:-2}" > /dev/null
  t0=$(cpu_ticks "$3")
  if [ $PERF = 1 ]; then
    perf stat -x, -e instructions:u,instructions:k -p "$3" -o "$WORK/perf.$1" -- sleep $((SECS + 1)) &
    local perf_pid=$!
    sleep 0.5
  fi
  r=$(wrk_run "$2" "$SECS")
  t1=$(cpu_ticks "$3")
  read -r rps p99 err <<< "$r"
  if [ $PERF = 1 ]; then
    wait "$perf_pid" || true
    read -r ui ki <<< "$(awk -F, '/instructions:u/ { u = $1 } /instructions:k/ { k = $1 } END { print u + 0, k + 0 }' "$WORK/perf.$1")"
  fi
  cpu=$(echo "($t1 - $t0) / $CLK_TCK" | bc -l)
  local n
  n=$(echo "$rps * $SECS" | bc -l)
  echo "$rps $p99 $err $(echo "$n / ($cpu + 0.0001)" | bc -l) $(echo "$ui / $n" | bc -l) $(echo "$ki / $n" | bc -l)"
}
median() { printf "%s\n" "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "A: $A"
echo "B: $B"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores, shared machine); proxies on cores $PROXY"
echo "1 KiB GET, 32 connections, ${SECS}s turns, recorded, an app client draining each core's notifications"
[ $PERF = 1 ] || echo "(perf stat counts no instructions here: CALLGRIND=1 counts them under callgrind)"
declare -A cpu_s ui_s ki_s
[ "$ROUNDS" -gt 0 ] && for i in $(seq "$ROUNDS"); do
  # Which build goes first alternates too.
  order="a b"; [ $((i % 2)) = 0 ] && order="b a"
  for w in $order; do
    if [ "$w" = a ]; then port=$A_PORT pid=$A_PID; else port=$B_PORT pid=$B_PID; fi
    read -r rps p99 err per ui ki <<< "$(turn "$w" "$port" "$pid")"
    printf "%d %s %8.0f req/s  p99 %7.3f ms  errors %-4d %7.0f req per CPU-s" "$i" "$w" "$rps" "$p99" "$err" "$per"
    [ $PERF = 0 ] || printf "  %8.0f user + %7.0f kernel insn/req" "$ui" "$ki"
    echo
    cpu_s[$w]+="$per " ui_s[$w]+="$ui " ki_s[$w]+="$ki "
  done
done
[ "$ROUNDS" -gt 0 ] && for w in a b; do
  read -r -a c <<< "${cpu_s[$w]}"; read -r -a u <<< "${ui_s[$w]}"; read -r -a k <<< "${ki_s[$w]}"
  printf -v "med_cpu_$w" %s "$(median "${c[@]}")"
  printf -v "med_ui_$w" %s "$(median "${u[@]}")"
  printf -v "med_ki_$w" %s "$(median "${k[@]}")"
done
if [ "$ROUNDS" -gt 0 ]; then
  printf "medians  A %.0f req per CPU-s;  B %.0f req per CPU-s;  B/A %.3f\n" "$med_cpu_a" "$med_cpu_b" \
    "$(echo "$med_cpu_b / $med_cpu_a" | bc -l)"
  [ $PERF = 0 ] || printf "insn/req A %.0f + %.0f;  B %.0f + %.0f (user + kernel)\n" "$med_ui_a" "$med_ki_a" "$med_ui_b" "$med_ki_b"
fi
for w in a b; do
  app=A_APP; [ $w = b ] && app=B_APP
  kill -0 "${!app}" 2> /dev/null && state=connected || state=closed
  echo "core $w: app client $state; \"lagged\" in its log: $(grep -c lagged "$WORK/$w.err" || true)"
done

if [ "${PROFILE:-0}" = 1 ]; then
  for w in a b; do
    if [ "$w" = a ]; then port=$A_PORT pid=$A_PID; else port=$B_PORT pid=$B_PID; fi
    wrk_run "$port" 2 > /dev/null
    perf record -q -g -F 999 -p "$pid" -o "$WORK/prof.$w" -- sleep "$SECS" > /dev/null 2>&1 &
    prof=$!
    wrk_run "$port" "$SECS" > /dev/null
    wait "$prof" || true
    echo "where core $w's CPU goes (share of its samples):"
    perf report -i "$WORK/prof.$w" --stdio --no-children --sort dso,sym -g none 2>/dev/null | $PY "$ROOT/bench/profile_split.py"
  done
fi
if [ "${SYSCALLS:-0}" = 1 ]; then
  # Counted by the kernel's system-call tracepoints, which cost the core nearly nothing (strace
  # would slow it several times over and change what it does).
  calls="recvfrom recvmsg sendmsg sendto read write epoll_wait epoll_ctl poll futex timerfd_settime"
  ev=$(for c in $calls; do printf "syscalls:sys_enter_%s," "$c"; done)
  if perf stat -x, -e "${ev%,}" true > /dev/null 2>&1; then
    echo "system calls per request (one ${SECS}s turn each):"
    for w in a b; do
      if [ "$w" = a ]; then port=$A_PORT pid=$A_PID; else port=$B_PORT pid=$B_PID; fi
      wrk_run "$port" 2 > /dev/null
      perf stat -x, -e "${ev%,}" -p "$pid" -o "$WORK/sys.$w" -- sleep $((SECS + 1)) &
      stat_pid=$!
      sleep 0.5
      read -r rps _ <<< "$(wrk_run "$port" "$SECS")"
      wait "$stat_pid" || true
      awk -F, -v n="$(echo "$rps * $SECS" | bc -l)" -v w="$w" '/syscalls:/ {
          name = $3; sub("syscalls:sys_enter_", "", name); t += $1; if ($1 > 0) line = line sprintf(" %s %.2f", name, $1 / n) }
        END { printf "  %s total %.2f:%s\n", toupper(w), t / n, line }' "$WORK/sys.$w"
    done
  else
    echo "(no system-call tracepoints here for SYSCALLS=1)"
  fi
fi
# cg_count BINARY NAME: "requests instructions_per_request proxy_threads_per_request" of a fresh
# core under callgrind, counted over the measured window only (instrumentation is switched on
# for it).
cg_count() {
  local dir="$WORK/cg.$2" n ir pr
  mkdir -p "$dir"
  KELVO_WIR_DISABLE_IO_THREAD=1 taskset -c "$PROXY" valgrind --tool=callgrind --instr-atstart=no --separate-threads=yes \
    --callgrind-out-file="$dir/out" "$1" --state-dir "$dir/state" --proxy-port 0 --config-port 0 2> "$dir/err" &
  local pid=$!
  PIDS+=($pid)
  for _ in $(seq 1200); do grep -q "kelvo-core ready" "$dir/err" 2>/dev/null && break; sleep 0.1; done
  local port
  port=$(sed -n 's/.*kelvo-core ready proxy_addr=[^ ]*:\([0-9]*\) .*/\1/p' "$dir/err")
  [ -n "$port" ] || { cat "$dir/err" >&2; return 1; }
  mkdir -p "$WORK/cg$2"
  ln -sfn "$dir/state/run" "$WORK/cg$2/run"
  bench_app_mapping bench.test "$TLS_PORT" "cg$2"
  BENCH_PATH="http://127.0.0.1:$UP_PORT/1k.txt" taskset -c "$LOAD" wrk -t1 -c8 -d3s "http://127.0.0.1:$port/" \
    -s "$ROOT/bench/proxy_wrk.lua" > /dev/null
  callgrind_control -i on "$pid" > /dev/null 2>&1
  n=$(BENCH_PATH="http://127.0.0.1:$UP_PORT/1k.txt" taskset -c "$LOAD" wrk -t1 -c8 -d"${CG_SECS:-10}s" \
    --timeout 10s -s "$ROOT/bench/proxy_wrk.lua" "http://127.0.0.1:$port/" | awk '/^RESULT/ { print $2 }')
  callgrind_control -i off "$pid" > /dev/null 2>&1
  callgrind_control -d "$pid" > /dev/null 2>&1
  kill "$pid" "${PIDS[-1]}" 2> /dev/null || true
  wait "$pid" 2> /dev/null || true
  # Each dump states its total twice ("summary:" and "totals:").
  [ -z "${CG_KEEP:-}" ] || { mkdir -p "$CG_KEEP/$2" && cp "$dir"/out* "$CG_KEEP/$2/"; }
  # One file per thread (and per dump); a thread that ran the proxy's request hook is a proxy thread.
  read -r ir pr <<< "$(for f in "$dir"/out*; do
      awk -v proxy="$(grep -q FlowHandler "$f" && echo 1 || echo 0)" '/^(summary|totals):/ { v = $2 } END { print v + 0, proxy }' "$f"
    done | awk '{ s += $1; if ($2) p += $1 } END { print s, p }')"
  n=$(echo "$n * ${CG_SECS:-10}" | bc -l)
  echo "$n $(echo "$ir / $n" | bc -l) $(echo "$pr / $n" | bc -l)"
}
if [ "${CALLGRIND:-0}" = 1 ]; then
  echo "instructions per request under callgrind (a fresh core each, 8 connections, ${CG_SECS:-10}s):"
  read -r na ia pa <<< "$(cg_count "$A" a)"
  read -r nb ib pb <<< "$(cg_count "$B" b)"
  printf "  A %.0f insn/req over %.0f requests;  B %.0f insn/req over %.0f requests;  B/A %.3f\n" \
    "$ia" "$na" "$ib" "$nb" "$(echo "$ib / $ia" | bc -l)"
  printf "  the proxy threads alone: A %.0f insn/req;  B %.0f insn/req;  B/A %.3f\n" "$pa" "$pb" "$(echo "$pb / $pa" | bc -l)"
fi
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
