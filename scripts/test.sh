#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test under ctest.
# Then, when the machine has the cores for it, a check that each header stands alone, the same
# suite under ASan+UBSan and a short fuzzing run (skip them with KELVO_QUICK=1).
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

full=0  # the sanitizer tree, the fuzzers and the header check too
if [ "${KELVO_QUICK:-0}" != 1 ] && [ "$jobs" -ge 4 ]; then
  full=1
fi

# Warnings fail the builds (this one and the sanitizer one), so that they stay free of them.
# Line tables rather than full debug information (a fifth of an optimised file's compile):
# backtraces and profiles keep their lines and functions, a debugger loses variables and types.
# On a machine that runs everything, this tree has the standalone check (cmake/standalone.cmake)
# too: each header is compiled alone, syntax only, so one that misses an include of its own
# fails here, and GCC reports a class of a header that holds a type of an anonymous namespace.
# A .cpp that builds only because a batch-mate has an include it lacks is not caught (that
# costs a tree without batches); -DKELVO_UNITY=OFF finds it.
check=OFF
[ "$full" = 1 ] && check=ON
configure "$root/build/test" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVO_WERROR=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DKELVO_STANDALONE_CHECK=$check
run_suite "$root/build/test" "tests"

if [ "$full" = 1 ]; then
  # A unity build like the one above, by clang (the compiler of the product's own platform),
  # which compiles unoptimised code in about two thirds of GCC's time and warns where GCC does
  # not. The libFuzzer targets are built here too, and their bounded runs are in its suite.
  # Batches of 16 files cost about a fifth less than the test tree's 8 here, where no header
  # check depends on how files are batched.
  # A tree configured by another compiler starts afresh: CMake would drop the options below.
  if [ -f "$root/build/asan/CMakeCache.txt" ] &&
     ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++$' "$root/build/asan/CMakeCache.txt"; then
    rm -rf "$root/build/asan"
  fi
  configure "$root/build/asan" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=Debug -DKELVO_SANITIZE=ON -DKELVO_BENCH=OFF -DKELVO_WERROR=ON \
    -DKELVO_UNITY=ON -DKELVO_UNITY_BATCH=16 -DKELVO_STANDALONE_CHECK=OFF -DKELVO_FUZZ=ON
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite "$root/build/asan" "tests and fuzzing under ASan+UBSan"
fi
