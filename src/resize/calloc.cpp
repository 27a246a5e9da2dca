// Zeroed allocation, and grouped allocation of many blocks out of one
// combined chunk (ialloc).
#include "resize/resize.h"

#include "core/export.h"

#include "komalloc.h"
#include "mspace.h"

#include <cstring>

namespace ko {

void* zeroed_allocate(heap_state* h, size_t count, size_t size) {
  size_t request = 0;
  if (count != 0) {
    request = count * size;
    // Two factors below 2^16 cannot overflow; only otherwise divide. An
    // overflow asks for what no fit accepts, so the allocation fails as a
    // too-large request does.
    if (((count | size) & ~size_t(0xffff)) != 0 && request / count != size) request = ~size_t(0);
  }
  ensure_params();
  acquire_heap_lock(h);
  void* mem = allocate_in_heap(h, request);
  // A mapped chunk is a fresh anonymous mapping, zero already: writing it
  // would only touch its pages. The header is read under the lock, as a
  // neighbour's release may change its prev_in_use_bit at any time.
  bool zero_already = mem != nullptr && is_mapped(chunk_of(mem));
  release_heap_lock(h);
  if (mem != nullptr && !zero_already) memset(mem, 0, request);
  return mem;
}

namespace {

// Option bits of ialloc.
constexpr unsigned same_size_option = 1;  // every block has the size sizes[0]
constexpr unsigned zero_fill_option = 2;  // the blocks are cleared

// Chunk size of a byte count, false when the count cannot be served.
bool chunk_size_of_count(size_t n, size_t* out) {
  if (n >= max_request) return false;
  *out = chunk_size_for_request(n);
  return true;
}

// The element part of a group: the sum of the blocks' chunk sizes. With one
// size for all, *element_size is that chunk size, else 0. False when some
// count or the sum cannot be served.
bool element_part(size_t n, const size_t* sizes, unsigned options, size_t* element_size, size_t* total) {
  if (options & same_size_option) {
    if (!chunk_size_of_count(sizes[0], element_size)) return false;
    return !__builtin_mul_overflow(n, *element_size, total);
  }
  *element_size = 0;
  size_t sum = 0;
  for (size_t i = 0; i < n; ++i) {
    size_t s;
    if (!chunk_size_of_count(sizes[i], &s) || __builtin_add_overflow(sum, s, &sum)) return false;
  }
  *total = sum;
  return true;
}

// Cut one combined chunk into n adjacent blocks (and, when the caller gave
// no pointer array, a chunk holding the array after them).
void** ialloc(heap_state* h, size_t n, const size_t* sizes, unsigned options, void** blocks) {
  ensure_params();
  size_t array_part = 0;
  if (blocks != nullptr) {
    if (n == 0) return blocks;
  } else {
    if (n == 0) return static_cast<void**>(locked_allocate(h, 0));
    size_t bytes;
    if (__builtin_mul_overflow(n, sizeof(void*), &bytes) || !chunk_size_of_count(bytes, &array_part)) return nullptr;
  }
  size_t element_size;
  size_t contents;
  size_t total;
  if (!element_part(n, sizes, options, &element_size, &contents) ||
      __builtin_add_overflow(contents, array_part, &total))
    return nullptr;

  // The combined chunk must be an ordinary chunk, to be cut into chunks. The
  // heap's use_map is left alone: another caller may switch it meanwhile.
  void* mem = locked_allocate<mapping::ordinary_only>(h, total - chunk_overhead);
  if (mem == nullptr) return nullptr;

  heap_lock_guard lock(h);
  chunk* p = chunk_of(mem);
  size_t remaining = size_of(p);  // may exceed total by a remainder too small to split
  if (options & zero_fill_option) memset(mem, 0, remaining - array_part - chunk_overhead);
  void** array = blocks;
  if (array == nullptr) {
    // Any surplus of the combined chunk goes to the array chunk.
    chunk* ac = chunk_at(p, contents);
    store_size_word(ac, (remaining - contents) | in_use_bits);
    array = static_cast<void**>(block_of(ac));
    remaining = contents;
  }
  array[0] = mem;
  // The first block keeps the combined chunk's prev_in_use_bit: the chunk
  // before it may have been freed by another thread between the two holds
  // of the lock, and must stay known as free to be merged. Every later
  // block follows a block.
  size_t prev = p->size_word & prev_in_use_bit;
  for (size_t i = 0; i + 1 < n; ++i) {
    size_t s = element_size != 0 ? element_size : chunk_size_for_request(sizes[i]);
    store_size_word(p, s | in_use_bit | prev);
    prev = prev_in_use_bit;
    remaining -= s;
    p = chunk_at(p, s);
    array[i + 1] = block_of(p);
  }
  // The last block takes what is left: with the caller's array, any surplus.
  store_size_word(p, remaining | in_use_bit | prev);
  return array;
}

}  // namespace

}  // namespace ko

using namespace ko;

KO_EXPORT void* kocalloc(size_t count, size_t element_size) { return zeroed_allocate(&_gm_, count, element_size); }

KO_EXPORT void* mspace_calloc(mspace msp, size_t count, size_t element_size) {
  return zeroed_allocate(heap_of(msp), count, element_size);
}

KO_EXPORT void** koindependent_calloc(size_t count, size_t element_size, void** blocks) {
  size_t size = element_size;
  return ialloc(&_gm_, count, &size, same_size_option | zero_fill_option, blocks);
}

KO_EXPORT void** koindependent_comalloc(size_t count, const size_t* sizes, void** blocks) {
  return ialloc(&_gm_, count, sizes, 0, blocks);
}

KO_EXPORT void** mspace_independent_calloc(mspace msp, size_t count, size_t element_size, void** blocks) {
  size_t size = element_size;
  return ialloc(heap_of(msp), count, &size, same_size_option | zero_fill_option, blocks);
}

KO_EXPORT void** mspace_independent_comalloc(mspace msp, size_t count, const size_t* sizes, void** blocks) {
  return ialloc(heap_of(msp), count, sizes, 0, blocks);
}
