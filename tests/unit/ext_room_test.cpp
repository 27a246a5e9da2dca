// Room to grow for relocatable containers: a large block handed out with
// cmd_relocatable has address space reserved after its mapping, grows into
// it in place, and once it is used up moves by having its pages remapped.
// Every road keeps every byte, the footprint counts only the open pages,
// and the reserved space goes back with the block. A system call that
// fails on any of these roads leaves the command to its next attempt.
#include "ext/extension.h"
#include "release/release.h"
#include "resize/resize.h"
#include "support/address_limit.h"
#include "support/block_pattern.h"
#include "support/ext_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>
#include <vector>

using namespace ko;
using namespace ko::test;

namespace {

constexpr unsigned grow_cmd = cmd_new_block | cmd_grow_forward | cmd_grow_backward | cmd_relocatable;
constexpr unsigned new_cmd = cmd_new_block | cmd_relocatable;
constexpr size_t MiB = size_t(1) << 20;

// How much of [start, start + length) the process has mapped, and how much
// of that may be read or written, from /proc/self/maps.
struct address_use {
  size_t mapped = 0, open = 0;
};
address_use use_of(const void* start, size_t length) {
  uintptr_t lo = reinterpret_cast<uintptr_t>(start), hi = lo + length;
  address_use u;
  FILE* f = std::fopen("/proc/self/maps", "r");
  if (f == nullptr) return u;
  char line[512];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long a, b;
    char perms[5];
    if (std::sscanf(line, "%lx-%lx %4s", &a, &b, perms) != 3) continue;
    uintptr_t from = a > lo ? a : lo, to = b < hi ? b : hi;
    if (from >= to) continue;
    u.mapped += to - from;
    if (perms[0] == 'r') u.open += to - from;
  }
  std::fclose(f);
  return u;
}

size_t room_of(const void* block) {
  const chunk* c = chunk_of(block);
  return mapped_room_of(c, size_of(c));
}
char* base_of(const void* block) { return mapping_base_of(chunk_of(block)); }
// The block's mapping and its room.
size_t extent_of(const void* block) { return mapped_length(block) + room_of(block); }

command_result command(unsigned cmd, void* block, size_t least, size_t preferred, size_t* received) {
  return orvik_cont_allocation_command(cmd, 1, least, preferred, received, block);
}

class Room : public ext_heap_test {
 protected:
  void SetUp() override {
    ext_heap_test::SetUp();
    start_footprint = h->footprint;
  }
  // The footprint is the heap's own memory and the open pages of the
  // mapped blocks, never their room; the count holds their chunks.
  void expect_figures(const std::vector<void*>& live, const char* what) {
    size_t open = 0, chunks = 0;
    for (void* b : live) {
      open += mapped_length(b);
      chunks += chunk_size(b);
      EXPECT_EQ(mapped_chunk_problems(b), "") << what;
      EXPECT_EQ(use_of(base_of(b), extent_of(b)).mapped, extent_of(b)) << what;
      EXPECT_EQ(use_of(base_of(b), extent_of(b)).open, mapped_length(b)) << what;
    }
    EXPECT_EQ(h->footprint, start_footprint + open) << what;
    EXPECT_EQ(orvik_cont_malloc_stats().current_footprint, h->footprint) << what;
    EXPECT_EQ(extension_count(), start_count + chunks) << what;
  }
  // A new block with room, of at least bytes, filled from seed.
  void* roomy_block(size_t bytes, uint64_t seed, size_t* received) {
    void* b = command(new_cmd, nullptr, bytes, bytes, received).block;
    if (b != nullptr) fill_pattern(b, *received, seed);
    return b;
  }
  size_t start_footprint = 0;
};

