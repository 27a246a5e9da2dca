// Trimming: how much of the top goes back to the system from a break or a
// mapped segment, when nothing may go back, the trim trigger, and the scan
// that unmaps mapped segments holding nothing but one free chunk.
#include "support/heap_checker.h"
#include "support/test_heap.h"

#include "release/release.h"

#include <gtest/gtest.h>

#include <memory>
#include <unistd.h>
#include <vector>

using namespace ko;
using namespace ko::test;

namespace {

constexpr size_t KiB = 1024, MiB = 1024 * KiB;

// Sets the global heap up with a top of 8 MiB or more, in a break segment or
// (sbrk failing) in a mapped one. Automatic trimming and direct mappings
// are switched off so that the top only changes when a test says so.
void prepare_global_heap(bool mapped) {
  if (mapped) test_hooks[os_call::sbrk].fail_all = true;
  init_mparams();
  mparams.trim_threshold = size_t(1) << 40;
  _gm_.flags &= ~use_map;
  kofree(komalloc(8 * MiB));
  ASSERT_GE(_gm_.top_size, 8 * MiB);
  ASSERT_EQ(_gm_.first_segment.flags, mapped ? use_map : break_memory);
}

// Makes the global heap's top exactly t bytes (a multiple of 16) by carving
// a filler chunk below it; freeing the filler gives the top back its size.
void* set_top_size(size_t t) {
  void* filler = komalloc(request_for_chunk(_gm_.top_size - t));
  EXPECT_EQ(_gm_.top_size, t);
  return filler;
}

// The global heap's top in a break segment, or (sbrk failing) in a mapped
// segment, which shrinks by mremap, or by munmap of its tail when mremap
// fails.
enum class top_segment { in_break, mapped, mapped_without_mremap };

class TrimAmounts : public testing::TestWithParam<top_segment> {};

TEST_P(TrimAmounts, WorkedAmounts) {
  platform_reset hooks;
  prepare_global_heap(GetParam() != top_segment::in_break);
  if (GetParam() == top_segment::mapped_without_mremap) test_hooks[os_call::mremap].fail_all = true;
  struct row {
    size_t top, pad, released;
  } rows[] = {
      {10000, 0, 8192}, {4176, 0, 0}, {4192, 0, 4096}, {1 * MiB, 64 * KiB, 978944}, {200000, 1000, 196608},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "top " << r.top << " pad " << r.pad);
    void* filler = set_top_size(r.top);
    size_t footprint = _gm_.footprint, segment = _gm_.first_segment.size;
    char* end = _gm_.first_segment.base + segment;
    _gm_.trim_trigger = 1;
    EXPECT_EQ(komalloc_trim(r.pad), r.released != 0 ? 1 : 0);
    EXPECT_EQ(_gm_.top_size, r.top - r.released);
    EXPECT_EQ(_gm_.footprint, footprint - r.released);
    EXPECT_EQ(_gm_.first_segment.size, segment - r.released);
    if (GetParam() == top_segment::in_break) {
      EXPECT_EQ(static_cast<char*>(sbrk(0)), end - r.released);
    }
    // A successful trim re-initialises the top; a fruitless one above the
    // trigger switches automatic trimming off.
    EXPECT_EQ(_gm_.trim_trigger, r.released != 0 ? mparams.trim_threshold : ~size_t(0));
    EXPECT_HEAP_OK(&_gm_, 0);
    kofree(filler);
  }
  // The mapped segment shrank by the road this case meant.
  uint64_t mremaps = calls_of(os_call::mremap), munmaps = calls_of(os_call::munmap);
  EXPECT_EQ(mremaps != 0, GetParam() != top_segment::in_break);
  EXPECT_EQ(munmaps != 0, GetParam() == top_segment::mapped_without_mremap);
}

std::string top_segment_name(const testing::TestParamInfo<top_segment>& i) {
  static const char* const names[] = {"Break", "Mapped", "MappedWithoutMremap"};
  return names[static_cast<int>(i.param)];
}
INSTANTIATE_TEST_SUITE_P(Segments, TrimAmounts,
                         testing::Values(top_segment::in_break, top_segment::mapped,
                                         top_segment::mapped_without_mremap),
                         top_segment_name);

// Trims that give nothing back, on heaps of every kind: the trim returns 0
// and leaves the heap's top, footprint and segments as they were. A pad at
// or past the largest request, or a heap without a top, stops the trim
// before the segment scan and before any system call.
class BarrenTrim;
struct barren_trim {
  const char* name;
  // Makes the heap the case trims: the global heap, or an mspace it keeps
  // in the fixture.
  void (*prepare)(BarrenTrim& t);
  size_t pad;
  bool scans;        // the segment scan runs (and resets the countdown)
  bool asks_system;  // the trim asks the system (which cannot or will not give)
};

// Named by its case alone (gtest would print its bytes, addresses and all).
void PrintTo(const barren_trim& c, std::ostream* os) { *os << c.name; }

