#!/usr/bin/env bash
# Builds and runs every test: the unit, randomized and death tests of the
# test build, the checks of the shared library, and a short ThreadSanitizer
# run of the thread tests.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"
bash "$root/tools/setup.sh"

cmake -S "$root" -B "$root/build-test" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKO_BUILD_BENCH=OFF >/dev/null
cmake --build "$root/build-test" -j "$jobs"
(cd "$root/build-test" && ctest -j "$jobs" --output-on-failure --timeout 600)

if ls "$root"/tests/thread*_test.cpp >/dev/null 2>&1; then
  cmake -S "$root" -B "$root/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKO_BUILD_BENCH=OFF \
    -DKO_SANITIZE_THREAD=ON >/dev/null
  cmake --build "$root/build-tsan" -j "$jobs"
  (cd "$root/build-tsan" && KO_STRESS_SCALE=tsan TSAN_OPTIONS="halt_on_error=1" \
    ctest -j "$jobs" --output-on-failure --timeout 600)
fi
