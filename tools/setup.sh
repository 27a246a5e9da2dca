#!/usr/bin/env bash
# Installs what building and testing need on a Debian machine: the compiler,
# CMake and make, GoogleTest and binutils (nm, readelf and objdump check the
# shared library's exports), pkg-config for the install test, the real
# programs that tools/real_programs.sh runs on the allocator (python3,
# sqlite3, git, perl) with GNU time to measure them, and clang with its
# sanitizer and libFuzzer runtimes for the fuzz target. Does nothing when all
# of it is there; refreshes the package lists only when something has to be
# installed.
set -euo pipefail

packages=(g++ cmake make libgtest-dev binutils pkg-config python3 sqlite3 git perl time clang libclang-rt-14-dev)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo -n)
else
  echo "setup.sh: missing ${missing[*]}; run this script as root to install them" >&2
  exit 1
fi

echo "setup.sh: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
