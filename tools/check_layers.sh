#!/usr/bin/env bash
# Checks the layer rule of src/: each directory includes only itself and the
# directories below it, the public headers include nothing internal, and no
# code calls an exported function.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
status=0

allowed() {
  case "$1" in
    core) echo "core" ;;
    alloc | release) echo "core $1" ;;
    resize | heaps) echo "core alloc release $1" ;;
    ext) echo "core alloc release resize heaps $1" ;;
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

# No code inside the library calls one of its exported functions: every
# door is a thin one over internal code, which callers inside use directly
# (one road into the engine, no call through the PLT). The exported names
# are those defined with KO_EXPORT; a call is the name followed by "(" on a
# line that is not the definition, outside comments and strings.
if ! python3 - "$root/src" <<'PY'
import pathlib, re, sys
src = pathlib.Path(sys.argv[1])
files = sorted(p for p in src.rglob("*") if p.suffix in (".h", ".cpp"))
def code_lines(text):
    text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    for number, line in enumerate(text.split("\n"), 1):
        line = re.sub(r'"(\\.|[^"\\])*"', '""', line.split("//")[0])
        yield number, line
definition = re.compile(r"^\s*KO_EXPORT\s")
exported = set()
for f in files:
    for _, line in code_lines(f.read_text()):
        if definition.match(line):
            bare = re.sub(r"\[\[.*?\]\]|__attribute__\s*\(\(.*?\)\)", "", line)
            m = re.search(r"(\w+)\s*\(", bare)
            if m:
                exported.add(m.group(1))
calls = re.compile(r"(?<![\w.>:])(" + "|".join(sorted(exported)) + r")\s*\(")
found = False
for f in files:
    for number, line in code_lines(f.read_text()):
        if definition.match(line):
            # A definition's own line: only a body written on it is code
            # that could call.
            if "{" not in line:
                continue
            line = line[line.index("{"):]
        for m in calls.finditer(line):
            print(f"layer rule: {f.relative_to(src.parent)}:{number} calls the exported {m.group(1)}")
            found = True
sys.exit(1 if found else 0)
PY
then
  status=1
fi

[ $status -eq 0 ] && echo "layers: every include keeps to the layer rule, and no code calls an exported function"
exit $status
