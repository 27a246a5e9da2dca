// The C library's allocation functions, with the C library's contracts:
//
// - every failed allocation sets errno to ENOMEM (the global heap leaves it
//   alone for a too-large request or a footprint limit);
// - free leaves errno as it was, even when it gives memory back to the
//   system and a system call fails on the way (the engine is built to keep
//   errno across its failed system calls);
// - realloc(p, 0) with p not null frees p and returns null, as glibc does;
//   realloc(NULL, n) is malloc(n); a failed realloc leaves the block as it was;
// - calloc and reallocarray fail with ENOMEM when count * size overflows;
// - aligned_alloc and posix_memalign refuse an alignment that is not a power
//   of two (posix_memalign also one below the pointer size) with EINVAL;
//   memalign rounds such an alignment up, as glibc does. aligned_alloc takes
//   a size that is not a multiple of the alignment.
//
// The C library's internal names, which some programs call directly, are
// aliases of the same functions, so that no block of ours ever reaches the
// C library's own free.
#include "dropin/dropin.h"
#include "dropin/purge.h"

#include "core/export.h"

#include <malloc.h>
#include <stdlib.h>

using namespace ko;
using namespace ko::dropin;

namespace ko::dropin {

// The thread's cached blocks go back first: merged with their neighbours
// they may hold the request, under a footprint limit especially.
bool trim_for_retry() {
  bool flushed = flush_thread_cache();
  bool trimmed = false;
  for (unsigned i = 0, n = heap_count(); i < n; ++i) trimmed = trim_heap(heap_at(i), 0) != 0 || trimmed;
  return trimmed || flushed;
}

namespace {

// A request above the small cache: medium from the thread's cache or heap,
// larger from the global heap.
[[gnu::always_inline]] inline void* allocate_above_small(size_t n) {
  if (n <= largest_medium_request) return allocate_medium(n);
  return locked_allocate(&_gm_, n);
}

// The request whose countdown ran out checks the purge records first, out
// of line: the others pay only the countdown, and their medium road stays
// one tail call with n where it came in.
[[gnu::noinline, gnu::cold]] void* allocate_after_purge_check(size_t n) {
  purge_check_requesting_heaps();
  return allocate_above_small(n);
}

}  // namespace

KO_COMMON_PATH void* allocate_from_heap(size_t n) {
  if (n >= max_request) [[unlikely]]
    return refused();
  if (purge_check_now()) [[unlikely]]
    return allocate_after_purge_check(n);
  return allocate_above_small(n);
}

namespace {

// The header pages of the mapped blocks freed last, kept mapped so that a
// second free of one of them reads a header that ends the process
// (unmap_chunk_keeping_header) rather than unmapped memory; the oldest
// goes back to the system when a newer one needs its place. Under the
// heap's lock, which fork leaves whole.
constexpr unsigned kept_header_count = 32;
char* kept_headers[kept_header_count];
unsigned next_kept_header;

KO_COMMON_PATH void release_mapped(heap_state* h, chunk* p, size_t size) {
  heap_lock_guard lock(h);
  mapped_block_freed(h, size);
  char* page = unmap_chunk_keeping_header(h, p, size);
  if (page == nullptr) return;
  char*& slot = kept_headers[next_kept_header];
  next_kept_header = (next_kept_header + 1) % kept_header_count;
  if (slot != nullptr) unmap_kept_header(slot);
  slot = page;
}

}  // namespace

namespace {

// A block of an arena: only ordinary chunks lie there.
[[gnu::noinline]] void release_to_arena(void* mem) {
  heap_state* h = global_heap_for(mem);
  chunk* p = chunk_of(mem);
  size_t w = caller_chunk_check(h, p);
  if (word_is_mapped(w)) corruption_found();
  if (cache_medium(mem, size_in_word(w))) return;
  heap_lock_guard lock(h);
  release_block(h, mem);
  purge_check_released_locked(h, heap_index_of(mem));
}

}  // namespace

KO_COMMON_PATH void release_to_heap(void* mem) {
  if (in_arena_span(mem)) [[unlikely]]
    return release_to_arena(mem);
  heap_state* h = &_gm_;
  chunk* p = chunk_of(mem);
  size_t w = caller_chunk_check(h, p);
  if (word_is_mapped(w)) return release_mapped(h, p, size_in_word(w));
  // Only a mapped chunk lies outside the heap's span.
  if (!in_heap_range(mem)) corruption_found();
  if (cache_medium(mem, size_in_word(w))) return;
  heap_lock_guard lock(h);
  if (size_in_word(w) >= smallest_large_block) [[unlikely]]
    large_block_freed(h, size_in_word(w));
  release_block(h, mem);
  purge_check_released_locked(h, 0);
}

namespace {

// An aligned request that passed its door's alignment test.
void* aligned_or_retry(size_t alignment, size_t n) {
  if (n >= max_request) return refused();
  void* mem = allocate_aligned(alignment, n);
  if (mem == nullptr) [[unlikely]]
    return retry_after_trim([=] { return allocate_aligned(alignment, n); });
  return mem;
}

size_t page_size() {
  ensure_params();
  return mparams.page_size;
}

// malloc's roads off the cache, which retry a failed request after a trim
// themselves: malloc's fast path then ends in tail calls only and saves no
// registers.
[[gnu::noinline]] KO_COMMON_PATH void* malloc_on_cache_miss(size_t n) {
  void* mem = allocate_on_cache_miss(n);
  if (mem == nullptr) [[unlikely]]
    return retry_after_trim([=] { return allocate(n); });
  return mem;
}

[[gnu::noinline]] KO_COMMON_PATH void* malloc_from_heap(size_t n) {
  if (n >= max_request) [[unlikely]]
    return refused();
  void* mem = allocate_from_heap(n);
  if (mem == nullptr) [[unlikely]]
    return retry_after_trim([=] { return allocate(n); });
  return mem;
}

[[gnu::always_inline]] inline void* allocate_or_retry(size_t n) {
  if (n <= largest_cached_request) [[likely]]
    return cache_allocate<malloc_on_cache_miss>(n);
  return malloc_from_heap(n);
}

KO_COMMON_PATH void* resize_or_retry(void* mem, size_t n) {
  if (mem == nullptr) return allocate_or_retry(n);
  if (n == 0) {
    release(mem);
    return nullptr;
  }
  if (n >= max_request) return refused();
  void* moved = reallocate(mem, n);
  if (moved == nullptr) [[unlikely]]
    return retry_after_trim([=] { return reallocate(mem, n); });
  return moved;
}

}  // namespace

}  // namespace ko::dropin

