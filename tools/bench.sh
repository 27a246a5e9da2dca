#!/usr/bin/env bash
# Builds the library in Release and benchmarks it: first the in-process
# benchmark of the library's own functions against the C library's, then the
# comparison of the malloc replacement with glibc's malloc, jemalloc,
# mimalloc and tcmalloc, each workload a process of its own with the
# allocator preloaded. The comparison prints its table and where its CSV and
# chart are.
#
#   tools/bench.sh             short comparison, quick in-process benchmark
#   tools/bench.sh --full      every workload at full length (5 rounds), and
#                              the in-process benchmark at full length
#   tools/bench.sh --compare-only [--full] ...
# Any other argument goes to the comparison (bench/compare/compare.py --help),
# for example --workloads churn,server --allocators ours,glibc --rounds 3.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-release"

full=0
in_process=1
compare_args=()
for a in "$@"; do
  case "$a" in
    --full) full=1; compare_args+=(--full) ;;
    --compare-only) in_process=0 ;;
    *) compare_args+=("$a") ;;
  esac
done

bash "$root/tools/setup.sh"
echo "building in Release into $build"
# Every option the run depends on is given, whatever an earlier configure
# of the same directory (the README's install, tools/exploit_table.sh) left
# in its cache.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKO_BUILD_TESTS=OFF -DKO_BUILD_BENCH=ON \
  -DKO_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

if [ "$in_process" -eq 1 ]; then
  echo
  echo "== in-process benchmark: komalloc's functions against the C library's"
  if [ "$full" -eq 1 ]; then "$build/bench/komalloc_bench"; else "$build/bench/komalloc_bench" --quick; fi
fi

echo
echo "== comparison with other allocators, each preloaded"
python3 "$root/bench/compare/compare.py" --no-build --build-dir "$build" "${compare_args[@]}"
