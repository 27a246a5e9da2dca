#!/usr/bin/env bash
# Checks a shared library as users get it: its dynamic symbol table holds
# exactly the functions it exports, it needs no library but the C library
# (no C++ runtime, no libgcc_s), everything else it refers to is a weak
# reference, and calls inside it never go through the PLT or the GOT to its
# own functions.
#
#   check_exports.sh LIB PROGRAM   libkomalloc.so: the three families, the C
#                                  library alone; PROGRAM, a C program linked
#                                  against it, pulls in no C++ runtime
#   check_exports.sh --dropin LIB  libkomalloc-malloc.so: also the C
#                                  library's malloc family and operator new
#                                  and delete, whose needs of the C++
#                                  runtime are weak references
set -euo pipefail
prog=""
dropin=0
if [ "$1" = "--dropin" ]; then
  dropin=1
  lib="$2"
else
  lib="$1"
  prog="$2"
fi
status=0

# Every exported function, by family. A function added to a public header
# is added here too; anything else visible is a leak of the engine.
expected="
komalloc kofree kocalloc korealloc korealloc_in_place
komemalign koposix_memalign kovalloc kopvalloc
koindependent_calloc koindependent_comalloc kobulk_free
komalloc_trim komallopt komalloc_footprint komalloc_max_footprint
komalloc_footprint_limit komalloc_set_footprint_limit komalloc_usable_size
komalloc_version

create_mspace create_mspace_with_base destroy_mspace mspace_track_large_chunks
mspace_malloc mspace_malloc_lockless mspace_free mspace_trim mspace_bulk_free
mspace_realloc mspace_realloc_in_place mspace_memalign
mspace_calloc mspace_independent_calloc mspace_independent_comalloc
mspace_mallopt mspace_footprint mspace_max_footprint
mspace_footprint_limit mspace_set_footprint_limit mspace_usable_size

orvik_cont_allocation_command orvik_cont_alloc orvik_cont_malloc orvik_cont_free orvik_cont_memalign
orvik_cont_grow orvik_cont_shrink
orvik_cont_multialloc_nodes orvik_cont_multialloc_arrays orvik_cont_multidealloc
orvik_cont_malloc_stats orvik_cont_allocated_memory orvik_cont_in_use_memory orvik_cont_all_deallocated
orvik_cont_malloc_check orvik_cont_footprint orvik_cont_size orvik_cont_chunksize
orvik_cont_trim orvik_cont_mallopt
"
may_need='libc\.so\..*|ld-linux-x86-64\.so\..*'
if [ $dropin -eq 1 ]; then
  # The C library's malloc family with its internal names, and operator new
  # (plain, nothrow, aligned, aligned nothrow) and operator delete (plain,
  # nothrow, sized, aligned, aligned nothrow, sized aligned), each also for
  # arrays.
  expected+="
malloc free calloc realloc reallocarray memalign posix_memalign aligned_alloc valloc pvalloc
malloc_usable_size malloc_trim mallopt mallinfo mallinfo2 malloc_stats malloc_info cfree
__libc_malloc __libc_free __libc_calloc __libc_realloc __libc_memalign __libc_valloc __libc_pvalloc
__posix_memalign

_Znwm _ZnwmRKSt9nothrow_t _ZnwmSt11align_val_t _ZnwmSt11align_val_tRKSt9nothrow_t
_Znam _ZnamRKSt9nothrow_t _ZnamSt11align_val_t _ZnamSt11align_val_tRKSt9nothrow_t
_ZdlPv _ZdlPvRKSt9nothrow_t _ZdlPvm _ZdlPvSt11align_val_t _ZdlPvSt11align_val_tRKSt9nothrow_t _ZdlPvmSt11align_val_t
_ZdaPv _ZdaPvRKSt9nothrow_t _ZdaPvm _ZdaPvSt11align_val_t _ZdaPvSt11align_val_tRKSt9nothrow_t _ZdaPvmSt11align_val_t
"
fi
want=$(echo $expected | tr ' ' '\n' | sort)
have=$(nm -D --defined-only "$lib" | awk '{sub(/@.*/, "", $3); print $3}' | sort)
extra=$(comm -13 <(echo "$want") <(echo "$have"))
missing=$(comm -23 <(echo "$want") <(echo "$have"))
if [ -n "$extra" ]; then
  echo "unexpected exported symbols:"; echo "$extra"; status=1
fi
if [ -n "$missing" ]; then
  echo "missing exported functions:"; echo "$missing"; status=1
fi
# Each is a function, not data.
not_code=$(nm -D --defined-only "$lib" | awk '$2 != "T" {print $3}')
if [ -n "$not_code" ]; then
  echo "exported symbols that are not functions:"; echo "$not_code"; status=1
fi

needed=$(readelf -d "$lib" | awk '/NEEDED/ {print $5}' | tr -d '[]')
for n in $needed; do
  if ! [[ "$n" =~ ^($may_need)$ ]]; then echo "unexpected needed library: $n"; status=1; fi
done

# A symbol from elsewhere than the C library is referred to weakly (the C++
# runtime's, which operator new uses where the process has the runtime): a
# strong one would fail to bind in a process without it.
strong=$(nm -D --undefined-only "$lib" | awk '$1 == "U" && $2 !~ /@GLIBC_[0-9.]+$/ {print $2}')
if [ -n "$strong" ]; then
  echo "strong references to symbols outside the C library:"; echo "$strong"; status=1
fi

if [ -n "$prog" ] && readelf -d "$prog" | grep -q 'libstdc++'; then
  echo "the C program needs libstdc++"; status=1
fi

# Calls inside the library never go through the PLT or (built with
# -fno-plt) the GOT to the library's own functions: no symbol relocation
# names one of them.
own=$(nm -D --defined-only "$lib" | awk '{print $3}')
bound_late=$(readelf -rW "$lib" | awk '/JUMP_SLO|GLOB_DAT/ {print $5}' | sed 's/@.*//' | sort -u)
for f in $bound_late; do
  if echo "$own" | grep -qx "$f"; then echo "internal call through the PLT or GOT: $f"; status=1; fi
done

[ $status -eq 0 ] && echo "exports: $(echo "$own" | wc -l) symbols, needed: $needed"
exit $status