// A new block comes with room only for a relocatable container, and grows
// into it where it lies, the footprint rising by the pages opened; the
// reservation keeps its extent, and the free gives all of it back.
TEST_F(Room, GrowthIntoTheRoomKeepsEveryByte) {
  size_t received = 0;
  command_result plain = command(cmd_new_block | cmd_grow_forward, nullptr, MiB, MiB, &received);
  ASSERT_NE(plain.block, nullptr);
  EXPECT_EQ(room_of(plain.block), 0u) << "a call without cmd_relocatable maps as before";
  orvik_cont_free(plain.block);

  command_result r = command(new_cmd, nullptr, MiB, MiB, &received);
  void* b = r.block;
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(is_mapped(chunk_of(b)));
  EXPECT_EQ(r.from_reuse, 0);
  EXPECT_EQ(received, orvik_cont_size(b));
  EXPECT_GE(room_of(b), 7 * mapped_length(b));
  char* base = base_of(b);
  const size_t extent = extent_of(b);
  expect_figures({b}, "new block");
  fill_pattern(b, received, 1);

  const size_t stats_in_use = orvik_cont_malloc_stats().bytes_in_use;
  size_t first_length = mapped_length(b);
  for (size_t want : {2 * MiB, 5 * MiB, 9 * MiB - 100}) {
    size_t had = received;
    r = command(grow_cmd, b, want, want, &received);
    EXPECT_EQ(r.block, b);
    EXPECT_EQ(r.from_reuse, 1);
    EXPECT_GE(received, want);
    EXPECT_EQ(received, orvik_cont_size(b));
    EXPECT_TRUE(pattern_intact(b, had, 1)) << want;
    EXPECT_EQ(extent_of(b), extent);
    EXPECT_EQ(calls_of(os_call::mremap) + calls_of(os_call::remap_to), 0u);
    expect_figures({b}, "grown");
    fill_pattern_from(b, had, received, 1);
  }
  EXPECT_EQ(orvik_cont_malloc_stats().bytes_in_use - stats_in_use, mapped_length(b) - first_length);
  // A trim gives back the heap's free memory; the block's pages and room
  // are not the heap's to trim.
  orvik_cont_trim(0);
  expect_figures({b}, "trimmed");
  EXPECT_TRUE(pattern_intact(b, received, 1));

  orvik_cont_free(b);
  EXPECT_EQ(use_of(base, extent).mapped, 0u);
  EXPECT_EQ(h->footprint, start_footprint);
  expect_all_back();
}

// The forward growth alone (orvik_cont_grow) opens the room too; a growth
// past it that the least size allows takes all of it, and the block is then
// an ordinary mapped block.
TEST_F(Room, GrowthTakesWhatTheRoomHolds) {
  size_t received = 0;
  void* b = roomy_block(MiB, 2, &received);
  ASSERT_NE(b, nullptr);
  const size_t extent = extent_of(b);
  size_t had = received;
  ASSERT_EQ(orvik_cont_grow(b, 3 * MiB, 3 * MiB, &received), 1);
  EXPECT_TRUE(pattern_intact(b, had, 2));
  EXPECT_EQ(received, orvik_cont_size(b));
  EXPECT_EQ(extent_of(b), extent);
  ASSERT_EQ(orvik_cont_grow(b, 4 * MiB, extent * 2, &received), 1);
  EXPECT_EQ(room_of(b), 0u);
  EXPECT_EQ(mapped_length(b), extent);
  expect_figures({b}, "all the room");
  EXPECT_TRUE(pattern_intact(b, had, 2));
  orvik_cont_free(b);
  expect_all_back();
}

// Past the room, the block's pages move to a new reservation with the
// block grown and room again; where it was, nothing stays mapped.
TEST_F(Room, MovesItsPagesWhenTheRoomIsUsedUp) {
  size_t received = 0;
  void* b = roomy_block(MiB, 3, &received);
  ASSERT_NE(b, nullptr);
  char* old_base = base_of(b);
  const size_t old_extent = extent_of(b);
  const size_t want = old_extent + MiB;
  size_t had = received;
  command_result r = command(grow_cmd, b, want, want, &received);
  ASSERT_NE(r.block, nullptr);
  EXPECT_EQ(r.from_reuse, 2);
  EXPECT_NE(r.block, b);
  EXPECT_GE(received, want);
  EXPECT_EQ(received, orvik_cont_size(r.block));
  EXPECT_TRUE(pattern_intact(r.block, had, 3));
  EXPECT_GT(room_of(r.block), 0u);
  EXPECT_EQ(calls_of(os_call::remap_to), 1u);
  EXPECT_EQ(use_of(old_base, old_extent).mapped, 0u);
  expect_figures({r.block}, "moved");
  // Without cmd_relocatable the command never moves a block.
  void* moved = r.block;
  const size_t past = extent_of(moved) + MiB;
  r = command(cmd_grow_forward, moved, past, past, &received);
  EXPECT_EQ(r.block, nullptr);
  EXPECT_TRUE(pattern_intact(moved, had, 3));
  orvik_cont_free(moved);
  expect_all_back();
}

