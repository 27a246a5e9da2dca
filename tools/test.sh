#!/usr/bin/env bash
# Builds and runs every test, one build after another but for the last two,
# which run side by side, and says what it is doing as it goes:
#
#   test build    the unit, stress and death tests (tests/unit, tests/stress),
#                 the programs against the shared library (tests/programs),
#                 the drop-in library's tests (tests/dropin), the install
#                 test, the fault tables, the real programs and the checks
#                 of the exports and the source layers
#   tsan, gcc     the thread tests (ctest label "thread") under
#                 ThreadSanitizer; this run also drives the malloc
#                 replacement's own code, through its doors
#   ubsan         the whole suite again under UndefinedBehaviorSanitizer
#   fuzz minute   one bounded minute of fuzzing (tools/fuzz.sh, clang);
#                 skipped when clang is not installed
#   tsan, clang   the same thread tests as clang builds them (but for the
#                 door test, which builds with gcc only), built and run
#                 with one job fewer while the fuzzer runs; skipped when
#                 clang is not installed
#
# Every build is configured with -DKO_WERROR=ON. A build whose configure or
# build fails is not tested; the other builds still run. The output of each
# step goes to a log in its build directory (configure.log, build.log,
# test.log, run.log), and its end is shown when the step fails. The run
# ends with one summary line per build, with the time of each of its steps,
# and exits non-zero when any of them failed.
#
#   tools/test.sh [-j N] [-v]
#     -j N   jobs for building and for ctest (default: KO_JOBS, else nproc)
#     -v     show every step's whole output as it runs
#
# Time of the whole run at 510b083, from a fresh clone on 2 CPUs
# (taskset -c 0,1, KO_JOBS=2), the machine busy with other work: 9 min 34 s,
# of which the test build 5 min 18 s (2 min 43 s compiling, 2 min 34 s of
# tests, the real programs 1 min 45 s of them), tsan gcc 42 s, ubsan
# 2 min 21 s, and the fuzz minute with the tsan clang build beside it
# 1 min 13 s. Before and after the changes that cut it (0018c97 to
# c456211), each applied to a962e11 and the two run at once on CPUs 2,3 and
# 0,1 of a busier machine: 11 min 41 s and 10 min 27 s. It must stay under
# 10 minutes on 2 CPUs; the real programs' Python case, about half of their
# CPU time, is now the largest single part.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${KO_JOBS:-$(nproc)}"
verbose=0
while [ $# -gt 0 ]; do
  case "$1" in
    -j) jobs="${2:-}"; shift 2 || shift ;;
    -j*) jobs="${1#-j}"; shift ;;
    -v) verbose=1; shift ;;
    -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; exit 0 ;;
    *) echo "test.sh: unknown argument $1 (see tools/test.sh --help)" >&2; exit 2 ;;
  esac
done
if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
  echo "test.sh: the number of jobs must be a positive number, not '$jobs'" >&2
  exit 2
fi

say() { printf '== %s\n' "$*"; }

elapsed() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

# run_logged LOG CMD...: CMD with its output in LOG (and on the terminal with -v).
run_logged() {
  local log="$1"
  shift
  if [ "$verbose" = 1 ]; then
    "$@" 2>&1 | tee "$log"
    return "${PIPESTATUS[0]}"
  fi
  "$@" >"$log" 2>&1
}

# The time of the last step, and the times of the steps of the build under
# way ("configure 0m04s, build 3m10s, ctest 1m02s"), for its summary line.
step_time=0
step_times=""
# timed CMD...: CMD, its time in step_time and step_times.
timed() {
  local start=$SECONDS status
  "$@"
  status=$?
  step_time=$((SECONDS - start))
  local name="${title##*: }"
  step_times="${step_times:+$step_times, }${name%% *} $(elapsed "$step_time")"
  return "$status"
}

# step TITLE LOG CMD...: one step; on failure shows the end of its log.
step() {
  local title="$1" log="$2"
  shift 2
  say "$title"
  timed run_logged "$log" "$@"
  local status=$?
  if [ "$status" -ne 0 ]; then
    [ "$verbose" = 1 ] || tail -n 40 "$log"
    echo "-- $title failed (exit status $status); its whole output: $log"
  fi
  return "$status"
}

