#!/usr/bin/env bash
# Builds kelvo-core as needed and starts it with its defaults (extra arguments are passed on).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# Compiler cache shared by every checkout of the tree on this machine.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
"$root/scripts/install-deps.sh"
build="$root/build/release"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVO_BENCH=OFF >/dev/null
fi
ninja -C "$build" kelvo-core kelvo-mcp >&2
exec "$build/kelvo-core/kelvo-core" "$@"
