#!/usr/bin/env bash
# g++ compiling this project with its own flags, every translation unit in
# parallel, and linking the engine into a shared library: the compiler
# driver, cc1plus, the assembler and the linker all run on the allocator.
# The objects must come out bit for bit the same. The quick run compiles
# the library sources; the full run also the tests and the benchmark.
set -euo pipefail
root="$REAL_PROGRAMS_ROOT"
engine_flags=(-Wall -Wextra -Werror -fno-exceptions -fno-rtti -fno-strict-aliasing
  -fno-semantic-interposition -fno-plt -fno-threadsafe-statics -fno-stack-protector
  -fPIC -fvisibility=hidden -fvisibility-inlines-hidden)

sources() {
  (cd "$root" && find src -name '*.cpp' | sort)
  if [ "$REAL_PROGRAMS_QUICK" != 1 ]; then
    (cd "$root" && find tests bench -maxdepth 2 -name '*.cpp' | sort)
  fi
}

case "$1" in
  prepare) g++ --version | head -n 1; sources ;;
  run)
    out="$PWD/objects"
    mkdir -p "$out"
    # The working directory and the source paths are the same in both runs,
    # so the debugging information is too.
    cd "$root"
    sources | xargs -P "$REAL_PROGRAMS_JOBS" -I{} sh -c '
      src="$1"; out="$2"; shift 2
      case "$src" in
        src/dropin/new_delete.cpp) flags="$* -fexceptions -frtti" ;;
        src/*) flags="$*" ;;
        *) flags="-Wall -Wextra -Werror -fno-strict-aliasing -Itests -DKO_TEST_HOOKS" ;;
      esac
      obj="$out/$(echo "$src" | tr / _).o"
      g++ -std=c++20 -O2 -g -Iinclude -Isrc $flags -c "$src" -o "$obj"
    ' _ {} "$out" "${engine_flags[@]}"
    engine_objects=()
    for f in $(find src -name '*.cpp' -not -path 'src/dropin/*' | sort); do
      engine_objects+=("$out/$(echo "$f" | tr / _).o")
    done
    g++ -shared -nodefaultlibs -Wl,-z,defs -Wl,-Bsymbolic -o "$out/libkomalloc.so" "${engine_objects[@]}" -lc
    cd "$out"
    sha256sum -- * | sort -k 2 ;;
  filter) cat ;;
esac
