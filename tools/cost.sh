#!/usr/bin/env bash
# Counts the instructions the allocator spends per operation on fixed
# request streams (bench/cost/cost_workload.cpp), under callgrind: the count
# is repeatable, unlike wall time, so a change to a hot path can be measured
# exactly. Builds the library in Release into build-release/ first, with
# KO_JOBS jobs (default: nproc).
#
#   tools/cost.sh              every section
#   tools/cost.sh pairs_16 ... only those
#   tools/cost.sh --malloc ... the same requests through malloc and free of
#                              the replacement library, its thread cache on
#   tools/cost.sh --malloc --library PATH ...
#                              the same on another build of the replacement
#                              (libkomalloc-malloc.so of an older commit,
#                              say), put in this one's place at run time
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
command -v valgrind >/dev/null || { echo "cost.sh: needs valgrind" >&2; exit 1; }
target=cost_workload
library=
if [ "${1:-}" = --malloc ]; then
  target=cost_malloc_workload
  shift
  if [ "${1:-}" = --library ]; then
    library="$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"
    shift 2
  fi
fi
cmake -S "$root" -B "$root/build-release" -DCMAKE_BUILD_TYPE=Release -DKO_BUILD_TESTS=OFF -DKO_BUILD_BENCH=ON \
  -DKO_WERROR=ON >/dev/null
cmake --build "$root/build-release" -j "${KO_JOBS:-$(nproc)}" --target "$target" >/dev/null
work="$root/build-release/bench/cost/$target"

# The workload links libkomalloc-malloc.so by its name; another build of it
# is found first through a directory that holds only a link to it.
env=()
if [ -n "$library" ]; then
  swap="$(mktemp -d)"
  trap 'rm -rf "$swap"' EXIT
  ln -s "$library" "$swap/libkomalloc-malloc.so.0"
  ln -s "$library" "$swap/libkomalloc-malloc.so"
  env=(env "LD_LIBRARY_PATH=$swap")
fi

count() {
  "${env[@]}" valgrind --tool=callgrind --callgrind-out-file=/dev/null "$work" "$1" 2>&1 |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}

base="$(count none)"
printf '%-16s %12s %14s\n' section operations "instr/op"
"$work" --list | while read -r name ops; do
  if [ $# -gt 0 ] && ! printf '%s\n' "$@" | grep -qx "$name"; then continue; fi
  total="$(count "$name")"
  awk -v n="$name" -v t="$total" -v b="$base" -v o="$ops" 'BEGIN { printf "%-16s %12d %14.2f\n", n, o, (t - b) / o }'
done
