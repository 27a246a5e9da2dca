#!/usr/bin/env bash
# Checks the shared library as users get it: its dynamic symbol table holds
# only the exported families, it needs nothing beyond the C library, and the
# C program linked against it pulls in no C++ runtime.
set -euo pipefail
lib="$1"
prog="$2"
status=0

bad=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -Ev '^(ko|mspace_|create_mspace|destroy_mspace|orvik_cont_)' || true)
if [ -n "$bad" ]; then
  echo "unexpected exported symbols:"; echo "$bad"; status=1
fi

needed=$(readelf -d "$lib" | awk '/NEEDED/ {print $5}' | tr -d '[]')
for n in $needed; do
  case "$n" in
    libc.so.*|ld-linux-x86-64.so.*) ;;
    *) echo "unexpected needed library: $n"; status=1 ;;
  esac
done

if readelf -d "$prog" | grep -q 'libstdc++'; then
  echo "the C program needs libstdc++"; status=1
fi

# Calls inside the library never go through the PLT to the library's own
# functions.
own=$(nm -D --defined-only "$lib" | awk '{print $3}')
plt_calls=$(objdump -d "$lib" | grep -Eo 'call.*<[a-z_]+@plt>' | grep -Eo '<[a-z_]+@' | tr -d '<@' | sort -u)
for f in $plt_calls; do
  if echo "$own" | grep -qx "$f"; then echo "internal call through the PLT: $f"; status=1; fi
done

[ $status -eq 0 ] && echo "exports: $(echo "$own" | wc -l) symbols, needed: $needed"
exit $status
