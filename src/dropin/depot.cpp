// The depot of chains passed between thread caches (dropin/depot.h).
#include "core/export.h"
#include "dropin/depot.h"

#include "dropin/thread_cache.h"
#include "release/release.h"

namespace ko::dropin {

namespace {

// Chains one bin of the depot holds, and bytes the whole depot holds.
constexpr unsigned depot_slots = 4;
constexpr size_t depot_byte_limit = size_t(2) << 20;

struct alignas(64) depot_bin {
  uint32_t lock;
  uint32_t chains;
  void* heads[depot_slots];  // stored as the blocks' links are, mangled
  uint16_t counts[depot_slots];
  // The cache of the last thread that found this bin empty: chains are
  // taken only from other threads, for whom there is a taker. A hint,
  // written and read without the lock, and only ever compared.
  const void* wanted_by;
};
static_assert(sizeof(depot_bin) == 64);

depot_bin depot[cache_bin_count + medium_bin_count];
size_t depot_bytes;     // changed only under a bin's lock, by atomic adds

}  // namespace

uint32_t cache_threads;

KO_COMMON_PATH void cache_thread_started() { __atomic_fetch_add(&cache_threads, 1, __ATOMIC_RELAXED); }
void cache_thread_ended() { __atomic_fetch_sub(&cache_threads, 1, __ATOMIC_RELAXED); }

bool depot_wanted(unsigned bin, const void* giver) {
  if (!depot_in_use()) return false;
  const void* taker = __atomic_load_n(&depot[bin].wanted_by, __ATOMIC_RELAXED);
  return taker != nullptr && taker != giver;
}

KO_COMMON_PATH bool depot_put(unsigned bin, size_t size, block_chain chain, const void* giver) {
  if (!depot_in_use()) return false;
  depot_bin& d = depot[bin];
  const void* taker = __atomic_load_n(&d.wanted_by, __ATOMIC_RELAXED);
  if (taker == nullptr || taker == giver) return false;
  size_t bytes = chain.count * size;
  acquire_word(&d.lock);
  bool taken = d.chains < depot_slots && __atomic_load_n(&depot_bytes, __ATOMIC_RELAXED) + bytes <= depot_byte_limit;
  if (taken) {
    d.heads[d.chains] = reinterpret_cast<void*>(encode_link(&d.heads[d.chains], chain.head));
    d.counts[d.chains] = static_cast<uint16_t>(chain.count);
    // A whole-word store: depot_take looks at the count without the lock.
    __atomic_store_n(&d.chains, d.chains + 1, __ATOMIC_RELAXED);
    __atomic_fetch_add(&depot_bytes, bytes, __ATOMIC_RELAXED);
  }
  release_word(&d.lock);
  return taken;
}

KO_COMMON_PATH block_chain depot_take(unsigned bin, size_t size, const void* taker) {
  depot_bin& d = depot[bin];
  block_chain c{nullptr, 0};
  // A look without the lock: an empty bin is the common case.
  if (__atomic_load_n(&d.chains, __ATOMIC_RELAXED) == 0) {
    if (taker != nullptr && __atomic_load_n(&d.wanted_by, __ATOMIC_RELAXED) != taker)
      __atomic_store_n(&d.wanted_by, taker, __ATOMIC_RELAXED);
    return c;
  }
  acquire_word(&d.lock);
  if (d.chains != 0) {
    __atomic_store_n(&d.chains, d.chains - 1, __ATOMIC_RELAXED);
    c.head = decode_link(&d.heads[d.chains], reinterpret_cast<uintptr_t>(d.heads[d.chains]));
    c.count = d.counts[d.chains];
    __atomic_fetch_sub(&depot_bytes, c.count * size, __ATOMIC_RELAXED);
  }
  release_word(&d.lock);
  return c;
}

size_t depot_held_bytes() { return __atomic_load_n(&depot_bytes, __ATOMIC_RELAXED); }

bool empty_depot() {
  bool any = false;
  for (unsigned i = cache_bin_index(min_chunk_size); i < cache_bin_count + medium_bin_count; ++i) {
    for (block_chain c; (c = depot_take(i, bin_chunk_size(i), nullptr)).head != nullptr;) {
      release_to_heaps(c);
      any = true;
    }
  }
  return any;
}

// Every depot lock is held across fork, so that no chain is caught halfway
// in or out of a bin. These locks are taken first, then the engine's
// handler takes the heap's lock and the global mutex. That order
// cannot deadlock: a depot lock is held for a few pointer moves and its
// holder waits for nothing, and no thread that holds the heap's lock ever
// takes a depot lock. In the child the engine's handler releases its locks
// first, then these are released and the forking thread's cache empties.
void depot_before_fork() {
  for (depot_bin& d : depot) acquire_word(&d.lock);
}

void depot_after_fork() {
  for (depot_bin& d : depot) release_word(&d.lock);
}

}  // namespace ko::dropin
