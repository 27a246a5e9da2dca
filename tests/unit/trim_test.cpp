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

TEST(Trim, MappedTopSegmentKeepsItsSizeWhenTheSystemRefuses) {
  platform_reset hooks;
  prepare_global_heap(true);
  set_top_size(100000);
  test_hooks[os_call::mremap].fail_all = true;
  test_hooks[os_call::munmap].fail_all = true;
  size_t footprint = _gm_.footprint;
  EXPECT_EQ(komalloc_trim(0), 0);
  EXPECT_EQ(_gm_.top_size, 100000u);
  EXPECT_EQ(_gm_.footprint, footprint);
  EXPECT_HEAP_OK(&_gm_, 0);
}

TEST(Trim, OversizedPadOrNoTopDoesNothing) {
  platform_reset hooks;
  EXPECT_EQ(komalloc_trim(0), 0);  // no top yet
  EXPECT_EQ(_gm_.top, nullptr);
  prepare_global_heap(false);
  set_top_size(100000);
  _gm_.release_countdown = 77;
  uint64_t calls = calls_of(os_call::sbrk) + calls_of(os_call::munmap) + calls_of(os_call::mremap);
  EXPECT_EQ(komalloc_trim(max_request), 0);
  EXPECT_EQ(komalloc_trim(~size_t(0)), 0);
  EXPECT_EQ(_gm_.release_countdown, 77u);  // not even the segment scan ran
  EXPECT_EQ(calls_of(os_call::sbrk) + calls_of(os_call::munmap) + calls_of(os_call::mremap), calls);
  EXPECT_EQ(komalloc_trim(max_request - 1), 0);  // just below: leaves the top, but scans
  EXPECT_EQ(_gm_.release_countdown, release_check_rate);
  EXPECT_EQ(_gm_.top_size, 100000u);
}

TEST(Trim, BreakMovedByAnotherPartyGivesNothingBack) {
  prepare_global_heap(false);
  set_top_size(100000);
  ASSERT_NE(sbrk(4096), reinterpret_cast<void*>(-1));  // another party
  size_t footprint = _gm_.footprint;
  EXPECT_EQ(komalloc_trim(0), 0);
  EXPECT_EQ(_gm_.top_size, 100000u);
  EXPECT_EQ(_gm_.footprint, footprint);
  EXPECT_HEAP_OK(&_gm_, 0);
}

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

TEST(Trim, MspaceFirstSegmentAndCallersBufferAreNeverShrunk) {
  platform_reset hooks;
  scratch_heap m(1 * MiB);
  size_t footprint = m->footprint;
  EXPECT_EQ(mspace_trim(m.msp, 0), 0);
  EXPECT_EQ(m->footprint, footprint);
  EXPECT_EQ(calls_of(os_call::mremap) + calls_of(os_call::munmap), 0u);

  std::vector<unsigned char> buffer(1 * MiB);
  mspace b = create_mspace_with_base(buffer.data(), buffer.size(), 0);
  size_t top = heap_of(b)->top_size;
  EXPECT_EQ(mspace_trim(b, 0), 0);
  EXPECT_EQ(heap_of(b)->top_size, top);
  EXPECT_EQ(heap_of(b)->footprint, buffer.size());
  EXPECT_HEAP_OK(heap_of(b), 0);
  destroy_mspace(b);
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
// head not counted) when that is above 4095.
TEST(Trim, ScanCountdownFollowsTheSegmentCount) {
  scratch_heap m(0);
  std::vector<std::unique_ptr<address_spacer>> spacers;
  auto grow_to = [&](size_t segments) {
    while (segment_count(m.heap()) < segments) {
      spacers.push_back(std::make_unique<address_spacer>());
      ASSERT_NE(m.alloc(m->top_size), nullptr);
    }
  };
  grow_to(10);
  mspace_trim(m.msp, 0);
  EXPECT_EQ(m->release_countdown, release_check_rate);
  grow_to(5000);
  ASSERT_EQ(segment_count(m.heap()), 5000u);
  mspace_trim(m.msp, 0);
  EXPECT_EQ(m->release_countdown, 4999u);
  EXPECT_HEAP_OK(m.heap(), 0);
}

}  // namespace
