// The depot: where the thread caches hand chains of blocks to each other.
//
// Small and medium bins alike (dropin/thread_cache.h numbers them).
// A thread that only frees blocks of some size (a consumer of what other
// threads allocate) overflows that bin again and again, and one that only
// allocates them runs dry again and again. Through the heap, every such
// block would be freed into a bin of the heap and allocated out of it once
// more, under the heap's lock, by threads that contend for it. The depot
// takes the chain an overflowing bin gives up whole, as it is, and hands it
// whole to the next thread whose bin of that size runs dry: a few pointer
// moves under a lock of its own per bin, whatever the chain's length.
//
// Bounded in chains per bin and in bytes; a chain it has no room for goes
// back to the heap. Used only while two or more threads have a cache, and
// for a size only once another thread than the giver has wanted it: a
// thread alone would only keep more blocks. Emptied into the heap by
// malloc_trim and before a failed request is retried. Its locks are held
// across fork, so that the child finds it whole. No depot lock is ever held
// together with the heap's lock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ko::dropin {

// Blocks of one chunk size linked through their first words, the last
// link null; count blocks.
struct block_chain {
  void* head;
  unsigned count;
};

// Offers chain, of bin `bin` (chunk size `size`), to other threads; false
// when it is not taken, and the chain stays the caller's. It is taken only
// when a thread other than the giver (named by its cache) lately found the
// bin empty: a thread alone would only park more blocks there.
bool depot_put(unsigned bin, size_t size, block_chain chain, const void* giver);
// True when depot_put would look for room for a chain of bin `bin` from
// giver: another thread lately found that bin empty.
bool depot_wanted(unsigned bin, const void* giver);
// A chain of bin `bin`, or one with a null head; a taker (its cache) that
// finds none is remembered as wanting that size.
block_chain depot_take(unsigned bin, size_t size, const void* taker);
// Gives every chain back to the heap; true when there was any.
bool empty_depot();
// Chunk bytes of the chains it holds.
size_t depot_held_bytes();

// Threads with a cache on; the depot is used only while there are two or
// more.
extern uint32_t cache_threads;
inline bool depot_in_use() { return __atomic_load_n(&cache_threads, __ATOMIC_RELAXED) >= 2; }

// Threads with a cache on, started and ended.
void cache_thread_started();
void cache_thread_ended();

void depot_before_fork();
void depot_after_fork();

}  // namespace ko::dropin
