// Separate heaps: creation on mapped memory and on a caller's buffer of any
// start and length, growth beyond the first memory, destruction totals, the
// direct-mapping switch, and the locking switch.
#include "support/block_pattern.h"
#include "support/heap_checker.h"
#include "support/test_heap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ko {
namespace {

constexpr size_t state_chunk = 944;
constexpr size_t overhead = 1024;  // state chunk + top foot
constexpr unsigned char guard_byte = 0xA5;

size_t unit() { return mparams.granularity; }
char* as_bytes(void* p) { return static_cast<char*>(p); }

// Sum of the sizes of the segments whose flags are exactly f.
size_t segment_bytes(heap_state* h, uint32_t f) {
  size_t total = 0;
  for (segment_record* s = &h->first_segment; s != nullptr; s = s->next)
    if (s->flags == f) total += s->size;
  return total;
}
size_t segment_count(heap_state* h) {
  size_t n = 0;
  for (segment_record* s = &h->first_segment; s != nullptr; s = s->next) ++n;
  return n;
}

using test::fill_pattern;
using test::pattern_intact;

// A caller's buffer that starts at a chosen offset modulo 16 and is guarded
// on both sides by bytes the heap must never touch.
struct guarded_buffer {
  static constexpr size_t guard = 64;
  std::vector<unsigned char> raw;
  char* start;
  size_t capacity;
  guarded_buffer(size_t start_mod16, size_t cap) : raw(cap + 2 * guard + 64, guard_byte), capacity(cap) {
    uintptr_t a = reinterpret_cast<uintptr_t>(raw.data()) + guard;
    a = (a + 63) & ~uintptr_t(63);
    start = reinterpret_cast<char*>(a + start_mod16);
  }
  bool guards_intact() const {
    for (size_t i = 1; i <= guard; ++i)
      if (static_cast<unsigned char>(start[-static_cast<ptrdiff_t>(i)]) != guard_byte) return false;
    for (size_t i = 0; i < guard; ++i)
      if (static_cast<unsigned char>(start[capacity + i]) != guard_byte) return false;
    return true;
  }
};

// Everything a new heap promises about its state, whatever its memory.
void expect_new_heap(heap_state* h, char* base, size_t length, uint32_t segment_flags, bool locked) {
  char* sc = base + ((16 - reinterpret_cast<uintptr_t>(base) % 16) % 16);
  EXPECT_EQ(as_bytes(h), sc + 16);
  EXPECT_EQ(chunk_of(h)->size_word, state_chunk | in_use_bits);
  char* top = sc + state_chunk;
  size_t top_size = static_cast<size_t>(base + length - top - top_foot_size) & ~size_t(15);
  EXPECT_EQ(as_bytes(h->top), top);
  EXPECT_EQ(h->top_size, top_size);
  EXPECT_EQ(h->top->size_word, top_size | prev_in_use_bit);
  EXPECT_EQ(chunk_at(h->top, top_size)->size_word, top_foot_size);
  EXPECT_EQ(h->lowest_address, base);
  EXPECT_EQ(h->footprint, length);
  EXPECT_EQ(h->max_footprint, length);
  EXPECT_EQ(h->footprint_limit, 0u);
  EXPECT_EQ(h->first_segment.base, base);
  EXPECT_EQ(h->first_segment.size, length);
  EXPECT_EQ(h->first_segment.next, nullptr);
  EXPECT_EQ(h->first_segment.flags, segment_flags);
  EXPECT_EQ(h->flags, use_map | non_contiguous | (locked ? use_lock : 0));
  EXPECT_EQ(h->lock, 0u);
  EXPECT_EQ(h->release_countdown, release_check_rate);
  EXPECT_EQ(h->magic, mparams.magic);
  EXPECT_EQ(h->trim_trigger, mparams.trim_threshold);
  EXPECT_EQ(h->spare, nullptr);
  EXPECT_EQ(h->spare_size, 0u);
  EXPECT_EQ(h->small_map | h->tree_map, 0u);
  for (unsigned i = 0; i < small_bin_count; ++i) {
    EXPECT_EQ(sentinel(h, i)->next_free, sentinel(h, i));
    EXPECT_EQ(sentinel(h, i)->prev_free, sentinel(h, i));
  }
}

TEST(MspaceLayout, SixteenAlignedBufferExactLayout) {
  alignas(16) static char buf[4096];
  heap_state* h = heap_of(create_mspace_with_base(buf, sizeof buf, 0));
  ASSERT_EQ(as_bytes(h), buf + 16);
  EXPECT_EQ(h->top_size, sizeof buf - overhead);
  EXPECT_EQ(*reinterpret_cast<size_t*>(buf + 8), 947u);
  // The top foot's size word sits 72 bytes before the end of the memory.
  EXPECT_EQ(*reinterpret_cast<size_t*>(buf + sizeof buf - 72), 80u);
  EXPECT_EQ(destroy_mspace(h), 0u);
}

TEST(MspaceLayout, BufferAtEightModSixteenHasStateEightBytesIn) {
  alignas(16) static char raw[4096 + 16];
  heap_state* h = heap_of(create_mspace_with_base(raw + 8, 4096, 1));
  ASSERT_EQ(as_bytes(h), raw + 8 + 24);
  expect_new_heap(h, raw + 8, 4096, external_segment, true);
}

// A heap on a buffer of the given length whose start and end lie at the
// given offsets modulo 16: the layout holds, the top is a multiple of 16,
// and neither creation nor the later closing of the buffer's segment (when
// the heap grows into mapped memory) writes outside the buffer.
void check_buffer_heap(size_t length, size_t start, size_t end) {
  SCOPED_TRACE(testing::Message() << "length " << length << ", start mod 16 " << start << ", end mod 16 " << end);
  size_t cap = length + ((end + 16 - start) % 16);
  guarded_buffer b(start, cap);
  void* msp = create_mspace_with_base(b.start, cap, static_cast<int>(end & 1));
  ASSERT_NE(msp, nullptr);
  heap_state* h = heap_of(msp);
  expect_new_heap(h, b.start, cap, external_segment, end & 1);
  EXPECT_EQ(h->top_size % 16, 0u);

  // Use the buffer up to its last top bytes, then grow.
  std::vector<std::pair<void*, size_t>> blocks;
  while (h->first_segment.base == b.start) {
    size_t n = 200 + 40 * blocks.size();
    void* p = mspace_malloc(msp, n);
    ASSERT_NE(p, nullptr);
    fill_pattern(p, n, static_cast<unsigned>(blocks.size()));
    blocks.emplace_back(p, n);
  }
  EXPECT_TRUE(b.guards_intact());
  ASSERT_EQ(segment_count(h), 2u);
  segment_record* old = h->first_segment.next;
  EXPECT_EQ(old->base, b.start);
  EXPECT_EQ(old->size, cap);
  EXPECT_EQ(old->flags, external_segment);
  // The record chunk and its fenceposts lie inside the buffer.
  EXPECT_GE(as_bytes(old), b.start);
  EXPECT_LE(as_bytes(old) + sizeof(segment_record), b.start + cap);
  for (size_t i = 0; i < blocks.size(); ++i) EXPECT_TRUE(pattern_intact(blocks[i].first, blocks[i].second, i)) << i;
  EXPECT_HEAP_OK(h, 0);
  for (auto& [p, n] : blocks) mspace_free(msp, p);
  EXPECT_HEAP_OK(h, 0);
  EXPECT_TRUE(b.guards_intact());
  EXPECT_EQ(destroy_mspace(msp), segment_bytes(h, use_map));
}

// Every start and end modulo 16. The smallest buffers leave a top of 16 to
// 47 bytes, too small to keep the closing record apart from it.
TEST(MspaceLayout, BufferOfAnyStartAndEnd) {
  for (size_t length : {size_t(1056), size_t(4096)})
    for (size_t start = 0; start < 16; ++start)
      for (size_t end = 0; end < 16; ++end) check_buffer_heap(length, start, end);
}

// Every mspace_ operation on each kind of heap: mapped or on a buffer,
// locked or not. Contents and the heap's invariants are checked after each
// step.
TEST(MspaceOperations, WorkOnEveryKindOfHeap) {
  struct live_block {
    void* p;
    size_t n;
    uint64_t seed;
  };
  for (int kind = 0; kind < 4; ++kind) {
    SCOPED_TRACE(testing::Message() << (kind < 2 ? "mapped" : "buffer") << ", locked " << (kind & 1));
    guarded_buffer b(5, 64 * 1024);
    void* msp = kind < 2 ? create_mspace(0, kind & 1) : create_mspace_with_base(b.start, b.capacity, kind & 1);
    ASSERT_NE(msp, nullptr);
    heap_state* h = heap_of(msp);
    std::vector<live_block> live;
    uint64_t seed = 1;
    auto keep = [&](void* p, size_t n) {
      ASSERT_NE(p, nullptr);
      fill_pattern(p, n, seed);
      live.push_back({p, n, seed++});
    };
    auto check = [&] {
      size_t mapped = 0;
      for (auto& l : live) {
        EXPECT_TRUE(pattern_intact(l.p, l.n, l.seed)) << l.seed;
        EXPECT_GE(mspace_usable_size(l.p), l.n);
        mapped += test::mapped_length(l.p);
      }
      EXPECT_HEAP_OK(h, mapped);
    };

    for (size_t n : {0, 1, 24, 100, 232, 233, 1000, 5000, 70000}) keep(mspace_malloc(msp, n), n);
    keep(mspace_malloc(msp, mparams.map_threshold + 1), mparams.map_threshold + 1);
    keep(mspace_malloc_lockless(msp, 300), 300);
    check();

    auto* z = static_cast<unsigned char*>(mspace_calloc(msp, 100, 7));
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 700; ++i) ASSERT_EQ(z[i], 0) << i;
    keep(z, 700);
    for (size_t a : {32, 64, 4096}) {
      void* p = mspace_memalign(msp, a, 500);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % a, 0u);
      keep(p, 500);
    }
    check();

