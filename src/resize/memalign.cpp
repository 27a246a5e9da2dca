// Aligned allocation: over-allocate an ordinary block, cut the aligned chunk
// out of it and give the pieces before and after it back to the heap.
#include "resize/resize.h"

#include "core/export.h"

#include "komalloc.h"
#include "mspace.h"

#include <cerrno>

namespace ko {

// Every block is 16-aligned already; only larger alignments are cut out.
void* aligned_allocate(heap_state* h, size_t alignment, size_t n) {
  if (alignment <= ko::alignment) return locked_allocate(h, n);
  return internal_memalign(h, alignment, n);
}

size_t cut_alignment(size_t alignment, size_t n) {
  // The alignment becomes a power of two of at least a minimum chunk, so
  // that a leading piece can always be cut off as a chunk of its own.
  size_t a = alignment;
  if (a < min_chunk_size) {
    a = min_chunk_size;
  } else if (!is_power_of_two(a)) {
    if (a > largest_power_of_two) return 0;  // no power of two to raise it to
    a = size_t(1) << (64 - __builtin_clzll(a));
  }
  return n < max_request - a ? a : 0;
}

void* internal_memalign(heap_state* h, size_t alignment, size_t n) {
  size_t a = cut_alignment(alignment, n);
  if (a == 0) {
    errno = ENOMEM;
    return nullptr;
  }
  ensure_params();
  heap_lock_guard lock(h);
  return aligned_in_heap(h, a, n);
}

void* aligned_in_heap(heap_state* h, size_t a, size_t n) {
  size_t nb = chunk_size_for_request(n);
  // Room for the needed chunk wherever the aligned address falls, and for a
  // leading piece of at least a minimum chunk before it.
  char* mem = static_cast<char*>(allocate_in_heap(h, nb + a + min_chunk_size - chunk_overhead));
  if (mem == nullptr) return nullptr;

  chunk* p = chunk_of(mem);
  if ((reinterpret_cast<uintptr_t>(mem) & (a - 1)) != 0) {
    char* aligned = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(mem) + a - 1) & ~(a - 1));
    chunk* q = chunk_of(aligned);
    size_t lead = static_cast<size_t>(reinterpret_cast<char*>(q) - reinterpret_cast<char*>(p));
    if (lead < min_chunk_size) {  // a 16-byte gap cannot be a chunk
      q = chunk_at(q, a);
      lead += a;
    }
    size_t size = size_of(p) - lead;
    if (is_mapped(p)) {
      // Nothing can be given back inside a mapping: the lead stays as part
      // of the mapping's offset, and the trailer stays where it is.
      q->prior_size = p->prior_size + lead;
      store_size_word(q, size);
    } else {
      use_whole(q, size);
      set_in_use_keep_prev(p, lead);
      dispose_chunk(h, p, lead);
    }
    p = q;
  }
  if (!is_mapped(p)) {
    size_t size = size_of(p);
    if (size > nb + min_chunk_size) give_back_tail(h, p, nb, size - nb);
  }
  return block_of(p);
}

}  // namespace ko

using namespace ko;

KO_EXPORT void* komemalign(size_t alignment, size_t bytes) { return aligned_allocate(&_gm_, alignment, bytes); }

KO_EXPORT void* mspace_memalign(mspace msp, size_t alignment, size_t bytes) {
  return aligned_allocate(heap_of(msp), alignment, bytes);
}

KO_EXPORT int koposix_memalign(void** result, size_t alignment, size_t bytes) {
  void* mem;
  if (alignment == ko::alignment) {
    mem = locked_allocate(&_gm_, bytes);
  } else {
    // Every power of two from 8 upwards is accepted.
    size_t d = alignment / sizeof(void*);
    if (d == 0 || alignment % sizeof(void*) != 0 || !is_power_of_two(d)) return EINVAL;
    if (bytes > max_request - alignment) return ENOMEM;
    mem = internal_memalign(&_gm_, alignment < min_chunk_size ? min_chunk_size : alignment, bytes);
  }
  if (mem == nullptr) return ENOMEM;
  *result = mem;
  return 0;
}

KO_EXPORT void* kovalloc(size_t bytes) {
  ensure_params();
  return aligned_allocate(&_gm_, mparams.page_size, bytes);
}

KO_EXPORT void* kopvalloc(size_t bytes) {
  ensure_params();
  size_t page = mparams.page_size;
  if (bytes > ~size_t(0) - page + 1) {  // cannot be rounded up to whole pages
    errno = ENOMEM;
    return nullptr;
  }
  return aligned_allocate(&_gm_, page, align_up(bytes, page));
}
