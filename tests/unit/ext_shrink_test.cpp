// In-place shrinking: an ordinary block gives its tail back through the
// ordinary free, a mapped block's mapping is shortened where it lies (never
// lengthened, never short of the target, whatever the block's offset in its
// mapping); a probe changes nothing; the byte count falls by what was given
// back.
#include "support/block_pattern.h"
#include "support/ext_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

using namespace ko;
using namespace ko::test;

namespace {

class Shrink : public ext_heap_test {};

// The ordinary cases, each as a probe and as a commit: the target chunk is
// the chunk size of preferred_bytes (raised to 23), and the cut needs a
// surplus of a minimum chunk.
TEST_F(Shrink, OrdinaryBlocks) {
  struct shrink_case {
    size_t chunk, preferred, limit;
    int result;
    size_t chunk_after;
  } cases[] = {
      {112, 40, 100, 1, 48},   // surplus 64
      {112, 88, 100, 0, 112},  // surplus 16
      {112, 0, 10, 0, 112},    // a limit below 23 never fits
      {112, 0, 23, 1, 32},     // 0 is raised to 23: a minimum chunk
      {112, 200, 300, 0, 112}, // the block is below the target
      {112, 40, 30, 0, 112},   // the limit below the preferred size
      {4096, 1000, 1000, 1, 1008},
  };
  for (const shrink_case& c : cases) {
    for (int commit : {0, 1}) {
      SCOPED_TRACE(testing::Message() << c.chunk << " to " << c.preferred << ", limit " << c.limit
                                      << (commit ? " (commit)" : " (probe)"));
      void* p = ext_chunk(c.chunk);
      void* guard = komalloc(16);
      fill_pattern(p, c.chunk - 8, 8);
      size_t received = 0;
      EXPECT_EQ(orvik_cont_shrink(p, c.preferred, c.limit, &received, commit), c.result);
      const size_t expect_chunk = commit ? c.chunk_after : c.chunk;
      EXPECT_EQ(received, c.chunk_after - 8);
      EXPECT_EQ(chunk_size(p), expect_chunk);
      EXPECT_EQ(extension_count() - start_count, expect_chunk);
      EXPECT_TRUE(pattern_intact(p, (c.result ? c.chunk_after : c.chunk) - 8, 8));
      if (commit && c.result) {
        chunk* tail = chunk_at(chunk_of(p), c.chunk_after);
        size_t surplus = c.chunk - c.chunk_after;
        EXPECT_EQ(place_of(h, tail), is_small(surplus) ? place::small_bin : place::tree_bin);
      }
      EXPECT_HEAP_OK(h, 0);
      orvik_cont_free(p);
      kofree(guard);
      expect_all_back();
    }
  }
}

// The tail is freed as any block is: it merges with a free chunk after it,
// or joins the top.
TEST_F(Shrink, TailMergesWithWhatFollows) {
  void* p = ext_chunk(512);
  void* next = komalloc(request_for_chunk(96));
  void* guard = komalloc(16);
  kofree(next);
  size_t received = 0;
  ASSERT_EQ(orvik_cont_shrink(p, 100, 100, &received, 1), 1);
  chunk* tail = chunk_at(chunk_of(p), 112);
  EXPECT_EQ(size_of(tail), 400u + 96);
  EXPECT_EQ(place_of(h, tail), place::tree_bin);
  kofree(guard);  // p now borders on free memory that joins the top
  const size_t top_size = h->top_size;
  ASSERT_EQ(orvik_cont_shrink(p, 40, 40, &received, 1), 1);
  EXPECT_EQ(h->top, chunk_at(chunk_of(p), 48));
  EXPECT_EQ(h->top_size, top_size + 64);
  EXPECT_EQ(extension_count() - start_count, 48u);
  EXPECT_HEAP_OK(h, 0);
  orvik_cont_free(p);
  expect_all_back();
}

// Calls that cannot shrink: counts no block can have (with ENOMEM), and a
// null block (received size 0).
TEST_F(Shrink, RefusedCounts) {
  size_t received = 1;
  EXPECT_EQ(orvik_cont_shrink(nullptr, 40, 100, &received, 1), 0);
  EXPECT_EQ(received, 0u);
  void* p = ext_chunk(112);
  komalloc(16);
  struct refused_case {
    size_t preferred, limit;
  } cases[] = {{40, max_request}, {40, ~size_t(0)}, {max_request, max_request}, {~size_t(0), 100}};
  for (const refused_case& c : cases) {
    for (int commit : {0, 1}) {
      errno = 0;
      EXPECT_EQ(orvik_cont_shrink(p, c.preferred, c.limit, &received, commit), 0) << c.preferred << " " << c.limit;
      EXPECT_EQ(errno, ENOMEM);
      EXPECT_EQ(received, 104u);
    }
  }
  EXPECT_EQ(chunk_size(p), 112u);
  EXPECT_EQ(extension_count() - start_count, 112u);
  EXPECT_HEAP_OK(h, 0);
}

// Mapped blocks: never made small, not remapped for two granularity units
// or less, otherwise remapped where they lie to the target plus the trailer
// in whole pages, with footprint and count lowered by what was given back.
// A refused remap changes nothing.
TEST_F(Shrink, MappedBlocks) {
  const size_t bytes = 1 << 20, unit = mparams.granularity;
  void* p = orvik_cont_malloc(bytes);
  ASSERT_TRUE(is_mapped(chunk_of(p)));
  fill_pattern(p, bytes, 12);
  const size_t s = chunk_size(p), len = mapped_length(p), offset = chunk_of(p)->prior_size;
  const size_t footprint = h->footprint;
  const uint64_t count = extension_count();
  auto unchanged = [&](const char* what) {
    EXPECT_EQ(chunk_size(p), s) << what;
    EXPECT_EQ(mapped_length(p), len) << what;
    EXPECT_EQ(h->footprint, footprint) << what;
    EXPECT_EQ(extension_count(), count) << what;
    EXPECT_EQ(calls_of(os_call::mremap), 0u) << what;
  };
  size_t received = 0;
  EXPECT_EQ(orvik_cont_shrink(p, 100, 232, &received, 1), 0);
  EXPECT_EQ(received, s - 16);
  unchanged("small limit");
  EXPECT_EQ(orvik_cont_shrink(p, s - 2 * unit - 8, s, &received, 1), 0);
  unchanged("two units");
  EXPECT_EQ(orvik_cont_shrink(p, s - 8, s, &received, 1), 0);
  unchanged("already the target");  // a remap could only lengthen it

  const size_t to = 300000;
  const size_t new_len = align_up(offset + chunk_size_for_request(to) + 63, mparams.page_size);
  EXPECT_EQ(orvik_cont_shrink(p, to, to, &received, 0), 1);
  EXPECT_EQ(received, new_len - offset - 32 - 16);
  unchanged("probe");

  test_hooks[os_call::mremap].fail_all = true;
  EXPECT_EQ(orvik_cont_shrink(p, to, to, &received, 1), 0);
  EXPECT_EQ(received, s - 16);
  EXPECT_TRUE(pattern_intact(p, bytes, 12));
  reset_platform_hooks();
  unchanged("refused remap");

  void* before = p;
  EXPECT_EQ(orvik_cont_shrink(p, to, to, &received, 1), 1);
  EXPECT_EQ(p, before);
  EXPECT_EQ(mapped_length(p), new_len);
  EXPECT_EQ(received, new_len - offset - 32 - 16);
  EXPECT_EQ(received, komalloc_usable_size(p));
  expect_mapped_cut(p, s, len, footprint, count, to, 12);
  orvik_cont_free(p);
  EXPECT_EQ(h->footprint, footprint - len);
  expect_all_back();
}

// An aligned mapped block lies deep in its mapping. Its shortened mapping
// still holds that offset, so the block keeps at least the bytes asked for
// and stays inside its mapping; a shrink that could only keep the mapping's
// length, or lengthen it, is refused and changes nothing.
TEST_F(Shrink, AlignedMappedBlockKeepsItsOffset) {
  const size_t align = 64 << 10, page = mparams.page_size;
  void* a = deep_aligned_block([] { return orvik_cont_memalign(600000, align); }, orvik_cont_free, 3 * page);
  ASSERT_NE(a, nullptr);
  const size_t offset = chunk_of(a)->prior_size;
  fill_pattern(a, 600000, 14);
  size_t received = 0;
  // The second target ends 64 bytes short of a page: a length reckoned
  // without the offset would leave the block short of it by offset - 32.
  for (size_t to : {size_t(400000), 75 * page - 64 - chunk_overhead}) {
    for (int commit : {0, 1}) {
      size_t len = mapped_length(a), s = chunk_size(a), footprint = h->footprint;
      uint64_t count = extension_count();
      EXPECT_EQ(orvik_cont_shrink(a, to, to, &received, commit), 1) << to;
      EXPECT_GE(received, to);
      EXPECT_EQ(chunk_of(a)->prior_size, offset);
      if (!commit) continue;
      EXPECT_EQ(received, komalloc_usable_size(a));
      EXPECT_LT(mapped_length(a), len);
      EXPECT_EQ(mapped_length(a) % mparams.page_size, 0u);
      expect_mapped_cut(a, s, len, footprint, count, to, 14);
      memset(a, 0x5a, komalloc_usable_size(a));  // all of it lies inside the mapping
      fill_pattern(a, to, 14);
    }
  }
  // Nothing left to save: refused, also as a probe, with no system call.
  const size_t s = chunk_size(a), len = mapped_length(a);
  for (int commit : {0, 1}) {
    received = 0;
    EXPECT_EQ(orvik_cont_shrink(a, s - 8, s, &received, commit), 0);
    EXPECT_EQ(received, s - 16);
    EXPECT_EQ(chunk_size(a), s);
    EXPECT_EQ(mapped_length(a), len);
    EXPECT_EQ(calls_of(os_call::mremap), 2u);  // the two commits above
  }
  EXPECT_HEAP_OK(h, mapped_length(a));
  orvik_cont_free(a);
  expect_all_back();
}

// Every integrity test of the shrink ends the process.
TEST_F(Shrink, CorruptBlocksAbort) {
  alignas(16) static size_t below_heap[8] = {0, 48 | in_use_bits, 0, 0, 0, 0, 0, 48 | in_use_bits};
  ASSERT_LT(reinterpret_cast<char*>(below_heap), h->lowest_address);
  size_t received = 0;
  EXPECT_ABORTS(orvik_cont_shrink(&below_heap[2], 40, 100, &received, 0));
  EXPECT_ABORTS({
    void* a = ext_chunk(112);
    komalloc(16);
    orvik_cont_free(a);
    orvik_cont_shrink(a, 40, 100, &received, 1);
  });
  EXPECT_ABORTS({
    void* a = ext_chunk(112);
    chunk_of(a)->size_word = in_use_bits;
    orvik_cont_shrink(a, 40, 100, &received, 0);
  });
  EXPECT_ABORTS({
    void* a = ext_chunk(112);
    void* b = komalloc(16);
    chunk_of(b)->size_word &= ~prev_in_use_bit;
    orvik_cont_shrink(a, 40, 100, &received, 1);
  });
}

}  // namespace
