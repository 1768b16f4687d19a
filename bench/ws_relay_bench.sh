#!/usr/bin/env bash
# WebSocket relay through the real kelvo-core, recording on, against the same echo server
# reached directly: 1 KiB round trips (1 and 32 connections), 100 MB as 1 MiB messages, and the
# memory of 1000 idle relayed connections. Everything on 127.0.0.1.
#   bench/ws_relay_bench.sh [SECONDS]   (KELVO_BUILD: the build folder, default build/test, where
#   scripts/test.sh builds;
#   KELVO_PERF=FILE: a call-graph profile of kelvo-core over the whole run, written to FILE)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${KELVO_BUILD:-$ROOT/build/test}
SECS=${1:-5}
source "$ROOT/bench/bench_env.sh"
# The load client is not part of the default build.
cmake --build "$BUILD" --target ws_relay_bench >/dev/null
ulimit -n 8192 2>/dev/null || true

bench_core "$BUILD/kelvo-core/kelvo-core"
# A front-end that drains the notifications (every message is one "flow.wsMessage").
bench_app_mapping unused.test 1
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), kelvo-core pid $CORE_PID"
if [ -n "${KELVO_PERF:-}" ]; then
  perf record --call-graph dwarf,16384 -F 400 -o "$KELVO_PERF" -p "$CORE_PID" 2>/dev/null &
  PERF_PID=$!
  sleep 0.5
fi
taskset -c "$LOAD,$UP" "$BUILD/bench/ws_relay_bench" --proxy "$PROXY_PORT" --pid "$CORE_PID" --seconds "$SECS"
if [ -n "${KELVO_PERF:-}" ]; then
  kill -INT "$PERF_PID"
  wait "$PERF_PID" || true
fi
