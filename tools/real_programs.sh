#!/usr/bin/env bash
# Runs real programs, written elsewhere, once on the system allocator and once
# on komalloc's malloc replacement (through tools/komalloc-run), and compares
# what they print (filtered of what legitimately differs between runs, such
# as timings) and their exit status. Prints wall time and peak memory of
# every run, and fails when any program behaves differently on komalloc.
#
#   tools/real_programs.sh [--quick] [--library PATH] [--repeat N] [--parallel]
#                          [--keep] [CASE...]
#
#   --quick         a smaller workload of every case, under two minutes
#   --library PATH  the replacement library to test (default: the one
#                   komalloc-run finds); an empty PATH skips the whole run
#                   with exit status 77, for a build without the library
#   --repeat N      run each case N times on each allocator (default 1);
#                   wall times are then medians
#   --parallel      run every case, and each on both allocators, at once:
#                   the quickest check, but its wall times mean nothing
#   --keep          keep the working directory, with every run's output
#   CASE...         only these cases (default: all); --list names them
#
# The cases live in tools/real_programs/NAME.sh. Each one answers
#   NAME.sh prepare INPUT   make its inputs under INPUT, once, on the system
#                           allocator
#   NAME.sh run INPUT       the measured run, in an empty working directory
#   NAME.sh filter          stdin to stdout: drop or normalise what may
#                           differ between two sound runs
# and sees REAL_PROGRAMS_QUICK (1 or 0), REAL_PROGRAMS_JOBS and
# REAL_PROGRAMS_ROOT (this source tree) in its environment.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cases_dir="$root/tools/real_programs"
wrapper="$root/tools/komalloc-run"

# The longest cases first, so that a short run shows its numbers early.
all_cases=(python cxx sqlite git perl awk)
quick=0
parallel=0
repeat=1
keep=0
selected=()
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1; shift ;;
    --library)
      if [ -z "${2:-}" ]; then
        echo "real_programs.sh: skipped, the replacement library is not built"
        exit 77
      fi
      export KOMALLOC_RUN_LIBRARY="$2"; shift 2 ;;
    --repeat) repeat="$2"; shift 2 ;;
    --parallel) parallel=1; shift ;;
    --keep) keep=1; shift ;;
    --list) printf '%s\n' "${all_cases[@]}"; exit 0 ;;
    -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; exit 0 ;;
    -*) echo "real_programs.sh: unknown option $1" >&2; exit 2 ;;
    *) selected+=("$1"); shift ;;
  esac