    // Resizing keeps the common prefix of the contents.
    for (size_t i = 0; i < live.size(); i += 2) {
      size_t n = live[i].n * 2 + 40;
      void* p = mspace_realloc(msp, live[i].p, n);
      ASSERT_NE(p, nullptr);
      EXPECT_TRUE(pattern_intact(p, live[i].n, live[i].seed));
      live[i] = {p, n, seed++};
      fill_pattern(p, n, live[i].seed);
    }
    void* shrunk = mspace_realloc_in_place(msp, live[1].p, live[1].n / 2);
    if (shrunk != nullptr) {
      EXPECT_EQ(shrunk, live[1].p);
      live[1].n /= 2;
    }
    check();

    void* blocks[5];
    ASSERT_EQ(mspace_independent_calloc(msp, 5, 40, blocks), blocks);
    for (void* p : blocks) keep(p, 40);
    size_t sizes[3] = {16, 300, 2000};
    void* parts[3];
    ASSERT_EQ(mspace_independent_comalloc(msp, 3, sizes, parts), parts);
    for (int i = 0; i < 3; ++i) keep(parts[i], sizes[i]);
    check();

    // Half the blocks by bulk free, the rest one by one.
    std::vector<void*> half;
    for (size_t i = 0; i < live.size(); i += 2) half.push_back(live[i].p);
    for (size_t i = 0, j = 0; i < live.size(); ++i)
      if (i % 2 != 0) live[j++] = live[i];
    live.resize(live.size() - half.size());
    EXPECT_EQ(mspace_bulk_free(msp, half.data(), half.size()), 0u);
    check();
    for (auto& l : live) mspace_free(msp, l.p);
    live.clear();
    mspace_trim(msp, 0);
    check();
    EXPECT_EQ(mspace_footprint(msp), h->footprint);
    EXPECT_GE(mspace_max_footprint(msp), mspace_footprint(msp));
    EXPECT_TRUE(b.guards_intact());
    destroy_mspace(msp);
  }
}

