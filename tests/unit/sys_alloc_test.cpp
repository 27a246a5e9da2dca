// System acquisition: the roads by which a heap gets memory (the break,
// mappings of its own, mapped segments, non-contiguous break growth), how new
// memory is fitted to the segments, and the limits and failures on the way.
#include "support/address_limit.h"
#include "support/block_pattern.h"
#include "support/child_run.h"
#include "support/heap_checker.h"
#include "support/test_heap.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

using namespace ko;
using namespace ko::test;

namespace {

constexpr size_t KiB = 1024, MiB = 1024 * KiB;

char* segment_end(const segment_record* s) { return s->base + s->size; }
size_t growth_for(size_t nb) { return align_up(nb + 96, mparams.granularity); }

TEST(SysAlloc, FirstMemoryComesFromTheBreakEvenForALargeRequest) {
  platform_reset hooks;
  char* brk_before = static_cast<char*>(sbrk(0));
  void* p = komalloc(1 * MiB);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(mapped_length(p), 0u);
  segment_record& s = _gm_.first_segment;
  EXPECT_EQ(s.flags, break_memory);
  EXPECT_EQ(s.base, brk_before);
  EXPECT_EQ(segment_end(&s), static_cast<char*>(sbrk(0)));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(segment_end(&s)) % 4096, 0u);
  EXPECT_TRUE(segment_holds(&s, p));
  EXPECT_EQ(_gm_.lowest_address, s.base);
  EXPECT_EQ(_gm_.footprint, s.size);
  EXPECT_EQ(_gm_.max_footprint, s.size);
  EXPECT_EQ(_gm_.release_countdown, release_check_rate);
  EXPECT_EQ(_gm_.magic, mparams.magic);
  EXPECT_EQ(calls_of(os_call::mmap), 0u);
  EXPECT_HEAP_OK(&_gm_, 0);
}

TEST(SysAlloc, DirectMappingLayoutAndFootprint) {
  platform_reset hooks;
  ASSERT_NE(komalloc(16), nullptr);
  size_t footprint = _gm_.footprint;
  for (size_t n : {size_t(256 * KiB), size_t(300 * KiB), size_t(1 * MiB + 1)}) {
    void* p = komalloc(n);
    ASSERT_NE(p, nullptr);
    size_t nb = chunk_size_for_request(n);
    size_t m = align_up(nb + 63, 4096);
    chunk* c = chunk_of(p);
    EXPECT_EQ(c->prior_size, 0u);  // mappings are page-aligned
    EXPECT_EQ(c->size_word, m - 32);  // both in-use bits clear
    EXPECT_EQ(test_hooks.last_map_length, m);
    EXPECT_EQ(mapped_length(p), m);
    EXPECT_EQ(mapped_chunk_problems(p), "");
    EXPECT_GE(usable_size_of(c), n);
    EXPECT_EQ(_gm_.footprint, footprint + m);
    EXPECT_GE(_gm_.max_footprint, _gm_.footprint);
    EXPECT_HEAP_OK(&_gm_, m);
    kofree(p);
    EXPECT_EQ(test_hooks.last_unmap_address, static_cast<void*>(c));
    EXPECT_EQ(test_hooks.last_unmap_length, m);
    EXPECT_EQ(_gm_.footprint, footprint);
  }
}

TEST(SysAlloc, RequestsBelowTheMapThresholdOrWithoutUseMapStayInTheSegments) {
  ASSERT_NE(komalloc(16), nullptr);
  void* below = komalloc(256 * KiB - 24);  // chunk size 256 KiB - 16
  EXPECT_EQ(mapped_length(below), 0u);
  _gm_.flags &= ~use_map;
  void* unmapped = komalloc(1 * MiB);
  EXPECT_EQ(mapped_length(unmapped), 0u);
  _gm_.flags |= use_map;
  EXPECT_HEAP_OK(&_gm_, 0);
}

TEST(SysAlloc, FailedDirectMappingFallsBackToGrowth) {
  platform_reset hooks;
  ASSERT_NE(komalloc(16), nullptr);
  test_hooks[os_call::mmap].fail_countdown = 1;
  void* p = komalloc(300 * KiB);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(mapped_length(p), 0u);
  EXPECT_TRUE(segment_holds(&_gm_.first_segment, p));
  EXPECT_EQ(segment_count(&_gm_), 1u);  // the break simply grew
  EXPECT_HEAP_OK(&_gm_, 0);
}

