#!/usr/bin/env bash
# Builds and runs every test: the unit, randomized and death tests of the
# test build, the checks of the shared library, a short ThreadSanitizer run
# of the thread tests (built by gcc, and by clang where it is installed; the
# gcc run also drives the malloc replacement's own code, through its doors), the
# whole suite again under UndefinedBehaviorSanitizer, and one bounded minute
# of fuzzing.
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

# The thread tests once more as clang builds them, where clang is installed:
# clang inlines less than gcc into functions that ThreadSanitizer is told not
# to watch, so its run also sees reads that gcc's would not.
if command -v clang++ >/dev/null 2>&1 && ls "$root"/tests/thread*_test.cpp >/dev/null 2>&1; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$root/build-tsan-clang" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKO_BUILD_BENCH=OFF -DKO_SANITIZE_THREAD=ON -DKO_INSTALL=OFF >/dev/null
  # The replacement's own code builds with GCC only: its door test stays
  # with the GCC run.
  mapfile -t thread_tests < <(cd "$root/tests" && ls thread*_test.cpp | sed 's/\.cpp$//' | grep -vx thread_dropin_test)
  cmake --build "$root/build-tsan-clang" -j "$jobs" --target "${thread_tests[@]}"
  (cd "$root/build-tsan-clang" && KO_STRESS_SCALE=tsan TSAN_OPTIONS="halt_on_error=1" \
    ctest -j "$jobs" --output-on-failure --timeout 600)
fi

# Unoptimized and without debug information: the checks are the same, and
# the build takes half the time (the reports carry their own source lines).
cmake -S "$root" -B "$root/build-ubsan" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 \
  -DCMAKE_C_FLAGS_DEBUG=-O0 -DKO_BUILD_BENCH=OFF -DKO_INSTALL=OFF -DKO_SANITIZE_UNDEFINED=ON >/dev/null
cmake --build "$root/build-ubsan" -j "$jobs"
# The real programs run on the unsanitized malloc replacement: once is enough.
(cd "$root/build-ubsan" && UBSAN_OPTIONS="print_stacktrace=1" ctest -j "$jobs" -LE real_programs --output-on-failure \
  --timeout 600)

# The fuzz run's progress goes to a log; a crash shows its end.
mkdir -p "$root/build-fuzz"
if ! bash "$root/tools/fuzz.sh" 60 >"$root/build-fuzz/run.log" 2>&1; then
  tail -n 60 "$root/build-fuzz/run.log"
  exit 1
fi
grep -E '^stat::(number_of_executed_units|new_units_added)' "$root/build-fuzz/run.log"