// Each road with its system calls refused, one kind at a time or together:
// the command goes on to its next attempt and in the end the caller holds
// every byte, in its own block or (from_reuse 0) in a new one beside it.
TEST_F(Room, RefusedSystemCallsFallBackAndLoseNothing) {
  // grow_partly: the least fits the room, the preferred size does not.
  enum class step { new_block, grow, grow_past_room, grow_partly };
  struct refusal_case {
    const char* what;
    step at;
    std::vector<os_call> refused;
    int from_reuse;  // -1: a null block
    bool has_room;   // the block the caller holds afterwards
  } cases[] = {
      {"no reservation for a new block", step::new_block, {os_call::reserve}, 0, false},
      {"no pages opened for a new block", step::new_block, {os_call::commit}, 0, false},
      {"no pages opened in the room: moved", step::grow, {os_call::commit}, 2, true},
      {"neither opened nor moved: a new block", step::grow, {os_call::commit, os_call::remap_to}, 0, false},
      {"no new reservation: moved anywhere", step::grow_past_room, {os_call::reserve}, 2, false},
      {"nothing at all: new block", step::grow_past_room, {os_call::reserve, os_call::mremap}, 0, false},
      {"no system at all", step::grow_past_room,
       {os_call::reserve, os_call::mremap, os_call::remap_to, os_call::mmap, os_call::sbrk}, -1, false},
      {"preferred past the room: moved rather than grown by less", step::grow_partly, {}, 2, true},
      {"no move, no new block: grown in place by all the room", step::grow_partly,
       {os_call::reserve, os_call::mremap, os_call::mmap, os_call::sbrk}, 1, false},
  };
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t received = 0;
    void* b = nullptr;
    if (c.at != step::new_block) {
      b = roomy_block(MiB, 4, &received);
      ASSERT_NE(b, nullptr);
    }
    const size_t had = received;
    const size_t want = c.at == step::new_block ? MiB : c.at == step::grow ? 2 * MiB : extent_of(b) + MiB;
    const size_t least = c.at == step::grow_partly ? 2 * MiB : want;
    reset_platform_hooks();
    for (os_call k : c.refused) test_hooks[k].fail_all = true;
    command_result r = command(c.at == step::new_block ? new_cmd : grow_cmd, b, least, want, &received);
    const uint64_t unmaps = calls_of(os_call::munmap);
    reset_platform_hooks();
    std::vector<void*> live;
    if (b != nullptr && r.from_reuse != 1 && r.from_reuse != 2) live.push_back(b);
    if (c.from_reuse < 0) {
      EXPECT_EQ(r.block, nullptr);
    } else {
      ASSERT_NE(r.block, nullptr);
      EXPECT_EQ(r.from_reuse, c.from_reuse);
      EXPECT_GE(received, c.from_reuse == 1 ? least : want);
      if (c.from_reuse == 1) {
        EXPECT_EQ(r.block, b);
      }
      EXPECT_EQ(room_of(r.block) != 0, c.has_room);
      live.push_back(r.block);
    }
    if (b != nullptr) {
      EXPECT_TRUE(pattern_intact(r.from_reuse == 2 ? r.block : b, had, 4));
    }
    // A reservation made on a road that then failed went back at once.
    if (c.from_reuse == 0 && c.at == step::new_block) {
      EXPECT_EQ(unmaps, c.refused[0] == os_call::commit ? 1u : 0u);
    }
    expect_figures(live, c.what);
    for (void* p : live) orvik_cont_free(p);
    EXPECT_EQ(h->footprint, start_footprint);
    expect_all_back();
  }
}