TEST(MspaceCreate, CapacityRefusals) {
  ensure_params();
  const size_t too_big = size_t(0) - overhead - mparams.page_size;
  alignas(16) static char buf[8192];
  struct {
    size_t offset, capacity;
    bool accepted;
  } cases[] = {
      {0, 0, false},        {0, 1024, false},     {0, 1025, false},           {0, 1039, false},
      // The gap (16 - offset) % 16 comes off first; a top of at least 16
      // bytes must be left.
      {0, 1040, true},      {8, 1047, false},     {8, 1048, true},            {1, 1054, false},
      {1, 1055, true},      {15, 1040, false},    {15, 1041, true},           {0, too_big, false},
      {0, ~size_t(0), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << ", capacity " << c.capacity);
    void* msp = create_mspace_with_base(buf + c.offset, c.capacity, 0);
    EXPECT_EQ(msp != nullptr, c.accepted);
    if (msp != nullptr) {
      EXPECT_GE(heap_of(msp)->top_size, 16u);
    }
  }
  EXPECT_EQ(create_mspace(too_big, 0), nullptr);
  EXPECT_EQ(create_mspace(~size_t(0), 1), nullptr);
}

TEST(MspaceCreate, MapsWholeGranularityUnits) {
  ensure_params();
  const size_t g = unit();
  struct {
    size_t capacity;
    int locked;
    size_t length;
  } cases[] = {
      {0, 0, g}, {1, 1, g}, {g - overhead, 0, g}, {g - overhead + 1, 1, 2 * g}, {5 * g, 0, 6 * g},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity);
    uint64_t maps = test_hooks[os_call::mmap].count;
    void* msp = create_mspace(c.capacity, c.locked);
    ASSERT_NE(msp, nullptr);
    EXPECT_EQ(test_hooks[os_call::mmap].count, maps + 1);
    EXPECT_EQ(test_hooks.last_map_length, c.length);
    heap_state* h = heap_of(msp);
    char* base = h->first_segment.base;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(base) % mparams.page_size, 0u);
    expect_new_heap(h, base, c.length, use_map, c.locked != 0);
    EXPECT_EQ(h->top_size, c.length - overhead);
    EXPECT_EQ(destroy_mspace(msp), c.length);
    EXPECT_EQ(test_hooks.last_unmap_address, base);
  }
}