// A limit that growth would pass refuses the request with errno untouched
// and the heap as it was; a limit exactly met lets it through.
TEST(SysAlloc, FootprintLimit) {
  ASSERT_NE(komalloc(16), nullptr);
  size_t n = _gm_.top_size + 8 * KiB;  // needs growth, below the map threshold
  size_t nb = chunk_size_for_request(n);
  size_t contiguous = align_up(nb - _gm_.top_size + 96, 4096);
  size_t g = growth_for(nb);
  ASSERT_GE(g, contiguous);
  size_t footprint = _gm_.footprint, top_size = _gm_.top_size;

  _gm_.footprint_limit = footprint + g - 1;
  errno = 1234;
  EXPECT_EQ(komalloc(n), nullptr);
  EXPECT_EQ(komalloc(1 * MiB), nullptr);  // the direct mapping is refused too
  EXPECT_EQ(errno, 1234);
  EXPECT_EQ(_gm_.footprint, footprint);
  EXPECT_EQ(_gm_.top_size, top_size);
  EXPECT_NE(komalloc(100), nullptr);  // what the top holds is still served
  EXPECT_HEAP_OK(&_gm_, 0);

  _gm_.footprint_limit = footprint + g;
  void* p = komalloc(n);
  EXPECT_NE(p, nullptr);
  EXPECT_LE(_gm_.footprint, _gm_.footprint_limit);
  _gm_.footprint_limit = 0;
  EXPECT_HEAP_OK(&_gm_, 0);
}

TEST(SysAlloc, ContiguousGrowthExtendsTheTopsSegment) {
  platform_reset hooks;
  ASSERT_NE(komalloc(16), nullptr);
  segment_record before = _gm_.first_segment;
  chunk* top = _gm_.top;
  size_t top_size = _gm_.top_size;
  size_t n = top_size + 10000;
  size_t nb = chunk_size_for_request(n);
  void* p = komalloc(n);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(chunk_of(p), top);  // carved from the grown top
  EXPECT_EQ(segment_count(&_gm_), 1u);
  EXPECT_EQ(_gm_.first_segment.base, before.base);
  size_t s = align_up(nb - top_size + 96, 4096);
  EXPECT_EQ(_gm_.first_segment.size, before.size + s);
  EXPECT_EQ(_gm_.top_size, top_size + s - nb);
  EXPECT_EQ(_gm_.footprint, _gm_.first_segment.size);
  EXPECT_HEAP_OK(&_gm_, 0);
}

// The break moved by another party: the new memory opens a new segment,
// and the old one is closed by a record chunk and fenceposts, with what was
// left of the old top placed in a bin.
TEST(SysAlloc, BreakMovedByAnotherPartyLinksANewSegment) {
  platform_reset hooks;
  ASSERT_NE(komalloc(16), nullptr);
  segment_record old = _gm_.first_segment;
  chunk* t0 = _gm_.top;
  size_t n = _gm_.top_size + 10000;
  test_hooks.break_shift = 3 * 4096 + 5;
  test_hooks.break_shift_countdown = 1;
  void* p = komalloc(n);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(segment_count(&_gm_), 2u);
  segment_record* closed = _gm_.first_segment.next;
  char* e = segment_end(&old);
  char* r = reinterpret_cast<char*>(align_up(reinterpret_cast<uintptr_t>(e - 95), 16));
  EXPECT_EQ(closed, reinterpret_cast<segment_record*>(r + 16));
  EXPECT_EQ(closed->base, old.base);
  EXPECT_EQ(closed->size, old.size);
  EXPECT_EQ(closed->flags, break_memory);
  EXPECT_EQ(chunk_at(r, 0)->size_word, 48 | in_use_bit);  // the old top's rest before it is free
  for (char* w = r + 56; w + 8 <= e; w += 8) EXPECT_EQ(*reinterpret_cast<size_t*>(w), fencepost_head);
  EXPECT_EQ(size_of(t0), static_cast<size_t>(r - reinterpret_cast<char*>(t0)));
  EXPECT_EQ(place_of(&_gm_, t0), is_small(size_of(t0)) ? place::small_bin : place::tree_bin);
  EXPECT_EQ(_gm_.first_segment.base, e + 3 * 4096 + 5);
  EXPECT_EQ(_gm_.first_segment.flags, break_memory);
  EXPECT_TRUE(segment_holds(&_gm_.first_segment, p));
  EXPECT_EQ(_gm_.footprint, closed->size + _gm_.first_segment.size);
  EXPECT_HEAP_OK(&_gm_, 0);
}

