// In-place shrinking of the container extension: a block gives its tail back
// without moving. An ordinary chunk is cut and the tail freed, so it merges
// at once with free memory after it; a mapped chunk's mapping is shortened.
// A probe only tells whether, and to what size, the block could shrink.
#include "ext/extension.h"

#include "core/export.h"
#include "release/release.h"
#include "resize/resize.h"

#include "orvik_cont.h"

#include <cerrno>

namespace ko {

namespace {

// The requests below this all get a minimum chunk; a block never keeps
// fewer usable bytes than a minimum chunk has.
constexpr size_t least_kept_bytes = min_chunk_size - chunk_overhead - 1;

// Ordinary chunk p of the given size cut to target chunk size nb.
int shrink_ordinary(chunk* p, size_t size, size_t nb, size_t* received_bytes, int commit) {
  size_t surplus = size - nb;
  if (surplus < min_chunk_size) return 0;
  *received_bytes = nb - chunk_overhead;
  if (!commit) return 1;
  set_in_use_keep_prev(p, nb);
  chunk* tail = chunk_at(p, nb);
  use_whole(tail, surplus);
  // The ordinary free: the tail merges with what follows, may start a trim
  // and takes its size off the extension's count.
  mspace_free_lockless(block_of(tail));
  return 1;
}

// Mapped chunk p of the given size shortened to hold target chunk size nb.
int shrink_mapped(chunk* p, size_t size, size_t nb, size_t limit_bytes, size_t* received_bytes, int commit) {
  heap_state* h = &_gm_;
  // A mapped chunk never becomes small.
  if (is_small(chunk_size_for_request(limit_bytes))) return 0;
  if (nb < min_large_size) nb = min_large_size;
  // Not worth a system call for two granularity units or less.
  if (size >= nb + chunk_overhead && size - nb <= (current_granularity() << 1)) return 0;
  // The new mapping holds the chunk's offset in it as well as the chunk and
  // its trailer; a length that is not shorter than the present one saves
  // nothing, and a shrink never lengthens a mapping.
  size_t offset = p->prior_size;
  size_t old_length = mapping_length_of(p, size);
  size_t new_length = mapping_length_for(offset, nb, mparams.page_size);
  if (new_length >= old_length) return 0;
  size_t new_size = mapped_chunk_size(new_length, offset);
  if (!commit) {
    *received_bytes = new_size - mapped_overhead;
    return 1;
  }
  // Remapped where it lies, to exactly new_length (the same rule).
  if (mmap_resize(h, p, nb, remap_in_place) == nullptr) return 0;
  count_extension_bytes(0 - (size - size_of(p)));
  *received_bytes = usable_size_of(p);
  return 1;
}

}  // namespace

int shrink_block(void* block, size_t preferred_bytes, size_t limit_bytes, size_t* received_bytes, int commit) {
  if (block == nullptr) {
    *received_bytes = 0;
    return 0;
  }
  // A block of the malloc replacement's arenas is never shrunk in place:
  // the extension works in the global heap alone.
  if (in_arena_span(block)) {
    *received_bytes = usable_size_in_word(load_size_word(chunk_of(block)));
    return 0;
  }
  heap_state* h = &_gm_;
  heap_lock_guard lock(h);
  chunk* p = chunk_of(block);
  *received_bytes = usable_size_of(p);
  if (limit_bytes >= max_request || preferred_bytes >= max_request) {
    errno = ENOMEM;
    return 0;
  }
  if (preferred_bytes < least_kept_bytes) preferred_bytes = least_kept_bytes;
  if (limit_bytes < preferred_bytes) return 0;
  caller_chunk_check(h, p);
  size_t size = size_of(p);
  successor_check(p, chunk_at(p, size));
  size_t nb = chunk_size_for_request(preferred_bytes);
  if (size < nb) return 0;
  if (is_mapped(p)) return shrink_mapped(p, size, nb, limit_bytes, received_bytes, commit);
  return shrink_ordinary(p, size, nb, received_bytes, commit);
}

}  // namespace ko

using namespace ko;

KO_EXPORT int orvik_cont_shrink(void* block, size_t preferred_bytes, size_t limit_bytes, size_t* received_bytes,
                                int commit) {
  return shrink_block(block, preferred_bytes, limit_bytes, received_bytes, commit);
}