TEST(MspaceCreate, FailingMappingGivesNull) {
  ensure_params();
  test_hooks[os_call::mmap].fail_countdown = 1;
  errno = 0;
  EXPECT_EQ(create_mspace(0, 1), nullptr);
  reset_platform_hooks();
  EXPECT_NE(create_mspace(0, 1), nullptr);
}

TEST(MspaceCreate, CapacityWhoseRoundingWrapsIsRefused) {
  ASSERT_EQ(komallopt(KO_M_GRANULARITY, 1 << 30), 1);
  uint64_t maps = test_hooks[os_call::mmap].count;
  EXPECT_EQ(create_mspace(size_t(0) - (size_t(1) << 20), 0), nullptr);
  EXPECT_EQ(test_hooks[os_call::mmap].count, maps);
}

// Growth beyond the first memory, then destruction: exactly the mapped
// segments come back, not the blocks that have mappings of their own.
TEST(MspaceDestroy, ReturnsExactlyTheMappedSegments) {
  void* msp = create_mspace(0, 0);
  heap_state* h = heap_of(msp);
  std::vector<void*> blocks;
  for (int i = 0; i < 200; ++i) blocks.push_back(mspace_malloc(msp, 1000 + 37 * i));
  void* big = mspace_malloc(msp, mparams.map_threshold + 5000);
  ASSERT_NE(big, nullptr);
  ASSERT_TRUE(is_mapped(chunk_of(big)));
  fill_pattern(big, 4096, 9);
  chunk* c = chunk_of(big);
  const size_t big_length = size_of(c) + c->prior_size + 32;
  const size_t segments = segment_bytes(h, use_map);
  ASSERT_GT(segments, unit());  // the heap grew beyond its first memory
  EXPECT_EQ(h->footprint, segments + big_length);
  const size_t n = segment_count(h);
  const uint64_t unmaps = test_hooks[os_call::munmap].count;
  EXPECT_EQ(destroy_mspace(msp), segments);
  EXPECT_EQ(test_hooks[os_call::munmap].count, unmaps + n);
  // The big block's mapping was left alone: still readable, then ours to end.
  EXPECT_TRUE(pattern_intact(big, 4096, 9));
  EXPECT_EQ(munmap(as_bytes(c) - c->prior_size, big_length), 0);
}

