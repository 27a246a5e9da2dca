#!/usr/bin/env bash
# Builds the library and the benchmark in Release and runs the benchmark,
# which prints its tables. Arguments go to the benchmark (--quick, --rounds N).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/tools/setup.sh"

cmake -S "$root" -B "$root/build-release" -DCMAKE_BUILD_TYPE=Release -DKO_BUILD_TESTS=OFF >/dev/null
cmake --build "$root/build-release" -j "$(nproc)" >/dev/null
"$root/build-release/bench/komalloc_bench" "$@"
