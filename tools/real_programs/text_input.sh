#!/usr/bin/env bash
# Writes a large, fixed text to OUTPUT: the Python standard library's
# sources in a fixed order, repeated up to SIZE MiB (generated words when
# there is no Python), the same on every run with the same SIZE.
#
#   text_input.sh SIZE_MIB OUTPUT
set -euo pipefail
bytes=$(($1 * 1024 * 1024))
out="$2"
stdlib="$(python3 -c 'import sysconfig; print(sysconfig.get_paths()["stdlib"])' 2>/dev/null || true)"
: >"$out"
if [ -n "$stdlib" ] && [ -d "$stdlib" ]; then
  find "$stdlib" -path "$stdlib/site-packages" -prune -o -name '*.py' -size -1000k -print |
    LC_ALL=C sort | xargs -d '\n' cat >"$out.once"
  if [ -s "$out.once" ]; then
    while [ "$(stat -c %s "$out")" -lt "$bytes" ]; do cat "$out.once" >>"$out"; done
  fi
  rm -f "$out.once"
fi
if [ ! -s "$out" ]; then
  perl -e 'my $s = 1; my @w = map { join "", map { chr(97 + ($s = ($s * 69069 + 1) % 4294967296) % 26) } 1 .. 1 + $_ % 9 } 0 .. 49999;
           for (1 .. $ARGV[0] / 40) { print join(" ", map { $w[($s = ($s * 69069 + 1) % 4294967296) % @w] } 1 .. 8), "\n" }' "$bytes" >"$out"
fi
truncate -s "$bytes" "$out"