TEST(MspaceDestroy, FailingUnmapIsNotCounted) {
  void* msp = create_mspace(0, 0);
  heap_state* h = heap_of(msp);
  for (int i = 0; i < 20; ++i) mspace_malloc(msp, 1000);
  // New mappings may merge with the segment they end at; whatever the count,
  // the head segment is the first one given back.
  const size_t rest = segment_bytes(h, use_map) - h->first_segment.size;
  test_hooks[os_call::munmap].fail_countdown = 1;
  EXPECT_EQ(destroy_mspace(msp), rest);
}

// A heap on a caller's buffer that grows into mapped memory gives back only
// that memory; the buffer is never unmapped.
TEST(MspaceDestroy, BufferHeapReturnsOnlyItsGrowth) {
  guarded_buffer b(8, 3 * 4096);
  void* msp = create_mspace_with_base(b.start, b.capacity, 1);
  heap_state* h = heap_of(msp);
  for (int i = 0; i < 40; ++i) ASSERT_NE(mspace_malloc(msp, 900), nullptr);
  ASSERT_GE(segment_count(h), 2u);
  size_t grown = segment_bytes(h, use_map);
  EXPECT_EQ(h->footprint, b.capacity + grown);
  const uint64_t unmaps = test_hooks[os_call::munmap].count;
  EXPECT_EQ(destroy_mspace(msp), grown);
  EXPECT_EQ(test_hooks[os_call::munmap].count, unmaps + segment_count(h) - 1);
  EXPECT_TRUE(b.guards_intact());
}

// The caller's memory is never extended, trimmed or released, even when the
// heap's new memory begins exactly at its end. Mapping is made to fail so
// that the heap grows the program break, which continues the buffer; only the
// buffer's kind keeps the two apart.
TEST(MspaceBuffer, NeverExtendedTrimmedOrReleased) {
  const size_t cap = 4 * 4096;  // a top worth trimming
  char* buf = static_cast<char*>(sbrk(0));
  buf += (16 - reinterpret_cast<uintptr_t>(buf) % 16) % 16;
  ASSERT_NE(sbrk(static_cast<intptr_t>(buf + cap - static_cast<char*>(sbrk(0)))), reinterpret_cast<void*>(-1));
  void* msp = create_mspace_with_base(buf, cap, 0);
  heap_state* h = heap_of(msp);
  const size_t top0 = h->top_size;
  EXPECT_EQ(mspace_trim(msp, 0), 0);
  EXPECT_EQ(h->top_size, top0);
  EXPECT_EQ(h->first_segment.size, cap);

  test_hooks[os_call::mmap].fail_all = true;
  void* p = mspace_malloc(msp, top0 + 100);
  char* brk_now = static_cast<char*>(sbrk(0));
  test_hooks[os_call::mmap].fail_all = false;
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(segment_count(h), 2u);
  EXPECT_EQ(h->first_segment.base, buf + cap);  // the new memory continues the buffer
  EXPECT_EQ(h->first_segment.flags, break_memory);
  EXPECT_EQ(h->first_segment.size, static_cast<size_t>(brk_now - (buf + cap)));
  segment_record* old = h->first_segment.next;
  EXPECT_EQ(old->base, buf);
  EXPECT_EQ(old->size, cap);
  EXPECT_EQ(old->flags, external_segment);
  EXPECT_GE(as_bytes(p), buf + cap);

  mspace_free(msp, p);
  mspace_trim(msp, 0);
  EXPECT_EQ(h->first_segment.next->base, buf);
  EXPECT_EQ(h->first_segment.next->size, cap);
  EXPECT_EQ(destroy_mspace(msp), 0u);
}

