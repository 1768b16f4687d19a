#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test under ctest.
# Then, when the machine has the cores for it, the same suite under ASan+UBSan and a short
# fuzzing run (skip both with KELVO_QUICK=1).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# Compiler cache shared by every checkout of the tree on this machine.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
"$root/scripts/install-deps.sh"
jobs="$(nproc)"

configure() {  # dir, extra cmake args... (given again to a folder configured before)
  local dir="$1"; shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
}

run_suite() {  # dir, label
  echo "== $2: build" >&2
  ninja -C "$1" -j "$jobs"
  echo "== $2: test" >&2
  ctest --test-dir "$1" -j "$jobs" --output-on-failure --timeout 300
}

# Warnings fail the builds (this one and the sanitizer one), so that they stay free of them.
# Line tables rather than full debug information (a fifth of an optimised file's compile):
# backtraces and profiles keep their lines and functions, a debugger loses variables and types.
configure "$root/build/test" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVO_WERROR=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
run_suite "$root/build/test" "tests"

if [ "${KELVO_QUICK:-0}" != 1 ] && [ "$jobs" -ge 4 ]; then
  # A unity build like the one above, with the standalone check (cmake/standalone.cmake): each
  # header is compiled alone, so one that misses an include of its own fails here. A .cpp that
  # builds only because a batch-mate has an include it lacks is not caught (that costs a tree
  # without batches, half as much again as this one); -DKELVO_UNITY=OFF finds it.
  configure "$root/build/asan" -DCMAKE_BUILD_TYPE=Debug -DKELVO_SANITIZE=ON -DKELVO_BENCH=OFF -DKELVO_WERROR=ON \
    -DKELVO_UNITY=ON -DKELVO_STANDALONE_CHECK=ON
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite "$root/build/asan" "tests under ASan+UBSan"
  if command -v clang++ >/dev/null; then
    CC=clang CXX=clang++ configure "$root/build/fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVO_FUZZ=ON -DKELVO_BENCH=OFF
    echo "== fuzzing" >&2
    ninja -C "$root/build/fuzz" -j "$jobs" kelvo_wir_frame_fuzz kelvo_device_frame_fuzz kelvo_h2_server_fuzz kelvo_h2_origin_fuzz
    ctest --test-dir "$root/build/fuzz" -R '^fuzz_' --output-on-failure
  fi
fi