# test_step TITLE LOG CMD...: a ctest run. Shows its closing lines, and on
# failure each failed test's own output as ctest printed it.
test_step() {
  local title="$1" log="$2"
  shift 2
  say "$title"
  timed run_logged "$log" "$@"
  local status=$?
  if [ "$verbose" = 0 ]; then
    if [ "$status" -ne 0 ]; then
      awk '/^ *Start +[0-9]+:/ { show = 0; next }
        /^ *[0-9]+\/[0-9]+ Test +#/ { show = /\*\*\*|Not Run|Exception|Timeout/ } show' "$log"
    fi
    sed -n '/tests passed,/,$p' "$log"
  fi
  [ "$status" -eq 0 ] || echo "-- $title failed (exit status $status); its whole output: $log"
  return "$status"
}

summary=()
any_failed=0
# record BUILD STATUS DETAIL
record() {
  summary+=("$(printf '%-12s %-8s %s' "$1" "$2" "$3${step_times:+ ($step_times)}")")
  step_times=""
  [ "$2" != failed ] || any_failed=1
}

# build_and_test TITLE DIR: configure_cmd, build_cmd and test_cmd (arrays)
# say how.
build_and_test() {
  local title="$1" dir="$2" start=$SECONDS
  mkdir -p "$dir"
  if ! step "$title: configure" "$dir/configure.log" "${configure_cmd[@]}"; then
    record "$title" failed "at its configure"
    return
  fi
  if ! step "$title: build" "$dir/build.log" "${build_cmd[@]}"; then
    record "$title" failed "at its build"
    return
  fi
  if ! test_step "$title: ctest" "$dir/test.log" "${test_cmd[@]}"; then
    record "$title" failed "$(grep -o '[0-9]* tests failed out of [0-9]*' "$dir/test.log" || echo "at its tests")"
    return
  fi
  record "$title" passed "$(elapsed $((SECONDS - start))): $(grep -o 'out of [0-9]*' "$dir/test.log" | sed 's/out of //') tests"
}

total_start=$SECONDS
say "setup: the packages building and testing need"
bash "$root/tools/setup.sh" || exit 1
ctest_common=(--output-on-failure --timeout 600 --no-label-summary)
ctest_flags=(-j "$jobs" "${ctest_common[@]}")

build="$root/build-test"
configure_cmd=(cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKO_BUILD_BENCH=OFF -DKO_WERROR=ON)
build_cmd=(cmake --build "$build" -j "$jobs")
test_cmd=(ctest --test-dir "$build" "${ctest_flags[@]}")
build_and_test "test build" "$build"

build="$root/build-tsan"
configure_cmd=(cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKO_BUILD_BENCH=OFF -DKO_WERROR=ON
  -DKO_SANITIZE_THREAD=ON)
build_cmd=(cmake --build "$build" -j "$jobs")
test_cmd=(env KO_STRESS_SCALE=tsan TSAN_OPTIONS=halt_on_error=1 ctest --test-dir "$build" -L thread "${ctest_flags[@]}")
build_and_test "tsan, gcc" "$build"

# Unoptimized and without debug information: the checks are the same, and
# the build takes half the time (the reports carry their own source lines).
# The real programs run on the unsanitized malloc replacement: once, in the
# test build, is enough.
build="$root/build-ubsan"
configure_cmd=(cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0
  -DCMAKE_C_FLAGS_DEBUG=-O0 -DKO_BUILD_BENCH=OFF -DKO_INSTALL=OFF -DKO_SANITIZE_UNDEFINED=ON -DKO_WERROR=ON)
build_cmd=(cmake --build "$build" -j "$jobs")
test_cmd=(env UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir "$build" -LE real_programs "${ctest_flags[@]}")
build_and_test "ubsan" "$build"

