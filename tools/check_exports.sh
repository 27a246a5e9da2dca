#!/usr/bin/env bash
# Checks the shared library as users get it: its dynamic symbol table holds
# exactly the functions of the three families, it needs nothing beyond the C
# library, and the C program linked against it pulls in no C++ runtime.
set -euo pipefail
lib="$1"
prog="$2"
status=0

# Every exported function, by family. A function added to a public header
# is added here too; anything else visible is a leak of the engine.
expected="
komalloc kofree kocalloc korealloc korealloc_in_place
komemalign koposix_memalign kovalloc kopvalloc
koindependent_calloc koindependent_comalloc kobulk_free
komalloc_trim komallopt komalloc_footprint komalloc_max_footprint
komalloc_footprint_limit komalloc_set_footprint_limit komalloc_usable_size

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
