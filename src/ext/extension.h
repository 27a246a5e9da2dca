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

// Room to grow (room.cpp). A new mapped block of chunk size nb with room
// after its mapping, or null (nothing changed) when the heap would not map
// such a request or the system refuses; the caller counts it.
void* map_block_with_room(size_t nb);
// Mapped chunk p of the given size, checked, which has room, grown in place into
// the room to any chunk size between least and most; p, or null with the
// chunk unchanged. A most that is no growth resizes it as any mapped chunk.
chunk* grow_into_room(chunk* p, size_t size, size_t least, size_t most);
// Mapped chunk p moved by the system, its pages and not its bytes, to a new
// mapping of chunk size most, else least, with fresh room after it; the
// chunk at its new address, or null with p unchanged.
chunk* move_mapped_block(chunk* p, size_t least, size_t most);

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