// The roads that are not growth into the room: a shrink and the moving
// resize give the room back first and keep the block's bytes; the release
// that keeps the header's page unmaps the room with the rest. Nothing of
// the reservation stays mapped that the block does not use.
TEST_F(Room, OtherRoadsGiveTheRoomBack) {
  enum class road { shrink, moving_resize, release_keeping_header };
  for (road way : {road::shrink, road::moving_resize, road::release_keeping_header}) {
    SCOPED_TRACE(static_cast<int>(way));
    size_t received = 0;
    void* b = roomy_block(4 * MiB, 5, &received);
    ASSERT_NE(b, nullptr);
    char* base = base_of(b);
    const size_t extent = extent_of(b), size = chunk_size(b);
    if (way == road::shrink) {
      ASSERT_EQ(orvik_cont_shrink(b, MiB, MiB, &received, 1), 1);
      EXPECT_EQ(use_of(base, extent).mapped, mapped_length(b));
      EXPECT_TRUE(pattern_intact(b, MiB, 5));
    } else if (way == road::moving_resize) {
      heap_lock_guard lock(h);
      chunk* q = mmap_resize(h, chunk_of(b), chunk_size_for_request(2 * extent), remap_may_move);
      ASSERT_NE(q, nullptr);
      b = block_of(q);
      count_extension_bytes(size_of(q) - size);  // as the extension's own roads count
      EXPECT_EQ(use_of(base, extent).mapped, base_of(b) == base ? extent : 0u);
      EXPECT_TRUE(pattern_intact(b, 4 * MiB, 5));
    } else {
      char* page;
      {
        heap_lock_guard lock(h);
        page = unmap_chunk_keeping_header(h, chunk_of(b), size);
        count_extension_bytes(0 - size);
      }
      ASSERT_NE(page, nullptr);
      EXPECT_EQ(use_of(base, extent).mapped, mparams.page_size);
      unmap_kept_header(page);
      EXPECT_EQ(use_of(base, extent).mapped, 0u);
      EXPECT_EQ(h->footprint, start_footprint);
      expect_all_back();
      continue;
    }
    EXPECT_EQ(room_of(b), 0u);
    expect_figures({b}, "resized");
    char* now = base_of(b);
    size_t length = mapped_length(b);
    orvik_cont_free(b);
    EXPECT_EQ(use_of(now, length).mapped, 0u);
    EXPECT_EQ(use_of(base, extent).mapped, 0u);
    expect_all_back();
  }
}

// Under a limit on the address space, reserved space would take from what
// the program may map: a relocatable container's block is mapped as any
// other, without room, and still grows.
TEST_F(Room, NoRoomUnderAnAddressSpaceLimit) {
  EXPECT_EXIT(
      {
        if (!limit_address_space(size_t(256) << 20)) _exit(2);
        size_t received = 0;
        void* b = roomy_block(MiB, 6, &received);
        if (b == nullptr || !is_mapped(chunk_of(b)) || room_of(b) != 0) _exit(3);
        command_result r = command(grow_cmd, b, 2 * MiB, 2 * MiB, &received);
        if (r.block == nullptr || !pattern_intact(r.block, MiB, 6)) _exit(4);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The room's record is checked before the release trusts it: a length that
// is not whole pages, or whose check word disagrees, ends the process
// rather than unmapping address space that is not the block's.
TEST_F(Room, ForgedRoomAborts) {
  size_t received = 0;
  for (int forgery = 0; forgery < 3; forgery++) {
    void* b = command(new_cmd, nullptr, MiB, MiB, &received).block;
    ASSERT_NE(b, nullptr);
    chunk* c = chunk_of(b);
    size_t s = size_of(c);
    size_t room = mapped_room_of(c, s);
    if (forgery == 0) mapped_room_word(c, s) = room + mparams.page_size;  // the check word not updated
    if (forgery == 1) {
      mapped_room_word(c, s) = room + 16;
      mapped_room_check_word(c, s) = mapped_room_check(c, room + 16, mparams.magic);
    }
    if (forgery == 2) mapped_room_check_word(c, s) ^= 1;
    EXPECT_ABORTS(orvik_cont_free(b));
    // Unforged, for the heap to release.
    mapped_room_word(c, s) = room;
    mapped_room_check_word(c, s) = mapped_room_check(c, room, mparams.magic);
    orvik_cont_free(b);
  }
  expect_all_back();
}

}  // namespace
