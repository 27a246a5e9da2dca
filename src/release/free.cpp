// Free entry points of the global heap and of mspaces.
#include "core/export.h"
#include "core/platform.h"
#include "release/release.h"

#include "komalloc.h"
#include "mspace.h"

namespace ko {

// A mapped chunk goes back to the system at once: its whole mapping.
// The room after it goes too; it holds no memory, so the footprint drops by
// the mapping alone.
void unmap_chunk(heap_state* h, chunk* p, size_t size) {
  mapped_chunk_check(p, size);
  size_t length = mapping_length_of(p, size);
  if (os_unmap(mapping_base_of(p), length + mapped_room_of(p, size)) == 0) sub_footprint(h, length);
}

bool give_back_room(chunk* p, size_t size) {
  size_t room = mapped_room_of(p, size);
  if (room == 0) return true;
  if (os_unmap(mapping_base_of(p) + mapping_length_of(p, size), room) != 0) return false;
  write_mapped_chunk(p, size);
  return true;
}

// A mapped chunk goes back to the system but for the page that holds its
// header, which stays mapped with the header rewritten to one no chunk has
// (a size of 0 with reserved_bit): a second free of the block then reads
// that header and ends the process, where it would otherwise read
// unmapped memory. The footprint drops by the whole mapping, as with
// unmap_chunk: the page is no longer the heap's memory, only a tombstone
// that unmap_kept_header gives back later. Returns the page, or null when
// the system refused to unmap part of the mapping.
KO_COMMON_PATH char* unmap_chunk_keeping_header(heap_state* h, chunk* p, size_t size) {
  mapped_chunk_check(p, size);
  size_t page = mparams.page_size;
  char* base = mapping_base_of(p);
  char* end = base + mapping_length_of(p, size);
  // The room after the mapping goes with the pages above the kept one.
  char* reserved_end = end + mapped_room_of(p, size);
  char* kept = reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(p) & ~(page - 1));
  store_size_word(p, reserved_bit);
  // What the system refuses to unmap stays counted, the kept page with it,
  // as a whole mapping that fails to go back does.
  bool below = kept == base || os_unmap(base, static_cast<size_t>(kept - base)) == 0;
  if (below) sub_footprint(h, static_cast<size_t>(kept - base));
  bool above =
      reserved_end <= kept + page || os_unmap(kept + page, static_cast<size_t>(reserved_end - kept - page)) == 0;
  if (above) sub_footprint(h, static_cast<size_t>(end - kept - page));
  if (!below || !above) return nullptr;
  sub_footprint(h, page);
  return kept;
}

void unmap_kept_header(char* page) { os_unmap(page, mparams.page_size); }

// A large freed chunk enters its tree bin (release_block has counted it
// towards the next purge); every release_countdown such frees the heap
// looks for mapped segments that hold nothing.
KO_COMMON_PATH void place_large_freed(heap_state* h, chunk* p, size_t size) {
  tree_bin_insert(h, as_tree(p), size);
  if (--h->release_countdown == 0) release_unused_segments(h);
}

// Free a block of the global heap while the caller holds its lock, and take
// its chunk size off the container extension's count.
void mspace_free_lockless(void* mem) {
  if (mem == nullptr) return;
  release_block<block_owner::extension>(&_gm_, mem);
}

}  // namespace ko

using namespace ko;

// A block of the global heap, or of one of the arenas that serve on its
// behalf, goes back to the heap it came from.
KO_EXPORT void kofree(void* mem) {
  if (mem == nullptr) return;
  heap_state* h = global_heap_for(mem);
  acquire_heap_lock(h);
  release_block(h, mem);
  release_heap_lock(h);
}

KO_EXPORT void mspace_free(mspace msp, void* mem) {
  if (mem == nullptr) return;
  heap_state* h = heap_of(msp);
  acquire_heap_lock(h);
  release_block(h, mem);
  release_heap_lock(h);
}
