#!/usr/bin/env bash
# The fixed cost of the replacement in a small program: the peak resident
# memory (/usr/bin/time's %M, in KiB) of a trivial C program (one malloc,
# one line through stdio, one free) on the C library's malloc and with the
# replacement preloaded, run in turn RUNS times each. Prints the median, the
# least and the most of each, and the median's ratio to the C library's.
# The figures move by some tens of KiB from run to run, with the pages of
# the shared libraries the kernel maps around each fault: compare medians.
#
#   tools/small_program_rss.sh [--library PATH]... [--runs N]
#
#   --library PATH  a build of the replacement to measure; may be given
#                   more than once, to set builds side by side (default:
#                   the one tools/komalloc-run finds)
#   --runs N        runs of each (default 41)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
runs=41
libraries=()
while [ $# -gt 0 ]; do
  case "$1" in
    --library) libraries+=("$2"); shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; exit 0 ;;
    *) echo "small_program_rss.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ ${#libraries[@]} -gt 0 ] || libraries=("$("$root/tools/komalloc-run" --print-library)")

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cat >"$work/trivial.c" <<'EOF'
#include <stdio.h>
#include <stdlib.h>
int main(void) {
  char* p = malloc(100);
  if (p == NULL) return 1;
  snprintf(p, 100, "hello");
  puts(p);
  free(p);
  return 0;
}
EOF
cc -O2 -o "$work/trivial" "$work/trivial.c"

# One run: the program's peak in KiB, with LD_PRELOAD as given (empty: none).
peak() { LD_PRELOAD="$1" /usr/bin/time -f %M "$work/trivial" 2>&1 >/dev/null | tail -n 1; }

names=("C library's malloc" "${libraries[@]}")
for ((i = 0; i < runs; i++)); do
  peak "" >>"$work/0"
  for ((j = 0; j < ${#libraries[@]}; j++)); do peak "${libraries[$j]}" >>"$work/$((j + 1))"; done
done

echo "peak resident KiB of a trivial C program, $runs runs each (glibc $(ldd --version | awk 'NR == 1 {print $NF}'))"
base=""
for ((j = 0; j < ${#names[@]}; j++)); do
  read -r median least most < <(sort -n "$work/$j" | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)], v[1], v[NR]}')
  [ -n "$base" ] || base=$median
  printf '%5d KiB median (least %5d, most %5d)  %.2fx  %s\n' "$median" "$least" "$most" \
    "$(awk -v m="$median" -v b="$base" 'BEGIN {print m / b}')" "${names[$j]}"
done