# The fuzz minute keeps one process busy for a minute. The clang
# ThreadSanitizer build is built and tested meanwhile, with one job fewer,
# so that the fuzzer keeps a CPU of its own and the others do not idle.
# The fuzz build is configured here as tools/fuzz.sh configures it, and
# with -DKO_WERROR=ON, which its cache keeps when fuzz.sh configures it
# again.
fuzz_build="$root/build-fuzz"
fuzz_pid=""
fuzz_times=""
if command -v clang++ >/dev/null 2>&1; then
  fuzz_start=$SECONDS
  mkdir -p "$fuzz_build"
  if ! step "fuzz minute: configure" "$fuzz_build/configure.log" env CC=clang CXX=clang++ \
    cmake -S "$root" -B "$fuzz_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKO_BUILD_TESTS=OFF -DKO_BUILD_BENCH=OFF \
    -DKO_BUILD_FUZZ=ON -DKO_WERROR=ON; then
    fuzz_result=(failed "at its configure")
  elif ! step "fuzz minute: build" "$fuzz_build/build.log" cmake --build "$fuzz_build" -j "$jobs" --target heap_fuzz; then
    fuzz_result=(failed "at its build")
  else
    say "fuzz minute: fuzzing for 60 seconds, beside the clang ThreadSanitizer build"
    fuzz_run_start=$SECONDS
    bash "$root/tools/fuzz.sh" 60 >"$fuzz_build/run.log" 2>&1 &
    fuzz_pid=$!
  fi
  fuzz_times="$step_times"
  step_times=""
else
  say "fuzz minute: skipped, clang++ is not installed"
  fuzz_result=(skipped "clang++ is not installed")
fi

# clang inlines less than gcc into functions that ThreadSanitizer is told not
# to watch, so its run also sees reads that gcc's would not. Only the thread
# tests are built (target thread_tests): the replacement library builds with
# gcc only.
if command -v clang++ >/dev/null 2>&1; then
  side_jobs=$((jobs > 1 ? jobs - 1 : 1))
  [ -n "$fuzz_pid" ] || side_jobs=$jobs
  build="$root/build-tsan-clang"
  configure_cmd=(env CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
    -DKO_BUILD_BENCH=OFF -DKO_WERROR=ON -DKO_SANITIZE_THREAD=ON -DKO_INSTALL=OFF)
  build_cmd=(cmake --build "$build" -j "$side_jobs" --target thread_tests)
  test_cmd=(env KO_STRESS_SCALE=tsan TSAN_OPTIONS=halt_on_error=1 ctest --test-dir "$build" -L thread
    -j "$side_jobs" "${ctest_common[@]}")
  build_and_test "tsan, clang" "$build"
else
  say "tsan, clang: skipped, clang++ is not installed"
  record "tsan, clang" skipped "clang++ is not installed"
fi

if [ -n "$fuzz_pid" ]; then
  wait "$fuzz_pid"
  status=$?
  step_times="${fuzz_times:+$fuzz_times, }fuzzing $(elapsed $((SECONDS - fuzz_run_start)))"
  [ "$verbose" = 0 ] || cat "$fuzz_build/run.log"
  if [ "$status" -ne 0 ]; then
    [ "$verbose" = 1 ] || tail -n 40 "$fuzz_build/run.log"
    echo "-- fuzz minute: fuzzing failed (exit status $status); its whole output: $fuzz_build/run.log"
    fuzz_result=(failed "a crash or a fault: see $fuzz_build/run.log and $fuzz_build/crashes/")
  else
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$fuzz_build/run.log")"
    added="$(sed -n 's/^stat::new_units_added: *//p' "$fuzz_build/run.log")"
    fuzz_result=(passed "$(elapsed $((SECONDS - fuzz_start))): ${runs:-?} inputs run, ${added:-?} new")
  fi
else
  step_times="$fuzz_times"
fi
record "fuzz minute" "${fuzz_result[@]}"

say "summary ($(elapsed $((SECONDS - total_start))) in all, $jobs jobs)"
printf '%s\n' "${summary[@]}"
exit "$any_failed"