KO_EXPORT KO_COMMON_PATH void* malloc(size_t n) noexcept { return allocate_or_retry(n); }

KO_EXPORT KO_COMMON_PATH void free(void* mem) noexcept { release(mem); }

KO_EXPORT KO_COMMON_PATH void* calloc(size_t count, size_t size) noexcept {
  size_t bytes;
  if (__builtin_mul_overflow(count, size, &bytes) || bytes >= max_request) [[unlikely]]
    return refused();
  void* mem = allocate_zeroed(count, size);
  if (mem == nullptr) [[unlikely]]
    return retry_after_trim([=] { return allocate_zeroed(count, size); });
  return mem;
}

KO_EXPORT KO_COMMON_PATH void* realloc(void* mem, size_t n) noexcept { return resize_or_retry(mem, n); }

KO_EXPORT KO_COMMON_PATH void* reallocarray(void* mem, size_t count, size_t size) noexcept {
  size_t bytes;
  if (__builtin_mul_overflow(count, size, &bytes)) return refused();
  return resize_or_retry(mem, bytes);
}

KO_EXPORT KO_COMMON_PATH void* memalign(size_t alignment, size_t n) noexcept {
  if (alignment > largest_power_of_two) {
    errno = EINVAL;
    return nullptr;
  }
  return aligned_or_retry(alignment, n);
}

KO_EXPORT KO_COMMON_PATH void* aligned_alloc(size_t alignment, size_t n) noexcept {
  if (!is_power_of_two(alignment)) {
    errno = EINVAL;
    return nullptr;
  }
  return aligned_or_retry(alignment, n);
}

// Reports failure by its result alone: errno stays as it was.
KO_EXPORT KO_COMMON_PATH int posix_memalign(void** result, size_t alignment, size_t n) noexcept {
  if (alignment % sizeof(void*) != 0 || !is_power_of_two(alignment)) return EINVAL;
  int saved = errno;
  void* mem = aligned_or_retry(alignment, n);
  if (mem == nullptr) {
    errno = saved;
    return ENOMEM;
  }
  *result = mem;
  return 0;
}

KO_EXPORT void* valloc(size_t n) noexcept { return aligned_or_retry(page_size(), n); }

// Whole pages: the size is rounded up to a multiple of the page size.
KO_EXPORT void* pvalloc(size_t n) noexcept {
  size_t page = page_size();
  if (n > ~size_t(0) - page + 1) return refused();
  return aligned_or_retry(page, align_up(n, page));
}

KO_EXPORT KO_COMMON_PATH size_t malloc_usable_size(void* mem) noexcept { return usable_size(mem); }

// The calling thread's cache empties first, so that its blocks can merge
// and what they free at the top can be given back; then the pages inside
// every free chunk go back too, as the C library's malloc_trim gives back
// those of its free chunks. 1 when anything went back.
KO_EXPORT int malloc_trim(size_t pad) noexcept {
  flush_thread_cache();
  int trimmed = trim_heap(&_gm_, pad);
  return purge_replacement_heaps() != 0 || trimmed != 0 ? 1 : 0;
}

// The C library's internal names, and the old cfree that binaries built
// against older C libraries still call.
KO_EXPORT [[gnu::alias("malloc"), gnu::copy(malloc)]] void* __libc_malloc(size_t) noexcept;
KO_EXPORT [[gnu::alias("free"), gnu::copy(free)]] void __libc_free(void*) noexcept;
KO_EXPORT [[gnu::alias("free"), gnu::copy(free)]] void cfree(void*) noexcept;
KO_EXPORT [[gnu::alias("calloc"), gnu::copy(calloc)]] void* __libc_calloc(size_t, size_t) noexcept;
KO_EXPORT [[gnu::alias("realloc"), gnu::copy(realloc)]] void* __libc_realloc(void*, size_t) noexcept;
KO_EXPORT [[gnu::alias("memalign"), gnu::copy(memalign)]] void* __libc_memalign(size_t, size_t) noexcept;
KO_EXPORT [[gnu::alias("valloc"), gnu::copy(valloc)]] void* __libc_valloc(size_t) noexcept;
KO_EXPORT [[gnu::alias("pvalloc"), gnu::copy(pvalloc)]] void* __libc_pvalloc(size_t) noexcept;
KO_EXPORT [[gnu::alias("posix_memalign"), gnu::copy(posix_memalign)]] int __posix_memalign(void**, size_t,
                                                                                          size_t) noexcept;
