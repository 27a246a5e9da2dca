// Aligned allocation: the alignment rules, the exact cut of an
// over-allocated block, mapped aligned blocks, and the error results.
#include "core/platform.h"
#include "resize/resize.h"
#include "support/heap_checker.h"
#include "support/resize_fixtures.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

using namespace ko;

namespace {

using test::chunk_size;
uintptr_t address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

class Memalign : public test::global_heap_test {};

// Alignments of 16 or less are plain allocations: the block is carved from
// the top as komalloc would carve it, with no over-allocation.
TEST_F(Memalign, SixteenOrLessIsAPlainAllocation) {
  for (size_t al : {size_t(0), size_t(1), size_t(8), size_t(16)}) {
    void* top_block = block_of(h->top);
    void* p = komemalign(al, 100);
    EXPECT_EQ(p, top_block) << al;
    EXPECT_EQ(chunk_size(p), chunk_size_for_request(100)) << al;
    mspace m = create_mspace(0, 0);
    top_block = block_of(heap_of(m)->top);
    EXPECT_EQ(mspace_memalign(m, al, 100), top_block) << al;
    destroy_mspace(m);
  }
  void* p = nullptr;
  void* top_block = block_of(h->top);
  EXPECT_EQ(koposix_memalign(&p, 16, 100), 0);
  EXPECT_EQ(p, top_block);
  EXPECT_EQ(chunk_size(p), chunk_size_for_request(100));
  EXPECT_HEAP_OK(h, 0);
}

// Alignments that are not a power of two of at least 32 are raised to one.
TEST_F(Memalign, AlignmentIsRaisedToAPowerOfTwo) {
  struct raise_case {
    size_t asked, used;
  } cases[] = {{17, 32}, {24, 32}, {32, 32}, {33, 64}, {48, 64}, {64, 64}, {65, 128}, {100, 128}, {4097, 8192}};
  for (const raise_case& c : cases) {
    for (size_t n : {size_t(1), size_t(100), size_t(5000)}) {
      void* p = komemalign(c.asked, n);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(address(p) % c.used, 0u) << c.asked << " " << n;
      EXPECT_GE(komalloc_usable_size(p), n);
      memset(p, 0xee, n);
      EXPECT_HEAP_OK(h, 0);
    }
  }
}

// The exact cut, for every position of the over-allocated block relative to
// the alignment: an aligned block keeps its place; a gap of 16 bytes, too
// small for a chunk, moves the block up by one alignment; the leading piece
// becomes a free chunk; a surplus of more than 32 bytes goes back to the top.
TEST_F(Memalign, CutsTheOverAllocatedBlockExactly) {
  for (size_t a : {size_t(32), size_t(64), size_t(256), size_t(4096)}) {
    std::vector<size_t> residues;
    for (size_t r = 0; r < a; r += 16)
      if (a <= 256 || r < 64 || r + 64 > a) residues.push_back(r);
    for (size_t r : residues) {
      for (size_t n : {size_t(1), size_t(100), size_t(1000)}) {
        mspace m = create_mspace(1 << 20, 0);
        heap_state* mh = heap_of(m);
        // Place the top so that the next block lies r bytes past a multiple
        // of a: a pad chunk of d bytes (at least a minimum chunk).
        size_t d = (r - address(block_of(mh->top))) & (a - 1);
        if (d != 0 && d < min_chunk_size) d += a;
        if (d != 0) {
          ASSERT_NE(mspace_malloc(m, d - chunk_overhead), nullptr);
        }
        char* mem = static_cast<char*>(block_of(mh->top));
        ASSERT_EQ(address(mem) % a, r);

        void* p = mspace_memalign(m, a, n);
        size_t nb = chunk_size_for_request(n);
        size_t lead = r == 0 ? 0 : a - r;
        if (lead == 16) lead += a;
        ASSERT_EQ(p, mem + lead) << a << " " << r << " " << n;
        if (lead != 0) {
          chunk* piece = chunk_of(mem);
          EXPECT_TRUE(reads_free(piece));
          EXPECT_EQ(size_of(piece), lead);
        }
        size_t size = nb + a + 32 - lead;  // the over-allocation is carved exactly
        EXPECT_EQ(chunk_size(p), size > nb + 32 ? nb : size) << a << " " << r << " " << n;
        EXPECT_EQ(chunk_after(chunk_of(p)), mh->top);  // the surplus joined the top
        EXPECT_HEAP_OK(mh, 0);
        destroy_mspace(m);
      }
    }
  }
}

// Requests served by a mapping of their own: the chunk lies lead bytes into
// the mapping, nothing is given back, and freeing unmaps the whole mapping.
TEST_F(Memalign, MappedAlignedBlock) {
  for (size_t a : {size_t(4096), size_t(64) << 10}) {
    size_t fp = h->footprint;
    void* p = komemalign(a, 1 << 20);
    ASSERT_NE(p, nullptr);
    chunk* c = chunk_of(p);
    ASSERT_TRUE(is_mapped(c));
    EXPECT_EQ(address(p) % a, 0u);
    size_t offset = c->prior_size;
    EXPECT_GE(offset, min_chunk_size);  // the lead, kept in the mapping
    EXPECT_LE(offset, a + 16);
    EXPECT_EQ(offset % alignment, 0u);
    char* start = reinterpret_cast<char*>(c) - offset;
    EXPECT_EQ(address(start) % mparams.page_size, 0u);
    EXPECT_GE(komalloc_usable_size(p), size_t(1) << 20);
    EXPECT_EQ(test::mapped_chunk_problems(p), "");
    memset(p, 1, komalloc_usable_size(p));
    EXPECT_EQ(h->footprint - fp, test::mapped_length(p));
    EXPECT_HEAP_OK(h, test::mapped_length(p));
    size_t length = test::mapped_length(p);
    kofree(p);
    EXPECT_EQ(test_hooks.last_unmap_address, start);
    EXPECT_EQ(test_hooks.last_unmap_length, length);
    EXPECT_EQ(h->footprint, fp);
  }
}

TEST_F(Memalign, PageAlignedForms) {
  size_t page = mparams.page_size;
  void* v = kovalloc(0);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(address(v) % page, 0u);
  EXPECT_GE(komalloc_usable_size(v), 24u);
  void* pv = kopvalloc(1);
  ASSERT_NE(pv, nullptr);
  EXPECT_EQ(address(pv) % page, 0u);
  EXPECT_GE(komalloc_usable_size(pv), page);
  void* pv2 = kopvalloc(page + 1);
  ASSERT_NE(pv2, nullptr);
  EXPECT_GE(komalloc_usable_size(pv2), 2 * page);
  EXPECT_HEAP_OK(h, 0);
}

// koposix_memalign: 22 for an alignment that is not a power of two of at
// least 8, 12 when no block can be had; the result is written only on
// success, and errno is never set by the entry itself.
TEST_F(Memalign, PosixResults) {
  struct posix_case {
    size_t alignment, n;
    int result;
    size_t aligned_to;
  } cases[] = {
      {0, 10, 22, 0},
      {4, 10, 22, 0},
      {12, 10, 22, 0},
      {24, 10, 22, 0},
      {48, 10, 22, 0},
      {8, 10, 0, 32},
      {32, 10, 0, 32},
      {64, 1000, 0, 64},
      {4096, 10, 0, 4096},
      {4096, max_request - 4096 + 1, 12, 0},  // refused before anything is allocated
  };
  for (const posix_case& c : cases) {
    static char mark;
    void* sentinel = &mark;
    void* r = sentinel;
    errno = EDOM;
    uint64_t maps = test_hooks[os_call::mmap].count, breaks = test_hooks[os_call::sbrk].count;
    EXPECT_EQ(koposix_memalign(&r, c.alignment, c.n), c.result) << c.alignment << " " << c.n;
    if (c.result == 0) {
      ASSERT_NE(r, sentinel);
      EXPECT_EQ(address(r) % c.aligned_to, 0u) << c.alignment;
      EXPECT_GE(komalloc_usable_size(r), c.n);
      kofree(r);
    } else {
      EXPECT_EQ(r, sentinel) << c.alignment;
      EXPECT_EQ(errno, EDOM) << c.alignment;
      EXPECT_EQ(test_hooks[os_call::mmap].count, maps);
      EXPECT_EQ(test_hooks[os_call::sbrk].count, breaks);
    }
  }
  EXPECT_HEAP_OK(h, 0);
}

// Too-large requests: ENOMEM when the aligned path refuses the byte count
// itself; when the over-allocation is what fails, its own errno rules hold
// (unchanged for a request too large for any chunk).
TEST_F(Memalign, TooLargeRequests) {
  struct large_case {
    const char* what;
    void* (*call)();
    int err;  // EDOM: left as it was
  } cases[] = {
      {"alignment above 2^63, not a power of two", [] { return komemalign((size_t(1) << 63) + 1, 10); }, ENOMEM},
      {"at the limit", [] { return komemalign(64, max_request - 64); }, ENOMEM},
      {"raised to 32, at its limit", [] { return komemalign(24, ~size_t(0) - 159); }, ENOMEM},
      {"below the limit: the over-allocation is too large", [] { return komemalign(64, max_request - 65); }, EDOM},
      {"valloc", [] { return kovalloc(max_request); }, ENOMEM},
      {"pvalloc, cannot round up", [] { return kopvalloc(~size_t(0) - mparams.page_size + 2); }, ENOMEM},
      {"pvalloc, rounded to the limit", [] { return kopvalloc(~size_t(0) - mparams.page_size + 1); }, ENOMEM},
      {"mspace", [] {
         static mspace m = create_mspace(0, 0);
         return mspace_memalign(m, 64, max_request - 64);
       }, ENOMEM},
  };
  for (const large_case& c : cases) {
    errno = EDOM;
    size_t fp = h->footprint;
    EXPECT_EQ(c.call(), nullptr) << c.what;
    EXPECT_EQ(errno, c.err) << c.what;
    EXPECT_EQ(h->footprint, fp) << c.what;
  }
  void* r = nullptr;
  errno = EDOM;
  EXPECT_EQ(koposix_memalign(&r, 4096, max_request - 4096), 12);  // passes the entry's test
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(errno, ENOMEM);  // set by the aligned path
  EXPECT_HEAP_OK(h, 0);
}

}  // namespace