done
[ ${#selected[@]} -gt 0 ] || selected=("${all_cases[@]}")
case "$repeat" in
  ''|*[!0-9]*|0) echo "real_programs.sh: --repeat needs a positive count" >&2; exit 2 ;;
esac
for c in "${selected[@]}"; do
  [ -f "$cases_dir/$c.sh" ] || { echo "real_programs.sh: no case $c" >&2; exit 2; }
done

if [ ! -x /usr/bin/time ]; then
  echo "real_programs.sh: /usr/bin/time is missing (tools/setup.sh installs it)" >&2
  exit 2
fi
library="$("$wrapper" --print-library)" || exit 2
# The replacement must really be in the programs that are run through the
# wrapper, or every comparison below proves nothing. grep reads the whole
# map: with -q it would stop at the match, and cat, still writing the
# map's last lines, would die of SIGPIPE and fail the pipeline.
if ! "$wrapper" cat /proc/self/maps | grep -F "$library" >/dev/null; then
  echo "real_programs.sh: $library is not loaded into programs run through komalloc-run" >&2
  exit 1
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/real_programs.XXXXXX")"
cleanup() {
  if [ "$keep" -eq 1 ] || [ "${failed:-0}" -ne 0 ]; then
    echo "outputs kept in $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

# A run that hangs ends with exit status 124.
time_limit=1800
[ $quick -eq 1 ] && time_limit=240
export REAL_PROGRAMS_QUICK=$quick
export REAL_PROGRAMS_JOBS="${REAL_PROGRAMS_JOBS:-$(nproc)}"
export REAL_PROGRAMS_ROOT="$root"
echo "library: $library"
echo "work: $work ($([ $quick -eq 1 ] && echo quick || echo full) run, $REAL_PROGRAMS_JOBS jobs)"

# run_once CASE ALLOCATOR [WRAPPER]: runs the case in a fresh directory,
# leaves there out, err, status, and time (wall seconds, peak KiB).
run_once() {
  local name="$1" alloc="$2" dir="$work/$1/$2" status=0
  shift 2
  mkdir -p "$dir/cwd"
  (cd "$dir/cwd" &&
    /usr/bin/time -f '%e %M' -o "$dir/time.raw" timeout -k 10 "$time_limit" \
      "$@" bash "$cases_dir/$name.sh" run "$work/$name/input" \
      >"$dir/out" 2>"$dir/err" </dev/null) || status=$?
  echo "$status" >"$dir/status"
  # time writes "Command exited with non-zero status N" first, then the format.
  tail -n 1 "$dir/time.raw" >"$dir/time"
  bash "$cases_dir/$name.sh" filter <"$dir/out" >"$dir/out.filtered"
  bash "$cases_dir/$name.sh" filter <"$dir/err" >"$dir/err.filtered"
}

# median TIME_FILE...: the median wall time and the largest peak of runs.
median() {
  local wall peak
  wall="$(cut -d' ' -f1 "$@" | sort -g | sed -n "$((($# + 1) / 2))p")"
  peak="$(cut -d' ' -f2 "$@" | sort -n | tail -n 1)"
  echo "$wall $peak"
}

# run_case CASE: prepares the case, runs it on both allocators, compares;
# prints what it found and leaves its table row in CASE/row and its verdict
# in CASE/verdict.
run_case() {
  local name="$1" round run status stream verdict reference s_status k_status
  local s_wall s_peak k_wall k_peak runs=()
  echo "== $name"
  mkdir -p "$work/$name/input"
  if ! bash "$cases_dir/$name.sh" prepare "$work/$name/input" >"$work/$name/prepare.log" 2>&1; then
    echo "   preparing failed:"; tail -n 20 "$work/$name/prepare.log" | sed 's/^/   /'
    echo BROKEN >"$work/$name/verdict"
    echo "| $name | | | BROKEN | | | | | | |" >"$work/$name/row"
    return
  fi
  # Rounds alternate which allocator goes first, so that neither always
  # finds the caches warm.
  for round in $(seq "$repeat"); do
    if [ "$parallel" -eq 1 ]; then
      run_once "$name" "system.$round" &
      run_once "$name" "komalloc.$round" "$wrapper"
      wait
    elif [ $((round % 2)) -eq 1 ]; then
      run_once "$name" "system.$round"
      run_once "$name" "komalloc.$round" "$wrapper"
    else
      run_once "$name" "komalloc.$round" "$wrapper"
      run_once "$name" "system.$round"
    fi
    runs+=("system.$round" "komalloc.$round")
  done

  # Every run is held against the first one on the system allocator.
  verdict=same
  reference="$work/$name/system.1"
  s_status="$(cat "$reference/status")"
  for run in "${runs[@]:1}"; do
    status="$(cat "$work/$name/$run/status")"
    if [ "$status" != "$s_status" ]; then
      verdict=DIFFERENT
      echo "   exit status: system.1 $s_status, $run $status"
    fi
    for stream in out err; do
      if ! diff -u --label "system.1 $stream" --label "$run $stream" \
           "$reference/$stream.filtered" "$work/$name/$run/$stream.filtered" \
           >"$work/$name/$run.$stream.diff"; then
        verdict=DIFFERENT
        echo "   std$stream of $run differs (first lines of $work/$name/$run.$stream.diff):"
        head -n 30 "$work/$name/$run.$stream.diff" | sed 's/^/   /'
      fi
    done
  done
  k_status="$(cat "$work/$name/komalloc.1/status")"
  if [ "$s_status" != 0 ]; then
    # Nothing is proved by a case that fails without komalloc.
    verdict=BROKEN
    echo "   the case fails on the system allocator (exit status $s_status):"
    tail -n 5 "$reference/err" | sed 's/^/   /'
  fi
  echo "$verdict" >"$work/$name/verdict"
  read -r s_wall s_peak < <(median "$work/$name"/system.*/time)
  read -r k_wall k_peak < <(median "$work/$name"/komalloc.*/time)
  awk -v n="$name" -v v="$verdict" -v ss="$s_status" -v ks="$k_status" \
      -v sw="$s_wall" -v kw="$k_wall" -v sp="$s_peak" -v kp="$k_peak" 'BEGIN {
    printf "| %s | %s | %s | %s | %.2f | %.2f | %.2f | %.1f | %.1f | %.2f |\n",
      n, ss, ks, v, sw, kw, (sw > 0 ? kw / sw : 0), sp / 1024, kp / 1024, (sp > 0 ? kp / sp : 0)
  }' >"$work/$name/row"
  echo "   $verdict; wall ${s_wall}s / ${k_wall}s, peak $((s_peak / 1024)) / $((k_peak / 1024)) MiB (system / komalloc)"
}

if [ "$parallel" -eq 1 ]; then
  for name in "${selected[@]}"; do
    mkdir -p "$work/$name"
    run_case "$name" >"$work/$name/report" 2>&1 &
  done
  wait
  for name in "${selected[@]}"; do cat "$work/$name/report"; done
else
  for name in "${selected[@]}"; do run_case "$name"; done
fi

failed=0
echo
echo "| program | exit system | exit komalloc | output | wall system s | wall komalloc s | ratio | peak system MiB | peak komalloc MiB | ratio |"
echo "|---|---:|---:|---|---:|---:|---:|---:|---:|---:|"
for name in "${selected[@]}"; do
  cat "$work/$name/row"
  [ "$(cat "$work/$name/verdict")" = same ] || failed=1
done
echo
if [ "$parallel" -eq 1 ]; then
  echo "Every case and both allocators ran at once: wall times measure the crowd, not the allocator."
elif [ "$repeat" -gt 1 ]; then
  echo "Wall time is the median of $repeat runs, peak memory the largest of them."
fi
echo "Peak memory is the largest resident set of any one process of a run."
if [ "$failed" -ne 0 ]; then
  echo "real programs: a program behaved differently on komalloc, or a case is broken"
  exit 1
fi
echo "real programs: all ${#selected[@]} behave the same on komalloc"
