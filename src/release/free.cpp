// Free entry points of the global heap and of mspaces.
#include "core/export.h"
#include "core/platform.h"
#include "release/release.h"

#include "komalloc.h"
#include "mspace.h"

namespace ko {

// A mapped chunk goes back to the system at once: its whole mapping.
void unmap_chunk(heap_state* h, chunk* p, size_t size) {
  mapped_chunk_check(p, size);
  size_t offset = p->prior_size;
  size_t length = size + offset + 32;
  if (os_unmap(reinterpret_cast<char*>(p) - offset, length) == 0) sub_footprint(h, length);
}

// A large freed chunk enters its tree bin; every release_countdown such
// frees the heap looks for mapped segments that hold nothing.
void place_large_freed(heap_state* h, chunk* p, size_t size) {
  tree_bin_insert(h, as_tree(p), size);
  if (--h->release_countdown == 0) release_unused_segments(h);
}

// Free a block of the global heap while the caller holds its lock, and take
// its chunk size off the container extension's count.
void mspace_free_lockless(void* mem) {
  if (mem == nullptr) return;
  release_block<true>(&_gm_, mem);
}

}  // namespace ko

using namespace ko;

KO_EXPORT void kofree(void* mem) {
  if (mem == nullptr) return;
  heap_state* h = &_gm_;
  acquire_heap_lock(h);
  release_block<false>(h, mem);
  release_heap_lock(h);
}

KO_EXPORT void mspace_free(mspace msp, void* mem) {
  if (mem == nullptr) return;
  heap_state* h = heap_of(msp);
  acquire_heap_lock(h);
  release_block<false>(h, mem);
  release_heap_lock(h);
}
