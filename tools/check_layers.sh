#!/usr/bin/env bash
# Checks the layer rule of src/: each directory includes only itself and the
# directories below it, and the public headers include nothing internal.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
status=0

allowed() {
  case "$1" in
    core) echo "core" ;;
    alloc | release) echo "core $1" ;;
    resize | heaps) echo "core alloc release $1" ;;
    ext) echo "core alloc release resize $1" ;;
    dropin) echo "core alloc release resize heaps ext $1" ;;
  esac
}

for dir in core alloc release resize heaps ext dropin; do
  [ -d "$root/src/$dir" ] || continue
  ok=" $(allowed "$dir") "
  while IFS= read -r line; do
    file="${line%%:*}"
    target="$(echo "$line" | sed -E 's/.*#include "([^"]+)".*/\1/')"
    case "$target" in
      */*)
        layer="${target%%/*}"
        if [[ "$ok" != *" $layer "* ]]; then
          echo "layer rule: ${file#$root/} includes $target"; status=1
        fi ;;
    esac
  done < <(grep -Hn '#include "' "$root/src/$dir"/* 2>/dev/null || true)
done

if grep -n '#include "' "$root"/include/*.h; then
  echo "layer rule: a public header includes a project header"; status=1
fi

[ $status -eq 0 ] && echo "layers: every include keeps to the layer rule"
exit $status
