#!/usr/bin/env bash
# WebSocket relay through the real kelvo-core, recording on, against the same echo server
# reached directly: 1 KiB round trips (1 and 32 connections), 100 MB as 1 MiB messages, and the
# memory of 1000 idle relayed connections. Everything on 127.0.0.1.
#   bench/ws_relay_bench.sh [SECONDS]     (KELVO_BUILD: the build folder, default build/)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${KELVO_BUILD:-$ROOT/build}
SECS=${1:-5}
source "$ROOT/bench/bench_env.sh"
ulimit -n 8192 2>/dev/null || true

bench_core "$BUILD/kelvo-core/kelvo-core"
# A front-end that drains the notifications (every message is one "flow.wsMessage").
bench_app_mapping unused.test 1
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
taskset -c "$LOAD,$UP" "$BUILD/bench/ws_relay_bench" --proxy "$PROXY_PORT" --pid "$CORE_PID" --seconds "$SECS"