// A top too small to leave a free chunk before the record: the record
// takes the old top's place.
TEST(SysAlloc, RecordChunkTakesTheOldTopsPlace) {
  platform_reset hooks;
  ASSERT_NE(komalloc(16), nullptr);
  komalloc(request_for_chunk(_gm_.top_size - 16));  // leaves a top of 16
  ASSERT_EQ(_gm_.top_size, 16u);
  chunk* t0 = _gm_.top;
  test_hooks.break_shift = 4096;
  test_hooks.break_shift_countdown = 1;
  ASSERT_NE(komalloc(100), nullptr);
  ASSERT_EQ(segment_count(&_gm_), 2u);
  EXPECT_EQ(_gm_.first_segment.next, reinterpret_cast<segment_record*>(reinterpret_cast<char*>(t0) + 16));
  EXPECT_EQ(t0->size_word, 48 | in_use_bits);
  EXPECT_EQ(_gm_.small_map | _gm_.tree_map, 0u);
  EXPECT_HEAP_OK(&_gm_, 0);
}

TEST(SysAlloc, SbrkFailingSwitchesToMappedSegmentsForGood) {
  platform_reset hooks;
  test_hooks[os_call::sbrk].fail_all = true;
  void* p = komalloc(100);
  ASSERT_NE(p, nullptr);
  EXPECT_NE(_gm_.flags & non_contiguous, 0u);
  EXPECT_EQ(_gm_.first_segment.flags, use_map);
  EXPECT_HEAP_OK(&_gm_, 0);
  // The break works again, but the heap no longer tries it.
  test_hooks[os_call::sbrk].fail_all = false;
  uint64_t sbrks = calls_of(os_call::sbrk);
  for (int i = 0; i < 4; ++i) ASSERT_NE(komalloc(200 * KiB), nullptr);
  EXPECT_EQ(calls_of(os_call::sbrk), sbrks);
  for (segment_record* s = &_gm_.first_segment; s != nullptr; s = s->next) EXPECT_EQ(s->flags, use_map);
  EXPECT_HEAP_OK(&_gm_, 0);
}

TEST(SysAlloc, MmapFailingTooGrowsTheBreakNonContiguously) {
  platform_reset hooks;
  test_hooks[os_call::sbrk].fail_countdown = 1;  // the contiguous attempt's sbrk(0)
  test_hooks[os_call::mmap].fail_countdown = 1;
  char* brk_before = static_cast<char*>(sbrk(0));
  void* p = komalloc(100);
  ASSERT_NE(p, nullptr);
  EXPECT_NE(_gm_.flags & non_contiguous, 0u);
  EXPECT_EQ(_gm_.first_segment.flags, break_memory);
  EXPECT_EQ(_gm_.first_segment.base, brk_before);
  EXPECT_EQ(segment_end(&_gm_.first_segment), static_cast<char*>(sbrk(0)));
  EXPECT_HEAP_OK(&_gm_, 0);
}

