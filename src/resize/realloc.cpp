// Reallocation: resize a block where it lies when the chunk or its successor
// has the room, remap a mapped chunk, and otherwise (moving forms only)
// allocate, copy and free.
#include "resize/resize.h"

#include "core/export.h"
#include "core/platform.h"

#include "komalloc.h"
#include "mspace.h"

#include <cerrno>
#include <cstring>
#include <sys/mman.h>

static_assert(ko::remap_may_move == MREMAP_MAYMOVE);

namespace ko {

chunk* mmap_resize(heap_state* h, chunk* p, size_t nb, int remap_flags) {
  size_t old_size = size_of(p);
  // Its header came from a caller: remap only what is a mapping of its own.
  mapped_chunk_check(p, old_size);
  // A mapped chunk never becomes small: the moving forms copy such a block
  // into an ordinary chunk instead.
  if (is_small(nb)) return nullptr;
  // Large enough already and not wasting more than two units: keep it, with
  // no system call.
  if (old_size >= nb + chunk_overhead && old_size - nb <= (current_granularity() << 1)) return p;
  // Room after the mapping would stop it growing where it lies and be left
  // behind by a move: it goes back first (the extension's growth into it
  // takes another road).
  if (!give_back_room(p, old_size)) return nullptr;
  // The chunk lies offset bytes into its mapping (aligned allocation puts it
  // up to an alignment deep). The new mapping must hold that offset as well
  // as the chunk and its 32-byte trailer, or the resized chunk would come
  // out short or reach past its own mapping.
  size_t offset = p->prior_size;
  size_t old_length = mapping_length_of(p, old_size);
  size_t want = offset + nb;
  if (want < nb || want > ~size_t(0) - mapped_slack - mparams.page_size) return nullptr;
  size_t new_length = mapping_length_for(offset, nb, mparams.page_size);
  // The footprint limit holds for remapped growth as for any other memory
  // the heap takes from the system.
  if (new_length > old_length && exceeds_footprint_limit(h, new_length - old_length)) return nullptr;
  char* base = static_cast<char*>(os_remap(mapping_base_of(p), old_length, new_length, remap_flags));
  if (base == map_failed) return nullptr;
  chunk* q = chunk_at(base, offset);
  write_mapped_chunk(q, mapped_chunk_size(new_length, offset));  // prior_size stays the offset
  lower_lowest_address(h, base);
  add_footprint(h, new_length - old_length);  // wraps downwards when it shrank
  return q;
}

KO_COMMON_PATH chunk* try_realloc_chunk(heap_state* h, chunk* p, size_t nb, int remap_flags) {
  // The block comes from the caller: make sure it is one of the heap's
  // in-use chunks before anything is written on its word.
  size_t w = caller_chunk_check(h, p);
  size_t size = size_in_word(w);
  chunk* next = chunk_at(p, size);
  successor_check(p, next);
  if (word_is_mapped(w)) return mmap_resize(h, p, nb, remap_flags);
  return resize_in_place_between(h, p, size, next, nb, nb);
}

namespace {

// A byte count no chunk can hold: the resize fails with ENOMEM and the block
// is left as it is.
bool refused_as_too_large(size_t n) {
  if (n < max_request) return false;
  errno = ENOMEM;
  return true;
}

}  // namespace

namespace {

// Resizes block mem of heap h, moving it into heap `into` when it cannot
// be resized where it lies.
void* resize_into(heap_state* h, heap_state* into, void* mem, size_t n) {
  if (refused_as_too_large(n)) return nullptr;
  chunk* old = chunk_of(mem);
  acquire_heap_lock(h);
  chunk* p = try_realloc_chunk(h, old, chunk_size_for_request(n), h == into ? remap_may_move : remap_in_place);
  // A chunk not resized is unchanged and still the caller's. Its size is
  // read under the lock all the same: a neighbour's release may rewrite the
  // word's prev_in_use_bit meanwhile.
  size_t old_usable = p == nullptr ? usable_size_of(old) : 0;
  release_heap_lock(h);
  if (p != nullptr) return block_of(p);

  void* fresh = locked_allocate(into, n);
  if (fresh == nullptr) return nullptr;
  memcpy(fresh, mem, n < old_usable ? n : old_usable);
  acquire_heap_lock(h);
  release_block(h, mem);
  release_heap_lock(h);
  return fresh;
}

}  // namespace

// The moving resize of korealloc and mspace_realloc.
void* resize_block(heap_state* h, void* mem, size_t n) {
  if (mem == nullptr) return locked_allocate(h, n);
  return resize_into(h, h, mem, n);
}

// korealloc's: a block of an arena (core/heap_state.h) is resized in its
// arena where it lies, and moves to the global heap otherwise.
void* resize_global_block(void* mem, size_t n) {
  if (mem == nullptr) return locked_allocate(&_gm_, n);
  return resize_into(global_heap_for(mem), &_gm_, mem, n);
}

// The in-place resize of korealloc_in_place and mspace_realloc_in_place.
// A refusal leaves errno as it was: a mapping the system will not extend
// where it lies is a refusal like any other, not a failure to report.
void* resize_block_in_place(heap_state* h, void* mem, size_t n) {
  if (mem == nullptr || refused_as_too_large(n)) return nullptr;
  chunk* old = chunk_of(mem);
  int saved = errno;
  acquire_heap_lock(h);
  chunk* p = try_realloc_chunk(h, old, chunk_size_for_request(n), remap_in_place);
  release_heap_lock(h);
  if (p != old) errno = saved;
  return p == old ? mem : nullptr;
}

}  // namespace ko

using namespace ko;

KO_EXPORT void* korealloc(void* block, size_t bytes) { return resize_global_block(block, bytes); }

KO_EXPORT void* mspace_realloc(mspace msp, void* block, size_t bytes) {
  return resize_block(heap_of(msp), block, bytes);
}

KO_EXPORT void* korealloc_in_place(void* block, size_t bytes) {
  return resize_block_in_place(global_heap_for(block), block, bytes);
}

KO_EXPORT void* mspace_realloc_in_place(mspace msp, void* block, size_t bytes) {
  return resize_block_in_place(heap_of(msp), block, bytes);
}