// A footprint limit stops growth: the request fails with errno as it was,
// the heap is unchanged and every block keeps its contents.
TEST(MspaceBuffer, FootprintLimitStopsGrowth) {
  guarded_buffer b(3, 8192);
  void* msp = create_mspace_with_base(b.start, b.capacity, 0);
  heap_state* h = heap_of(msp);
  EXPECT_EQ(mspace_set_footprint_limit(msp, b.capacity), align_up(b.capacity, unit()));
  std::vector<void*> blocks;
  for (unsigned i = 0; i < 6; ++i) {
    blocks.push_back(mspace_malloc(msp, 1000));
    ASSERT_NE(blocks.back(), nullptr);
    fill_pattern(blocks.back(), 1000, i);
  }
  const chunk* top = h->top;
  const size_t top_size = h->top_size;
  errno = 1234;
  EXPECT_EQ(mspace_malloc(msp, 4000), nullptr);
  EXPECT_EQ(mspace_malloc(msp, mparams.map_threshold * 2), nullptr);
  EXPECT_EQ(errno, 1234);
  EXPECT_EQ(h->top, top);
  EXPECT_EQ(h->top_size, top_size);
  EXPECT_EQ(segment_count(h), 1u);
  EXPECT_EQ(h->footprint, b.capacity);
  for (unsigned i = 0; i < blocks.size(); ++i) EXPECT_TRUE(pattern_intact(blocks[i], 1000, i));
  EXPECT_TRUE(b.guards_intact());

  mspace_set_footprint_limit(msp, 0);
  EXPECT_NE(mspace_malloc(msp, 4000), nullptr);
  EXPECT_EQ(segment_count(h), 2u);
}

TEST(MspaceTrackLargeChunks, SwitchAndEffect) {
  void* msp = create_mspace(0, 1);
  heap_state* h = heap_of(msp);
  struct {
    int enable, result;
    bool use_map_after;
  } steps[] = {{1, 0, false}, {1, 1, false}, {0, 1, true}, {0, 0, true}, {7, 0, false}};
  for (auto& s : steps) {
    EXPECT_EQ(mspace_track_large_chunks(msp, s.enable), s.result);
    EXPECT_EQ((h->flags & use_map) != 0, s.use_map_after);
  }
  // Tracking: a large block comes from the segments, and destruction gives
  // it back with them.
  void* big = mspace_malloc(msp, 4 * mparams.map_threshold);
  ASSERT_NE(big, nullptr);
  EXPECT_FALSE(is_mapped(chunk_of(big)));
  const size_t footprint = h->footprint;
  EXPECT_EQ(segment_bytes(h, use_map), footprint);
  EXPECT_EQ(destroy_mspace(msp), footprint);
}

