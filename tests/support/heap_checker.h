// The heap-invariant checker: walks every segment of a heap and checks
// everything the heap model promises, so that randomized and unit tests can
// assert after each step that the heap is sound.
//
//   EXPECT_HEAP_OK(h, mapped);   // h: heap_state*, mapped: see below
//
// Mapped chunks (blocks with a mapping of their own) lie in no segment, so
// the checker cannot find them; the caller sums mapped_length() over its live
// blocks and passes the total, which the footprint must account for.
#pragma once

#include "core/heap_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ko::test {

// "" when the heap is sound, else a description of the first problems found
// (one per line). mapped_bytes: the mapping lengths of the heap's live
// mapped chunks.
std::string heap_problems(heap_state* h, size_t mapped_bytes = 0);

// The mapping length of a block whose chunk is a mapped chunk
// (prior_size + size + 32), else 0.
size_t mapped_length(const void* block);

// Layout problems of a mapped chunk (its offset, size and trailing
// fencepost words); "" when sound or when the block is not mapped.
std::string mapped_chunk_problems(const void* block);

// Where a free chunk of a heap is kept, as found by searching the heap's
// structures (not by trusting its header).
enum class place { none, small_bin, tree_bin, spare, top };
place place_of(heap_state* h, const chunk* c);
const char* place_name(place p);

// Contents of the free structures, in the order the allocator would take
// them: a small bin from its first chunk; a tree bin in no particular order.
std::vector<chunk*> small_bin_chunks(heap_state* h, unsigned index);
std::vector<chunk*> tree_bin_chunks(heap_state* h, unsigned index);

// One chunk of a segment walk.
struct walked_chunk {
  chunk* at;
  size_t size;
  bool in_use;
};
// Every chunk of every segment, the top included, without the record chunks
// and fenceposts that close a segment. Stops at the first malformed chunk.
std::vector<walked_chunk> walk_chunks(heap_state* h);

}  // namespace ko::test

#define EXPECT_HEAP_OK(h, mapped) EXPECT_EQ("", ::ko::test::heap_problems((h), (mapped)))
#define ASSERT_HEAP_OK(h, mapped) ASSERT_EQ("", ::ko::test::heap_problems((h), (mapped)))