class BarrenTrim : public testing::TestWithParam<barren_trim> {
 protected:
  void TearDown() override {
    if (buffer_heap != nullptr) destroy_mspace(buffer_heap);
  }

 public:
  heap_state* heap() const {
    if (scratch != nullptr) return scratch->heap();
    return buffer_heap != nullptr ? heap_of(buffer_heap) : &_gm_;
  }
  int trim(size_t pad) {
    if (scratch != nullptr) return mspace_trim(scratch->msp, pad);
    return buffer_heap != nullptr ? mspace_trim(buffer_heap, pad) : komalloc_trim(pad);
  }

  platform_reset hooks;
  std::unique_ptr<scratch_heap> scratch;
  std::vector<unsigned char> buffer;
  mspace buffer_heap = nullptr;
};

// The global heap as prepare_global_heap leaves it, with a top of 100000
// bytes.
void global_heap_with_top(bool mapped) {
  prepare_global_heap(mapped);
  if (!testing::Test::HasFatalFailure()) set_top_size(100000);
}

uint64_t trimming_calls() { return calls_of(os_call::sbrk) + calls_of(os_call::munmap) + calls_of(os_call::mremap); }

const barren_trim barren_trims[] = {
    {"NoTopYet", [](BarrenTrim&) {}, 0, false, false},
    {"PadOfTheLargestRequest", [](BarrenTrim&) { global_heap_with_top(false); }, max_request, false, false},
    {"PadOfAllOnes", [](BarrenTrim&) { global_heap_with_top(false); }, ~size_t(0), false, false},
    // Just below the largest request the top stays, but the scan runs.
    {"PadJustBelowTheLargestRequest", [](BarrenTrim&) { global_heap_with_top(false); }, max_request - 1, true,
     false},
    {"BreakMovedByAnotherParty",
     [](BarrenTrim&) {
       global_heap_with_top(false);
       ASSERT_NE(sbrk(4096), reinterpret_cast<void*>(-1));  // another party
     },
     0, true, true},
    {"MappedTopWhenTheSystemRefuses",
     [](BarrenTrim&) {
       global_heap_with_top(true);
       test_hooks[os_call::mremap].fail_all = true;
       test_hooks[os_call::munmap].fail_all = true;
     },
     0, true, true},
    // An mspace's first segment holds the heap's own record: it never shrinks.
    {"MspaceFirstSegment", [](BarrenTrim& t) { t.scratch = std::make_unique<scratch_heap>(1 * MiB); }, 0, true,
     false},
    // Nor does a caller's buffer.
    {"CallersBuffer",
     [](BarrenTrim& t) {
       t.buffer.resize(1 * MiB);
       t.buffer_heap = create_mspace_with_base(t.buffer.data(), t.buffer.size(), 0);
       ASSERT_NE(t.buffer_heap, nullptr);
     },
     0, true, false},
};