TEST(MspaceTrackLargeChunks, MappedBlocksStayMappedAfterSwitch) {
  void* msp = create_mspace(0, 0);
  void* big = mspace_malloc(msp, 2 * mparams.map_threshold);
  ASSERT_TRUE(is_mapped(chunk_of(big)));
  mspace_track_large_chunks(msp, 1);
  heap_state* h = heap_of(msp);
  size_t before = h->footprint;
  size_t len = size_of(chunk_of(big)) + chunk_of(big)->prior_size + 32;
  mspace_free(msp, big);
  EXPECT_EQ(h->footprint, before - len);
  destroy_mspace(msp);
}

// The locking switch: a locked heap makes a second thread wait (spinning and
// yielding) while its lock is held; a heap without locking never looks at
// the lock word. The global heap is always locked.
TEST(MspaceLocking, LockedHeapsMakeOthersWait) {
  ensure_params();
  void* locked = create_mspace(0, 1);
  struct {
    heap_state* h;
    void* (*alloc)(heap_state*);
  } heaps[] = {
      {heap_of(locked), [](heap_state* h) { return mspace_malloc(h, 64); }},
      {&_gm_, [](heap_state*) { return komalloc(64); }},
  };
  for (auto& c : heaps) {
    acquire_heap_lock(c.h);
    uint64_t yields = __atomic_load_n(&test_hooks[os_call::sched_yield].count, __ATOMIC_RELAXED);
    std::atomic<bool> done{false};
    std::thread t([&] {
      EXPECT_NE(c.alloc(c.h), nullptr);
      done = true;
    });
    while (__atomic_load_n(&test_hooks[os_call::sched_yield].count, __ATOMIC_RELAXED) < yields + 3) sched_yield();
    EXPECT_FALSE(done);
    release_heap_lock(c.h);
    t.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(c.h->lock, 0u);
  }
  destroy_mspace(locked);
}

// The global mutex guards only moves of the program break: while another
// party holds it, a heap grows, shrinks and gives back mappings freely, but
// the global heap's first growth of the break waits.
TEST(MspaceLocking, GlobalMutexGuardsOnlyTheBreak) {
  ensure_params();
  void* msp = create_mspace(0, 1);
  acquire_word(&malloc_global_mutex);
  std::atomic<bool> done{false};
  std::thread mapper([&] {
    std::vector<void*> blocks;
    for (int i = 0; i < 50; ++i) blocks.push_back(mspace_malloc(msp, 3000));  // new mapped segments
    void* big = mspace_malloc(msp, 2 * mparams.map_threshold);                // a mapping of its own
    EXPECT_TRUE(is_mapped(chunk_of(big)));
    mspace_free(msp, big);
    for (void* p : blocks) mspace_free(msp, p);
    mspace_trim(msp, 0);
    done = true;
  });
  for (int i = 0; i < 10000 && !done; ++i) usleep(1000);
  EXPECT_TRUE(done) << "a mapping waited for the global mutex";
  uint64_t yields = __atomic_load_n(&test_hooks[os_call::sched_yield].count, __ATOMIC_RELAXED);
  std::thread grower([&] { EXPECT_NE(komalloc(100), nullptr); });
  while (__atomic_load_n(&test_hooks[os_call::sched_yield].count, __ATOMIC_RELAXED) < yields + 3) sched_yield();
  EXPECT_EQ(_gm_.top, nullptr);
  release_word(&malloc_global_mutex);
  mapper.join();
  grower.join();
  EXPECT_NE(_gm_.top, nullptr);
  destroy_mspace(msp);
}

TEST(MspaceLocking, UnlockedHeapIgnoresTheLockWord) {
  void* msp = create_mspace(0, 0);
  heap_state* h = heap_of(msp);
  h->lock = 1;  // as if held: an unlocked heap must not wait for it
  void* p = mspace_malloc(msp, 100);
  EXPECT_NE(p, nullptr);
  mspace_free(msp, p);
  EXPECT_EQ(mspace_track_large_chunks(msp, 1), 0);
  EXPECT_EQ(h->lock, 1u);
  destroy_mspace(msp);
}

}  // namespace
}  // namespace ko
