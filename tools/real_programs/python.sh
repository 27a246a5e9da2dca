#!/usr/bin/env bash
# The Python interpreter running its own test suite with PYTHONMALLOC=malloc,
# so that every object it makes comes from malloc: the whole suite but for a
# few tests that fail or hang in this environment on any allocator (full
# run), or a set of tests heavy on dicts, lists, strings and bytes (quick
# run). Worker processes inherit the allocator. Without the test package,
# a workload of its own builds and drops large dicts, lists and strings.
set -euo pipefail
export PYTHONMALLOC=malloc
here="$(cd "$(dirname "$0")" && pwd)"

# Fail or hang here whatever the allocator: they need a build tree, a
# distutils setup, an unsandboxed network or subinterpreter support that
# this environment lacks.
excluded=(test_cmd_line test_compileall test_distutils test_regrtest test_threading
  test_socket test__xxsubinterpreters test_interpreters)
quick_tests=(test_dict test_list test_set test_unicode test_bytes test_re test_json
  test_collections test_itertools test_sort test_deque test_heapq test_array
  test_pickle test_ast test_tokenize test_string test_textwrap test_difflib
  test_functools test_weakref test_gc test_struct test_bisect test_unicodedata
  test_decimal test_long test_float test_fstring test_enum test_dataclasses
  test_csv test_zlib test_email test_xml_etree test_sqlite3 test_marshal
  test_memoryview test_userdict test_userlist test_ordered_dict test_copy)

has_test_suite() { python3 -c 'import test.libregrtest' 2>/dev/null; }

case "$1" in
  prepare)
    python3 --version
    if has_test_suite; then echo "test suite: yes"; else echo "test suite: no, own workload"; fi ;;
  run)
    if ! has_test_suite; then
      exec python3 "$here/python_workload.py"
    fi
    if [ "$REAL_PROGRAMS_QUICK" = 1 ]; then
      selection=("${quick_tests[@]}")
    else
      selection=()
      for t in "${excluded[@]}"; do selection+=(-x "$t"); done
    fi
    # Failing tests are part of the output compared; the run itself only
    # fails when the suite could not run to its end.
    status=0
    python3 -m test -j "$REAL_PROGRAMS_JOBS" --randseed 20240611 --timeout 900 "${selection[@]}" || status=$?
    echo "test suite exit status $status"
    case $status in 0|2) exit 0 ;; *) exit "$status" ;; esac ;;
  filter)
    # Progress lines carry times and load and come in completion order: keep
    # each test's result word, sorted, and the summary after the last of
    # them, less its duration.
    awk '
      /^[0-9]+:[0-9][0-9]:[0-9][0-9] load avg: / {
        if (match($0, /\] [^ ]+ [a-z]+/)) {
          split(substr($0, RSTART + 2, RLENGTH - 2), f, " ")
          results[++n] = f[1] " " f[2]
        }
        buffered = 0
        next
      }
      { tail[++buffered] = $0 }
      END {
        for (i = 1; i <= n; i++) print results[i] | "sort"
        close("sort")
        for (i = 1; i <= buffered; i++)
          if (tail[i] !~ /^Total duration:/ && tail[i] !~ /^(Using random seed|== )/) print tail[i]
      }' ;;
esac