TEST_P(BarrenTrim, GivesNothingBack) {
  const barren_trim& c = GetParam();
  c.prepare(*this);
  if (HasFatalFailure()) return;
  heap_state* h = heap();
  char* top = reinterpret_cast<char*>(h->top);
  size_t top_size = h->top_size, footprint = h->footprint, segments = segment_count(h);
  size_t first_size = h->first_segment.size;
  h->release_countdown = 77;
  uint64_t calls = trimming_calls();

  EXPECT_EQ(trim(c.pad), 0);
  EXPECT_EQ(reinterpret_cast<char*>(h->top), top);
  EXPECT_EQ(h->top_size, top_size);
  EXPECT_EQ(h->footprint, footprint);
  EXPECT_EQ(segment_count(h), segments);
  EXPECT_EQ(h->first_segment.size, first_size);
  EXPECT_EQ(h->release_countdown, c.scans ? release_check_rate : 77u);
  EXPECT_EQ(trimming_calls() != calls, c.asks_system);
  if (top != nullptr) {
    EXPECT_HEAP_OK(h, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Heaps, BarrenTrim, testing::ValuesIn(barren_trims),
                         [](const testing::TestParamInfo<barren_trim>& i) { return std::string(i.param.name); });

// A fruitless automatic trim (the break was moved) switches automatic
// trimming off until the top is set up anew.
TEST(Trim, FruitlessAutomaticTrimDisablesTheTrigger) {
  platform_reset hooks;
  prepare_global_heap(false);
  set_top_size(100000);
  ASSERT_NE(sbrk(1), reinterpret_cast<void*>(-1));  // another party
  _gm_.trim_trigger = 1000;
  void* p = komalloc(100);
  uint64_t sbrks = calls_of(os_call::sbrk);
  kofree(p);  // joins the top, which is above the trigger: sys_trim runs
  EXPECT_GT(calls_of(os_call::sbrk), sbrks);
  EXPECT_EQ(_gm_.trim_trigger, ~size_t(0));
  sbrks = calls_of(os_call::sbrk);
  kofree(komalloc(100));  // no more trim attempts
  EXPECT_EQ(calls_of(os_call::sbrk), sbrks);
  // Growth sets the top up anew, and with it the trigger.
  komalloc(_gm_.top_size + 10000);
  EXPECT_EQ(_gm_.trim_trigger, mparams.trim_threshold);
  EXPECT_HEAP_OK(&_gm_, 0);
}

// An older mapped segment that holds nothing but one free chunk: the global
// heap on mapped segments (sbrk failing) with a second segment opened apart
// from the first, and everything in the first one freed.
struct two_segments {
  platform_reset hooks;
  void* first_block = nullptr;
  segment_record* older = nullptr;
  size_t older_size = 0;

  void build() {
    test_hooks[os_call::sbrk].fail_all = true;
    first_block = komalloc(100);
    ASSERT_NE(first_block, nullptr);
    address_spacer spacer;
    ASSERT_NE(komalloc(_gm_.top_size + 8 * KiB), nullptr);  // a new segment, the newest
    ASSERT_EQ(segment_count(&_gm_), 2u);
    older = _gm_.first_segment.next;
    older_size = older->size;
  }
};

TEST(Trim, EmptyMappedSegmentIsUnmappedEvenWhenTheTopStays) {
  two_segments s;
  s.build();
  if (testing::Test::HasFatalFailure()) return;
  kofree(s.first_block);  // merges with the rest of the old top: the segment is empty
  ASSERT_HEAP_OK(&_gm_, 0);
  size_t footprint = _gm_.footprint, top = _gm_.top_size;
  EXPECT_EQ(komalloc_trim(top), 1);  // pad + 80 >= top: the top stays
  EXPECT_EQ(_gm_.top_size, top);
  EXPECT_EQ(segment_count(&_gm_), 1u);
  EXPECT_EQ(_gm_.footprint, footprint - s.older_size);
  EXPECT_EQ(_gm_.tree_map | _gm_.small_map, 0u);
  EXPECT_HEAP_OK(&_gm_, 0);
  EXPECT_EQ(komalloc_trim(top), 0);  // nothing left to release
}

TEST(Trim, EmptyMappedSegmentWhoseChunkIsTheSpare) {
  two_segments s;
  s.build();
  if (testing::Test::HasFatalFailure()) return;
  kofree(s.first_block);
  void* p = komalloc(16);  // the smallest tree chunk splits: the rest is the spare
  ASSERT_EQ(p, s.first_block);
  kofree(p);  // and the spare takes back the block below it
  ASSERT_EQ(_gm_.spare, chunk_of(s.first_block));
  EXPECT_EQ(komalloc_trim(0), 1);
  EXPECT_EQ(_gm_.spare, nullptr);
  EXPECT_EQ(_gm_.spare_size, 0u);
  EXPECT_EQ(segment_count(&_gm_), 1u);
  EXPECT_HEAP_OK(&_gm_, 0);
}

TEST(Trim, FailedUnmapPutsTheChunkBackIntoATree) {
  two_segments s;
  s.build();
  if (testing::Test::HasFatalFailure()) return;
  kofree(s.first_block);
  kofree(komalloc(16));  // as above: the segment's one free chunk is the spare
  ASSERT_EQ(_gm_.spare, chunk_of(s.first_block));
  size_t footprint = _gm_.footprint;
  test_hooks[os_call::munmap].fail_all = true;
  test_hooks[os_call::mremap].fail_all = true;
  EXPECT_EQ(komalloc_trim(0), 0);
  EXPECT_EQ(segment_count(&_gm_), 2u);
  EXPECT_EQ(_gm_.footprint, footprint);
  EXPECT_EQ(_gm_.spare, nullptr);
  EXPECT_EQ(place_of(&_gm_, chunk_of(s.first_block)), place::tree_bin);
  EXPECT_HEAP_OK(&_gm_, 0);
}

// The scan sets the countdown to the number of segments it examined (the
// head not counted) when that is above its floor, release_check_rate: a
// heap of release_check_rate + 2 segments is the smallest whose scan lifts
// the countdown off the floor. Each growth maps a segment of its own (a
// spacer keeps it apart from the last one), so the list is counted once a
// pass, not after every growth (its walk made the test quadratic); a pass
// that fell short, a growth having joined an older segment, is followed by
// another.
TEST(Trim, ScanCountdownFollowsTheSegmentCount) {
  scratch_heap m(0);
  std::vector<std::unique_ptr<address_spacer>> spacers;
  auto grow_to = [&](size_t segments) {
    for (size_t n = segment_count(m.heap()); n < segments; n = segment_count(m.heap())) {
      for (; n < segments; ++n) {
        spacers.push_back(std::make_unique<address_spacer>());
        ASSERT_NE(m.alloc(m->top_size), nullptr);
      }
    }
  };
  grow_to(10);
  mspace_trim(m.msp, 0);
  EXPECT_EQ(m->release_countdown, release_check_rate);
  grow_to(release_check_rate + 2);
  ASSERT_EQ(segment_count(m.heap()), release_check_rate + 2);
  mspace_trim(m.msp, 0);
  EXPECT_EQ(m->release_countdown, release_check_rate + 1);
  EXPECT_HEAP_OK(m.heap(), 0);
}

}  // namespace
