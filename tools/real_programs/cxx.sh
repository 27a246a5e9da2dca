#!/usr/bin/env bash
# g++ compiling this project: every compile command of a CMake build of this
# tree (the libraries in the quick run; also the tests, the benchmarks and
# the examples in the full run), run in parallel, then the shared library
# linked from its objects. The compiler driver, cc1plus, the assembler and
# the linker all run on the allocator, and every object must come out bit
# for bit the same.
set -euo pipefail

case "$1" in
  prepare)
    g++ --version | sed -n 1p
    cmake -S "$REAL_PROGRAMS_ROOT" -B "$2/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DKO_INSTALL=OFF >/dev/null
    # One line per translation unit: "cd DIR && COMMAND", its object named
    # by its place in the list and written under @OBJECTS@; dependency-file
    # options dropped, since the runs write no build tree.
    python3 - "$2/build/compile_commands.json" "$REAL_PROGRAMS_QUICK" >"$2/commands" <<'PY'
import json, shlex, sys
commands, quick = json.load(open(sys.argv[1])), sys.argv[2] == "1"
for i, entry in enumerate(sorted(commands, key=lambda e: (e["file"], e["command"]))):
    args = shlex.split(entry["command"])
    target = args[args.index("-o") + 1]
    if quick and "/alloc_objects.dir/" not in "/" + target and "/malloc_lib.dir/" not in "/" + target:
        continue
    kept, skip = [], 0
    for a in args:
        if skip:
            skip -= 1
        elif a in ("-MT", "-MF", "-MQ"):
            skip = 1
        elif a not in ("-MD", "-MMD"):
            kept.append(a)
    name = "%03d-%s" % (i, target.split("/")[-2] + "-" + target.split("/")[-1])
    if "/alloc_objects.dir/" in "/" + target:
        name = "lib-" + name
    kept[kept.index("-o") + 1] = "@OBJECTS@/" + name
    print("cd %s && %s" % (shlex.quote(entry["directory"]), shlex.join(kept)))
PY
    wc -l <"$2/commands" ;;
  run)
    out="$PWD/objects"
    mkdir -p "$out"
    sed "s|@OBJECTS@/|$out/|" "$2/commands" | xargs -d '\n' -P "$REAL_PROGRAMS_JOBS" -I{} sh -c '{}'
    g++ -shared -nodefaultlibs -Wl,-z,defs -Wl,-Bsymbolic -o "$out/libkomalloc.so" "$out"/lib-*.o -lc
    cd "$out"
    sha256sum -- * | sort -k 2 ;;
  filter) cat ;;
esac
