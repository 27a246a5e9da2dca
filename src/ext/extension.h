// The container extension's shared core: in-place growth of a chunk of the
// global heap. The byte counter lives in the heap model
// (count_extension_bytes).
//
// Every function here runs under the global heap's lock; the exported
// entry points take it.
#pragma once

#include "core/heap_model.h"

namespace ko {

// Resize chunk p of the global heap where it lies, towards higher addresses,
// to any chunk size between least and most (least <= most). Returns p, or
// null with the chunk unchanged.
chunk* try_realloc_chunk_with_min(chunk* p, size_t least, size_t most);

// What a backward growth aims at: the preferred size, or the least.
enum class backward_aim : bool { least, preferred };

// The growth of the allocation command: forwards (when command allows it)
// to between limit_bytes and preferred_bytes, else backwards (when it
// allows that) into a free predecessor by whole elements of object_size,
// aiming at preferred_bytes or at limit_bytes. Returns the block's address,
// unchanged or lower, or null.
void* internal_grow_both_sides(unsigned command, void* block, size_t limit_bytes, size_t preferred_bytes,
                               size_t* received_bytes, size_t object_size, backward_aim aim);

// The shrink of orvik_cont_shrink and of the allocation command's shrink
// bits: block cut down in place towards preferred_bytes, keeping at most
// limit_bytes; commit 0 only tells whether it could be. Takes the global
// heap's lock itself.
int shrink_block(void* block, size_t preferred_bytes, size_t limit_bytes, size_t* received_bytes, int commit);

}  // namespace ko