TEST(SysAlloc, NoMemoryAnywhere) {
  platform_reset hooks;
  test_hooks[os_call::sbrk].fail_all = true;
  test_hooks[os_call::mmap].fail_all = true;
  errno = 0;
  EXPECT_EQ(komalloc(100), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(_gm_.top, nullptr);
  EXPECT_HEAP_OK(&_gm_, 0);
}

// Requests the system cannot give: ENOMEM, and the heap stays sound. The
// contiguous attempt gives up on them, so the heap grows by mappings later.
TEST(SysAlloc, HugeRequestsRunOutOfMemory) {
  ASSERT_NE(komalloc(16), nullptr);
  for (size_t n : {size_t(1) << 62, size_t(1) << 63, max_request - 8192}) {
    errno = 0;
    EXPECT_EQ(komalloc(n), nullptr) << n;
    EXPECT_EQ(errno, ENOMEM) << n;
  }
  EXPECT_NE(_gm_.flags & non_contiguous, 0u);
  EXPECT_NE(komalloc(100), nullptr);
  EXPECT_HEAP_OK(&_gm_, 0);
}

// New memory that ends where a segment of the same kind begins is merged
// with it: the request is carved from the front of the new memory and the
// rest joins the old segment's first chunk, whatever that chunk is. The
// global heap on mapped segments (sbrk failing) sets this up; the kernel
// places a mapping just below the last one, which a probe confirms first.
enum class first_chunk { top, spare, binned, in_use };

class MergeBefore : public testing::TestWithParam<first_chunk> {};

TEST_P(MergeBefore, CarvesFromTheNewMemoryAndJoinsTheFirstChunk) {
  platform_reset hooks;
  test_hooks[os_call::sbrk].fail_all = true;
  void* first = komalloc(64 - 8);  // the segment's first chunk, 64 bytes
  ASSERT_NE(first, nullptr);
  chunk* q0 = chunk_of(first);
  ASSERT_EQ(reinterpret_cast<char*>(q0), _gm_.first_segment.base);
  switch (GetParam()) {
    case first_chunk::top:
      kofree(first);
      break;
    case first_chunk::spare: {
      void* d = komalloc(128 - 8);
      komalloc(16);
      kofree(d);
      ASSERT_EQ(komalloc(64 - 8), d);  // splits d: its upper half becomes the spare
      kofree(d);                       // d's lower half joins the spare
      kofree(first);                   // and so does the first chunk
      ASSERT_EQ(_gm_.spare, q0);
      break;
    }
    case first_chunk::binned:
      komalloc(16);
      kofree(first);
      ASSERT_EQ(place_of(&_gm_, q0), place::small_bin);
      break;
    case first_chunk::in_use:
      break;
  }
  ASSERT_HEAP_OK(&_gm_, 0);
  segment_record before = _gm_.first_segment;
  size_t q0_free = reads_free(q0) ? size_of(q0) : 0;
  size_t top_size = _gm_.top_size, spare_size = _gm_.spare_size;
  size_t n = top_size + 8 * KiB, nb = chunk_size_for_request(n), g = growth_for(nb);
  void* probe = mmap(nullptr, g, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(probe, MAP_FAILED);
  munmap(probe, g);
  if (static_cast<char*>(probe) + g != before.base) GTEST_SKIP() << "the kernel places this mapping elsewhere";

  void* p = komalloc(n);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(segment_count(&_gm_), 1u) << "the new mapping did not land where the probe did";
  EXPECT_EQ(_gm_.first_segment.base, static_cast<char*>(probe));
  EXPECT_EQ(_gm_.first_segment.size, before.size + g);
  EXPECT_EQ(p, static_cast<char*>(probe) + 16);
  chunk* r = chunk_at(chunk_of(p), nb);
  size_t rem = g - nb;
  switch (GetParam()) {
    case first_chunk::top:
      EXPECT_EQ(_gm_.top, r);
      EXPECT_EQ(_gm_.top_size, top_size + rem);
      break;
    case first_chunk::spare:
      EXPECT_EQ(_gm_.spare, r);
      EXPECT_EQ(_gm_.spare_size, spare_size + rem);
      break;
    case first_chunk::binned:
    case first_chunk::in_use:
      EXPECT_EQ(size_of(r), rem + q0_free);
      EXPECT_EQ(place_of(&_gm_, r), is_small(rem + q0_free) ? place::small_bin : place::tree_bin);
      EXPECT_FALSE(prev_in_use(chunk_at(r, rem + q0_free)));
      break;
  }
  EXPECT_EQ(_gm_.lowest_address, static_cast<char*>(probe));
  EXPECT_HEAP_OK(&_gm_, 0);
}

std::string first_chunk_name(const testing::TestParamInfo<first_chunk>& i) {
  static const char* const names[] = {"Top", "Spare", "Binned", "InUse"};
  return names[static_cast<int>(i.param)];
}
INSTANTIATE_TEST_SUITE_P(FirstChunk, MergeBefore,
                         testing::Values(first_chunk::top, first_chunk::spare, first_chunk::binned, first_chunk::in_use),
                         first_chunk_name);

// Memory may arrive with a start or an end that is not a multiple of 16:
// a caller's buffer of any length, or break memory after another party
// moved the break by an odd amount. The top's size must stay a multiple of
// 16, and closing such a segment must write nothing at or past its end.
TEST(OddEdges, CallersBufferAtEveryStartAndEndOffset) {
  const size_t guard = 32;
  std::vector<unsigned char> storage(64 * KiB + 64);
  unsigned char* aligned = reinterpret_cast<unsigned char*>(align_up(reinterpret_cast<uintptr_t>(storage.data()), 16));
  for (size_t start = 0; start < 16; ++start)
    for (size_t end = 0; end < 16; ++end) {
      unsigned char* base = aligned + start;
      size_t capacity = 8 * KiB + ((end - start) & 15);  // base + capacity ≡ end (mod 16)
      memset(base + capacity, 0x5A, guard);
      mspace m = create_mspace_with_base(base, capacity, 0);
      ASSERT_NE(m, nullptr);
      heap_state* h = heap_of(m);
      ASSERT_HEAP_OK(h, 0) << start << "/" << end;
      void* a = mspace_malloc(m, 1000);
      fill_pattern(a, 1000, start * 16 + end);
      void* b = mspace_malloc(m, 16 * KiB);  // outgrows the buffer: closes it
      ASSERT_NE(b, nullptr);
      ASSERT_GE(segment_count(h), 2u);
      for (size_t i = 0; i < guard; ++i) ASSERT_EQ(base[capacity + i], 0x5A) << start << "/" << end << " byte " << i;
      ASSERT_HEAP_OK(h, 0) << start << "/" << end;
      EXPECT_TRUE(pattern_intact(a, 1000, start * 16 + end));
      mspace_free(m, b);
      mspace_free(m, a);
      mspace_trim(m, 0);
      ASSERT_HEAP_OK(h, 0) << start << "/" << end;
      destroy_mspace(m);
    }
}

// The other party's bytes past the end of the heap's break segment stay
// untouched when the heap closes that segment.
TEST(OddEdges, BreakMovedByOddAmounts) {
  ASSERT_NE(komalloc(16), nullptr);
  void* kept = komalloc(5000);
  fill_pattern(kept, 5000, 1);
  for (size_t shift = 1; shift < 48; shift += 2) {
    char* e = static_cast<char*>(sbrk(0));
    ASSERT_EQ(e, segment_end(&_gm_.first_segment));
    char* foreign = static_cast<char*>(sbrk(static_cast<intptr_t>(shift)));  // another party
    ASSERT_EQ(foreign, e);
    memset(foreign, 0xC3, shift);
    size_t top_size = _gm_.top_size;
    void* p = komalloc(top_size + 5000);  // grows past the moved break
    ASSERT_NE(p, nullptr) << "shift " << shift << ", top " << top_size << ", break moved from " << static_cast<void*>(e);
    for (size_t i = 0; i < shift; ++i) ASSERT_EQ(static_cast<unsigned char>(foreign[i]), 0xC3) << shift;
    ASSERT_EQ(_gm_.top_size % 16, 0u);
    ASSERT_HEAP_OK(&_gm_, 0) << "shift " << shift;
    ASSERT_TRUE(pattern_intact(kept, 5000, 1));
  }
  EXPECT_GE(segment_count(&_gm_), 24u);
}

// Non-contiguous break growth from an odd break, with the request filling
// the growth to the byte. Aligning the odd start can leave a top no larger
// than the request; that memory stays in the heap, and the next round of
// growth (a mapping, which works again) serves the request.
TEST(OddEdges, NonContiguousBreakGrowthFromAnOddBreak) {
  platform_reset hooks;
  ASSERT_NE(komalloc(16), nullptr);
  _gm_.flags |= non_contiguous;
  komalloc(request_for_chunk(_gm_.top_size - 32));  // a top of 32
  for (size_t shift = 1; shift < 16; shift += 2) {
    ASSERT_NE(sbrk(static_cast<intptr_t>(shift)), reinterpret_cast<void*>(-1));  // another party
    test_hooks[os_call::mmap].fail_countdown = 1;
    EXPECT_NE(komalloc(4096 - 96 - 8), nullptr) << shift;  // nb + 96 is exactly one page
    ASSERT_HEAP_OK(&_gm_, 0) << shift;
    if (_gm_.top_size >= 64) komalloc(request_for_chunk(_gm_.top_size - 32));
  }
}

// The system refuses the whole unit once: the same road then asks for what
// the request needs in whole pages, and the break road is not given up.
enum class refused_road { contiguous_break, mapped, non_contiguous_break };

class UnitRefused : public testing::TestWithParam<refused_road> {};

TEST_P(UnitRefused, TheSameRoadGrowsByWhatTheRequestNeeds) {
  const refused_road k = GetParam();
  platform_reset hooks;
  ASSERT_EQ(komallopt(KO_M_GRANULARITY, 1 << 20), 1);
  ASSERT_EQ(komallopt(KO_M_MMAP_THRESHOLD, 16 << 20), 1);
  if (k == refused_road::mapped) test_hooks[os_call::sbrk].fail_all = true;
  if (k == refused_road::non_contiguous_break) {
    _gm_.flags |= non_contiguous;
    test_hooks[os_call::mmap].fail_all = true;
  }
  ASSERT_NE(komalloc(16), nullptr);
  ASSERT_GE(_gm_.footprint, size_t(1) << 20);
  size_t top_size = _gm_.top_size, footprint = _gm_.footprint;
  size_t nb = chunk_size_for_request(top_size + 10000);
  test_hooks[k == refused_road::mapped ? os_call::mmap : os_call::sbrk].fail_countdown = 1;
  ASSERT_NE(komalloc(top_size + 10000), nullptr);
  size_t need = align_up(k == refused_road::contiguous_break ? nb - top_size + 96 : nb + 96, 4096);
  EXPECT_EQ(_gm_.footprint - footprint, need);
  if (k == refused_road::mapped) {
    EXPECT_EQ(test_hooks.last_map_length, need);
  }
  if (k == refused_road::contiguous_break) {
    EXPECT_EQ(_gm_.flags & non_contiguous, 0u);
    EXPECT_EQ(segment_count(&_gm_), 1u);  // the top grew in place
  }
  EXPECT_HEAP_OK(&_gm_, 0);
}
std::string refused_road_name(const testing::TestParamInfo<refused_road>& i) {
  static const char* const names[] = {"ContiguousBreak", "Mapped", "NonContiguousBreak"};
  return names[static_cast<int>(i.param)];
}
INSTANTIATE_TEST_SUITE_P(Roads, UnitRefused,
                         testing::Values(refused_road::contiguous_break, refused_road::mapped,
                                         refused_road::non_contiguous_break),
                         refused_road_name);

// A growth unit larger than the system will give. Under an address space
// limit of 192 MiB the heap asks for a whole unit first; when that is
// refused it grows by what the request needs, in whole pages, on every road:
// the break, mapped segments, and a separate heap. A unit the system does
// give is still taken whole. The requests of 8 MiB lie below the map
// threshold, as they do in a process's malloc once it has freed a mapped
// block of that size; three stay live at a time, so that the heap both
// grows and reuses.
enum class road { global_on_break, global_on_mappings, separate };

struct unit_case {
  size_t unit;
  road heap;
};

class UnitBeyondTheLimit : public testing::TestWithParam<unit_case> {};

TEST_P(UnitBeyondTheLimit, GrowsByWhatTheRequestNeeds) {
  const unit_case c = GetParam();
  child_outcome o = run_in_child([&](int) {
    mspace m = nullptr;
    if (c.heap == road::separate) {
      m = create_mspace(0, 0);  // one unit of the start-up granularity
      if (m == nullptr) child_fails("no heap");
    } else if (c.heap == road::global_on_mappings && komallopt(KO_M_USE_BREAK, 0) != 1) {
      child_fails("the break setting was refused");
    }
    if (komallopt(KO_M_GRANULARITY, static_cast<int>(c.unit)) != 1) child_fails("unit refused");
    if (komallopt(KO_M_MMAP_THRESHOLD, 16 * MiB) != 1) child_fails("threshold refused");
    heap_state* h = m != nullptr ? heap_of(m) : &_gm_;
    size_t footprint_before = h->footprint;

    if (!limit_address_space(192 * MiB)) child_fails("no address space limit");

    void* live[3] = {};
    int failed = 0;
    for (int i = 0; i < 200; ++i) {
      void*& slot = live[i % 3];
      if (slot != nullptr) m != nullptr ? mspace_free(m, slot) : kofree(slot);
      slot = m != nullptr ? mspace_malloc(m, 8 * MiB) : komalloc(8 * MiB);
      if (slot == nullptr) {
        ++failed;
        continue;
      }
      memset(slot, 0x5A, 4096);
      memset(static_cast<char*>(slot) + 8 * MiB - 4096, 0xA5, 4096);
    }
    std::string problems = heap_problems(h, 0);
    if (!problems.empty()) child_fails("the heap is unsound:\n%s", problems.c_str());
    if (failed != 0) child_fails("%d of 200 requests of 8 MiB refused", failed);
    size_t grown = h->footprint - footprint_before;
    if (c.unit <= 64 * MiB && grown < c.unit) child_fails("grew by %zu bytes, less than a unit the system gives", grown);
    if (c.unit > 64 * MiB && grown > 64 * MiB) child_fails("grew by %zu bytes", grown);
    printf("grew by %zu KiB in %zu segments\n", grown / KiB, segment_count(h));
  });
  EXPECT_TRUE(o.passed) << o.output;
  printf("%s", o.output.c_str());
}

std::string unit_case_name(const testing::TestParamInfo<unit_case>& i) {
  static const char* const roads[] = {"GlobalOnTheBreak", "GlobalOnMappings", "Separate"};
  return roads[static_cast<int>(i.param.heap)] + std::string("Unit") + std::to_string(i.param.unit / MiB) + "MiB";
}
INSTANTIATE_TEST_SUITE_P(Roads, UnitBeyondTheLimit,
                         testing::Values(unit_case{64 * MiB, road::global_on_break},
                                         unit_case{256 * MiB, road::global_on_break},
                                         unit_case{1024 * MiB, road::global_on_break},
                                         unit_case{64 * MiB, road::global_on_mappings},
                                         unit_case{1024 * MiB, road::global_on_mappings},
                                         unit_case{1024 * MiB, road::separate}),
                         unit_case_name);

// Another party moves the break by 1 byte to 64 KiB before half of the
// heap's sbrk calls, at random: also between the calls of one growth. Each
// request of about 210 KB (below the map threshold) is served all the same:
// new memory that a move left too short for it stays in the heap as a
// segment of its own, and growth goes on from there or by a mapping. With
// the page as the unit, and with the 128 KiB unit of a process's malloc.
std::mt19937_64 mover_rng;
int foreign_moves = 0;

void move_break_at_random() {
  if (mover_rng() % 2 != 0) return;
  sbrk(static_cast<intptr_t>(1 + mover_rng() % (64 * KiB)));
  ++foreign_moves;
}

class BreakMovedBeforeGrowth : public testing::TestWithParam<size_t> {};

TEST_P(BreakMovedBeforeGrowth, EveryRequestIsServed) {
  platform_reset hooks;
  ASSERT_EQ(komallopt(KO_M_GRANULARITY, static_cast<int>(GetParam())), 1);
  ASSERT_NE(komalloc(16), nullptr);
  std::mt19937_64 rng(GetParam());
  mover_rng.seed(GetParam() + 1);
  struct kept {
    void* p;
    size_t n;
    uint64_t seed;
  };
  std::vector<kept> live;
  int failed = 0;
  test_hooks.before_sbrk = move_break_at_random;
  for (int i = 0; i < 200; ++i) {
    size_t n = 200 * KiB + rng() % (20 * KiB);
    void* p = komalloc(n);
    if (p == nullptr) {
      ++failed;
      continue;
    }
    fill_pattern(p, n, static_cast<uint64_t>(i));
    live.push_back({p, n, static_cast<uint64_t>(i)});
  }
  test_hooks.before_sbrk = nullptr;
  EXPECT_EQ(failed, 0) << "of 200 requests, with " << foreign_moves << " moves of the break";
  EXPECT_GT(foreign_moves, 50);
  for (const kept& b : live) EXPECT_TRUE(pattern_intact(b.p, b.n, b.seed)) << "block of " << b.n << " bytes damaged";
  ASSERT_HEAP_OK(&_gm_, 0);
  for (const kept& b : live) kofree(b.p);
  EXPECT_HEAP_OK(&_gm_, 0);
}
INSTANTIATE_TEST_SUITE_P(Units, BreakMovedBeforeGrowth, testing::Values(size_t(4096), size_t(128) * KiB),
                         [](const testing::TestParamInfo<size_t>& i) { return "Unit" + std::to_string(i.param / KiB) + "KiB"; });

}  // namespace
