#!/usr/bin/env bash
# Builds the fuzz target (tests/fuzz) with clang, libFuzzer and
# AddressSanitizer, and runs it.
#
#   tools/fuzz.sh [seconds] [corpus-dir] [libFuzzer flags...]
#       Fuzzes for the given time (default 60). New inputs go to corpus-dir
#       (default build-fuzz/corpus), which starts from the committed seeds
#       in tests/fuzz/corpus. A crash leaves its input in build-fuzz/crashes/
#       and fails the run. A long local run, in parallel processes:
#         tools/fuzz.sh 3600 /tmp/ko-corpus -fork=6
#   tools/fuzz.sh --coverage corpus-dir
#       Runs every input of the corpus once through a build instrumented for
#       source coverage and prints the engine's line and branch coverage.
#   tools/fuzz.sh --replay file...
#       Runs the given inputs once each (a crash found earlier, say).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz"
jobs="$(nproc)"
export CC=clang CXX=clang++

configure() {
  cmake -S "$root" -B "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKO_BUILD_TESTS=OFF -DKO_BUILD_BENCH=OFF \
    -DKO_BUILD_FUZZ=ON "${@:2}" >/dev/null
  cmake --build "$1" -j "$jobs" --target heap_fuzz
}

if [ "${1:-}" = "--coverage" ]; then
  corpus="${2:?corpus directory}"
  cov="$root/build-fuzz-cov"
  flags="-fprofile-instr-generate -fcoverage-mapping"
  configure "$cov" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags"
  rm -f "$cov"/*.profraw
  LLVM_PROFILE_FILE="$cov/run.profraw" "$cov/tests/fuzz/heap_fuzz" -runs=0 "$corpus" 2>&1 | tail -n 2
  llvm-profdata merge -sparse "$cov/run.profraw" -o "$cov/run.profdata"
  llvm-cov report "$cov/tests/fuzz/heap_fuzz" -instr-profile="$cov/run.profdata" "$root/src"
  exit 0
fi

configure "$build"
target="$build/tests/fuzz/heap_fuzz"
if [ "${1:-}" = "--replay" ]; then
  shift
  exec "$target" -runs=1 "$@"
fi

seconds="${1:-60}"
corpus="${2:-$build/corpus}"
shift $(($# < 2 ? $# : 2))
mkdir -p "$corpus" "$build/crashes"
# libFuzzer's own limits are set high: the heaps' memory does not count
# against the target, and the slowest inputs map and check megabytes.
"$target" -max_total_time="$seconds" -max_len=4096 -timeout=30 -rss_limit_mb=8192 \
  -artifact_prefix="$build/crashes/" -print_final_stats=1 "$@" "$corpus" "$root/tests/fuzz/corpus"
