#!/usr/bin/env bash
# Installs a built tree into a temporary prefix and uses it as a user would:
# a C program built through pkg-config and through find_package (shared and
# static), the installed wrapper running a program on the replacement, and
# the Debian package holding the same files under /usr.
#
#   install_test.sh BUILD_DIR HAVE_REPLACEMENT(0|1)
set -euo pipefail
build="$1"
have_replacement="$2"
here="$(cd "$(dirname "$0")" && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
prefix="$tmp/prefix"
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
needed() { readelf -d "$1" | awk '/NEEDED/ {gsub(/[][]/, "", $5); print $5}'; }
expect_output() {  # expect_output WHAT EXPECTED CMD...
  local what="$1" expected="$2" out
  shift 2
  if ! out="$("$@" 2>&1)"; then fail "$what: exit status $? ($out)"; return; fi
  [ "$out" = "$expected" ] || fail "$what: printed '$out', expected '$expected'"
}

cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" ||
  { cat "$tmp/install.log"; exit 1; }

libdir="$prefix/lib"
expected_files=(include/komalloc/komalloc.h include/komalloc/mspace.h include/komalloc/orvik_cont.h
  lib/libkomalloc.so lib/libkomalloc.so.0 lib/libkomalloc.a bin/komalloc-run
  lib/pkgconfig/komalloc.pc lib/cmake/komalloc/komallocConfig.cmake
  lib/cmake/komalloc/komallocConfigVersion.cmake lib/cmake/komalloc/komallocTargets.cmake)
if [ "$have_replacement" = 1 ]; then
  expected_files+=(lib/libkomalloc-malloc.so lib/libkomalloc-malloc.so.0 lib/pkgconfig/komalloc-malloc.pc)
fi
for f in "${expected_files[@]}"; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
done
soname="$(readelf -d "$libdir/libkomalloc.so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')"
[ "$soname" = libkomalloc.so.0 ] || fail "soname is '$soname'"
# Nothing installed may still point into the build tree.
if grep -rlIF "$(cd "$build" && pwd)" "$prefix" >"$tmp/leaks"; then
  fail "installed files name the build tree: $(tr '\n' ' ' <"$tmp/leaks")"
fi

# pkg-config, with the run path taken from the file itself.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
pc_libdir="$(pkg-config --variable=libdir komalloc)"
[ "$pc_libdir" = "$libdir" ] || fail "pkg-config libdir is '$pc_libdir'"
# shellcheck disable=SC2046
cc -o "$tmp/pc_program" "$here/uses_komalloc.c" $(pkg-config --cflags --libs komalloc) \
  -Wl,-rpath,"$pc_libdir"
expect_output "pkg-config program" ok "$tmp/pc_program"
needed "$tmp/pc_program" | grep -qx libkomalloc.so.0 || fail "pkg-config program does not need libkomalloc.so.0"

# find_package and the imported targets.
cmake -S "$here/consumer" -B "$tmp/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=Release >"$tmp/consumer.log" 2>&1 &&
  cmake --build "$tmp/consumer" >>"$tmp/consumer.log" 2>&1 ||
  { cat "$tmp/consumer.log"; exit 1; }
expect_output "find_package program, shared" ok "$tmp/consumer/uses_shared"
expect_output "find_package program, static" ok "$tmp/consumer/uses_static"
needed "$tmp/consumer/uses_static" | grep -q 'libkomalloc\|libstdc++' &&
  fail "the statically linked program needs: $(needed "$tmp/consumer/uses_static" | tr '\n' ' ')"

# The installed wrapper finds the installed replacement; the program's exit
# status passes through.
if [ "$have_replacement" = 1 ]; then
  replacement="$libdir/libkomalloc-malloc.so"
  provider=$'malloc '"$replacement"$'\nfree '"$replacement"
  expect_output "komalloc-run --print-library" "$replacement" "$prefix/bin/komalloc-run" --print-library
  ln -s "$prefix/bin/komalloc-run" "$tmp/linked-run"
  expect_output "komalloc-run through a symbolic link" "$replacement" "$tmp/linked-run" --print-library
  expect_output "program under komalloc-run" "$provider" \
    env -u KOMALLOC_RUN_LIBRARY "$prefix/bin/komalloc-run" "$tmp/consumer/malloc_provider"
  status=0
  "$prefix/bin/komalloc-run" sh -c 'exit 7' || status=$?
  [ $status -eq 7 ] || fail "komalloc-run passed exit status $status for 7"
  linked="$libdir/libkomalloc-malloc.so.0"
  expect_output "program linked with the replacement first" $'malloc '"$linked"$'\nfree '"$linked" \
    env LD_LIBRARY_PATH="$libdir" "$tmp/consumer/malloc_linked_first"
else
  echo "note: no replacement library in this build; the wrapper is not run"
fi

# The Debian package: the same files under /usr, the pkg-config file naming
# /usr.
if command -v cpack >/dev/null && command -v dpkg-deb >/dev/null; then
  (cd "$build" && cpack -G DEB -B "$tmp/deb") >"$tmp/cpack.log" 2>&1 || { cat "$tmp/cpack.log"; exit 1; }
  deb="$(ls "$tmp"/deb/*.deb)"
  dpkg-deb -x "$deb" "$tmp/deb/root"
  for f in "${expected_files[@]}"; do
    [ -e "$tmp/deb/root/usr/$f" ] || fail "not in the Debian package: usr/$f"
  done
  grep -qx 'prefix=/usr' "$tmp/deb/root/usr/lib/pkgconfig/komalloc.pc" ||
    fail "the packaged pkg-config file does not name /usr"
  [ "$(dpkg-deb -f "$deb" Package)" = komalloc ] || fail "package name"
fi

if [ $failures -ne 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "install test: passed"
