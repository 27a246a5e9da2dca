#!/usr/bin/env bash
# Installs a built tree into a temporary prefix and uses it as a user would:
# a C program built through pkg-config and through find_package (shared,
# static and the replacement), a C++ one using the example containers, the
# installed wrapper running a program on the replacement, and the Debian
# package holding the same files under /usr. Then the same programs with the
# source tree added to their build (add_subdirectory), under the same target
# names.
#
#   install_test.sh BUILD_DIR HAVE_REPLACEMENT(0|1)
set -euo pipefail
build="$1"
have_replacement="$2"
here="$(cd "$(dirname "$0")" && pwd)"
source_dir="$(cd "$here/../.." && pwd)"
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
# The same programs, however the library was found.
check_consumer() {  # check_consumer HOW DIR
  local how="$1" dir="$2"
  expect_output "$how program, shared" "ok $version" "$dir/uses_shared"
  expect_output "$how program, static" "ok $version" "$dir/uses_static"
  expect_output "$how program using the example containers" "ok containers" "$dir/uses_containers"
  needed "$dir/uses_static" | grep -q 'libkomalloc\|libstdc++' &&
    fail "$how: the statically linked program needs: $(needed "$dir/uses_static" | tr '\n' ' ')"
  if [ "$have_replacement" = 1 ]; then
    [ -x "$dir/uses_replacement" ] || { fail "$how: no komalloc::malloc"; return; }
    expect_output "$how program linked with the replacement" "ok $version" \
      env LD_LIBRARY_PATH="$libdir" "$dir/uses_replacement"
  fi
}

# The version as the source's header has it: the library, the packages'
# files and the wrapper must all say the same.
version="$(sed -n 's/^#define KOMALLOC_VERSION "\(.*\)"$/\1/p' "$source_dir/include/komalloc.h")"
[ -n "$version" ] || { echo "no KOMALLOC_VERSION in $source_dir/include/komalloc.h"; exit 1; }
# Where the libraries go under the prefix (lib/x86_64-linux-gnu on Debian).
lib="$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")"
[ -n "$lib" ] || { echo "no CMAKE_INSTALL_LIBDIR in $build/CMakeCache.txt"; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" ||
  { cat "$tmp/install.log"; exit 1; }

libdir="$prefix/$lib"
expected_files=(include/komalloc/komalloc.h include/komalloc/mspace.h include/komalloc/orvik_cont.h
  include/komalloc/orvik_vector.hpp include/komalloc/orvik_list.hpp
  "$lib/libkomalloc.so" "$lib/libkomalloc.so.0" "$lib/libkomalloc.a" bin/komalloc-run
  "$lib/pkgconfig/komalloc.pc" "$lib/cmake/komalloc/komallocConfig.cmake"
  "$lib/cmake/komalloc/komallocConfigVersion.cmake" "$lib/cmake/komalloc/komallocTargets.cmake"
  share/doc/komalloc/copyright)
if [ "$have_replacement" = 1 ]; then
  expected_files+=("$lib/libkomalloc-malloc.so" "$lib/libkomalloc-malloc.so.0" "$lib/pkgconfig/komalloc-malloc.pc")
fi
for f in "${expected_files[@]}"; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
done
cmp -s "$source_dir/LICENSE" "$prefix/share/doc/komalloc/copyright" || fail "the copyright file is not the licence"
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
pc_version="$(pkg-config --modversion komalloc)"
[ "$pc_version" = "$version" ] || fail "pkg-config version is '$pc_version'"
# shellcheck disable=SC2046
cc -o "$tmp/pc_program" "$here/uses_komalloc.c" $(pkg-config --cflags --libs komalloc) \
  -Wl,-rpath,"$pc_libdir"
expect_output "pkg-config program" "ok $version" "$tmp/pc_program"
needed "$tmp/pc_program" | grep -qx libkomalloc.so.0 || fail "pkg-config program does not need libkomalloc.so.0"

# find_package and the imported targets.
cmake -S "$here/consumer" -B "$tmp/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=Release >"$tmp/consumer.log" 2>&1 &&
  cmake --build "$tmp/consumer" >>"$tmp/consumer.log" 2>&1 ||
  { cat "$tmp/consumer.log"; exit 1; }
grep -qx -- "-- found komalloc $version" "$tmp/consumer.log" || fail "find_package found no version $version"
check_consumer find_package "$tmp/consumer"

# The installed wrapper finds the installed replacement; the program's exit
# status passes through.
expect_output "komalloc-run --version" "komalloc-run (komalloc) $version" "$prefix/bin/komalloc-run" --version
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
# /usr, the licence as the package's copyright file.
if command -v cpack >/dev/null && command -v dpkg-deb >/dev/null; then
  (cd "$build" && cpack -G DEB -B "$tmp/deb") >"$tmp/cpack.log" 2>&1 || { cat "$tmp/cpack.log"; exit 1; }
  deb="$(ls "$tmp"/deb/*.deb)"
  dpkg-deb -x "$deb" "$tmp/deb/root"
  for f in "${expected_files[@]}"; do
    [ -e "$tmp/deb/root/usr/$f" ] || fail "not in the Debian package: usr/$f"
  done
  grep -qx 'prefix=/usr' "$tmp/deb/root/usr/$lib/pkgconfig/komalloc.pc" ||
    fail "the packaged pkg-config file does not name /usr"
  [ "$(dpkg-deb -f "$deb" Package)" = komalloc ] || fail "package name"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version $(dpkg-deb -f "$deb" Version)"
fi

# The source tree added to another project's build: the same programs under
# the same names, built without the project's tests and without -Werror.
cmake -S "$here/consumer" -B "$tmp/sub" -DKOMALLOC_SOURCE_DIR="$source_dir" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$tmp/sub.log" 2>&1 &&
  cmake --build "$tmp/sub" -j 2 >>"$tmp/sub.log" 2>&1 ||
  { cat "$tmp/sub.log"; exit 1; }
libdir="$tmp/sub/komalloc/src/dropin"
check_consumer add_subdirectory "$tmp/sub"
if [ "$have_replacement" = 1 ]; then
  linked="$libdir/libkomalloc-malloc.so.0"
  expect_output "add_subdirectory program linked with the replacement first" \
    $'malloc '"$linked"$'\nfree '"$linked" "$tmp/sub/malloc_linked_first"
fi
grep -q -- -Werror "$tmp/sub/compile_commands.json" && fail "add_subdirectory build compiles with -Werror"
[ -e "$tmp/sub/komalloc/tests" ] && fail "add_subdirectory build configured the tests"

if [ $failures -ne 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "install test: passed"
