// The allocation command: which bits it looks at, the fixed order of its
// attempts under one hold of the lock, what a failed command leaves behind,
// and the byte count of every block it hands out; with it the simple entry
// points, the release and the aligned allocation.
#include "alloc/allocate.h"
#include "support/block_pattern.h"
#include "support/ext_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <unistd.h>

using namespace ko;
using namespace ko::test;

namespace {

struct outcome {
  command_result r;
  size_t received;
};

outcome run(unsigned command, size_t limit, size_t preferred, void* reuse, size_t object_size = 1) {
  outcome o;
  o.received = 0xdeadbeef;
  o.r = orvik_cont_allocation_command(command, object_size, limit, preferred, &o.received, reuse);
  return o;
}

class Command : public ext_heap_test {
 protected:
  // Leaves the top with only keep bytes, so that with the system refusing
  // memory no request larger than that can be served from anything but the
  // bins.
  // The filler is cut from the top itself, whatever the bins hold.
  void* eat_top(size_t keep = 48) {
    heap_lock_guard lock(h);
    return carve_from_top(h, h->top_size - keep);
  }
  void refuse_system_memory() {
    test_hooks[os_call::sbrk].fail_all = true;
    test_hooks[os_call::mmap].fail_all = true;
  }
};

// Without a new-block bit and without a block to grow there is nothing to
// do; bits beyond the five are ignored.
TEST_F(Command, NothingToDoGivesNull) {
  for (unsigned command : {0u, unsigned(cmd_grow_forward), unsigned(cmd_grow_backward),
                           unsigned(cmd_grow_forward | cmd_grow_backward), 16u | 32u | 128u | 0x80000000u}) {
    outcome o = run(command, 100, 200, nullptr);
    EXPECT_EQ(o.r.block, nullptr) << command;
    EXPECT_EQ(o.r.from_reuse, 0);
    EXPECT_EQ(o.received, 0u);
  }
  void* p = ext_chunk(112);
  komalloc(16);
  outcome o = run(cmd_new_block << 5, 200, 300, p);  // no bit of the five
  EXPECT_EQ(o.r.block, nullptr);
  EXPECT_EQ(o.received, 0u);
  EXPECT_EQ(extension_count() - start_count, 112u);
  EXPECT_HEAP_OK(h, 0);
}

// A preferred size below the least fails at once, without errno and without
// taking the lock (here held by someone else: taking it would hang).
TEST_F(Command, PreferredBelowLeastFailsWithoutTheLock) {
  void* p = ext_chunk(112);
  EXPECT_EXIT(
      {
        alarm(5);
        __atomic_store_n(&h->lock, 1u, __ATOMIC_SEQ_CST);
        errno = 0;
        outcome o = run(cmd_new_block | cmd_grow_forward | cmd_grow_backward, 500, 100, p);
        _exit(o.r.block == nullptr && o.r.from_reuse == 0 && o.received == 0 && errno == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  outcome o = run(cmd_new_block, 500, 100, nullptr);
  EXPECT_EQ(o.r.block, nullptr);
  EXPECT_EQ(o.received, 0u);
  EXPECT_EQ(extension_count() - start_count, 112u);
  orvik_cont_free(p);
  expect_all_back();
}

// A new block has the preferred size when the heap can give it, else the
// least; it is counted by its chunk size, and nothing is counted when
// neither can be had.
TEST_F(Command, NewBlockPreferredElseLeast) {
  outcome o = run(cmd_new_block, 10, 500, nullptr);
  ASSERT_NE(o.r.block, nullptr);
  EXPECT_EQ(o.r.from_reuse, 0);
  EXPECT_EQ(o.received, usable_size_of(chunk_of(o.r.block)));
  EXPECT_GE(o.received, 500u);
  EXPECT_EQ(extension_count() - start_count, chunk_size(o.r.block));
  orvik_cont_free(o.r.block);
  EXPECT_EQ(extension_count(), start_count);

  void* filler = eat_top();
  refuse_system_memory();
  o = run(cmd_new_block, 10, 500, nullptr);
  ASSERT_NE(o.r.block, nullptr);
  EXPECT_EQ(chunk_size(o.r.block), 32u);
  EXPECT_EQ(o.received, 24u);
  EXPECT_EQ(extension_count() - start_count, 32u);
  orvik_cont_free(o.r.block);

  errno = 0;
  o = run(cmd_new_block, 400, 500, nullptr);
  EXPECT_EQ(o.r.block, nullptr);
  EXPECT_EQ(o.received, 0u);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(extension_count(), start_count);
  reset_platform_hooks();
  kofree(filler);
  expect_all_back();
}

// The order of preference: the block grown to the preferred size (forwards
// to anything between the sizes, or backwards), a new block of the preferred
// size, one of the least size, the block grown backwards to the least size.
TEST_F(Command, OrderOfAttempts) {
  const unsigned all = cmd_new_block | cmd_grow_forward | cmd_grow_backward;
  {
    SCOPED_TRACE("forwards, to between the sizes");
    void* p = ext_chunk(112);  // borders on the top
    fill_pattern(p, 104, 2);
    outcome o = run(all, 200, h->top_size * 2, p);
    EXPECT_EQ(o.r.block, p);
    EXPECT_EQ(o.r.from_reuse, 1);
    EXPECT_EQ(o.received, chunk_size(p) - 8);
    EXPECT_EQ(h->top_size, 16u);
    EXPECT_EQ(extension_count() - start_count, chunk_size(p));
    EXPECT_TRUE(pattern_intact(p, 104, 2));
    orvik_cont_free(p);
    expect_all_back();
  }
  {
    SCOPED_TRACE("backwards to the preferred size before a new block");
    block_after_free b = block_after_free::build(256, 112);
    outcome o = run(all, 150, 300, b.block);
    EXPECT_EQ(static_cast<char*>(o.r.block), static_cast<char*>(b.block) - 208);
    EXPECT_EQ(o.r.from_reuse, 1);
    EXPECT_EQ(o.received, 104u + 208);
    EXPECT_EQ(extension_count() - start_count, 112u + 208);
    EXPECT_TRUE(pattern_intact(b.block, 104, 1));
    b.release(o.r.block);
    expect_all_back();
  }
  {
    SCOPED_TRACE("a new block of the preferred size before backwards to the least");
    block_after_free b = block_after_free::build(64, 112);
    outcome o = run(all, 150, 300, b.block);
    ASSERT_NE(o.r.block, nullptr);
    EXPECT_NE(o.r.block, b.block);
    EXPECT_EQ(o.r.from_reuse, 0);
    EXPECT_GE(o.received, 300u);
    EXPECT_EQ(chunk_size(b.block), 112u);
    EXPECT_EQ(extension_count() - start_count, 112u + chunk_size(o.r.block));
    EXPECT_TRUE(pattern_intact(b.block, 104, 1));
    orvik_cont_free(o.r.block);
    b.release(b.block);
    expect_all_back();
  }
  {
    SCOPED_TRACE("a new block of the least size before backwards to the least");
    block_after_free b = block_after_free::build(64, 112);
    void* filler = eat_top(160);  // room for the least size only
    refuse_system_memory();
    outcome o = run(all, 120, 300, b.block);
    ASSERT_NE(o.r.block, nullptr);
    EXPECT_EQ(o.r.from_reuse, 0);
    EXPECT_EQ(o.received, 120u);
    EXPECT_EQ(chunk_size(b.block), 112u);
    reset_platform_hooks();
    orvik_cont_free(o.r.block);
    b.release(b.block);
    kofree(filler);
    expect_all_back();
  }
  {
    SCOPED_TRACE("last, backwards to the least size");
    // Neither size fits the free predecessor of 1024 bytes or the top.
    block_after_free b = block_after_free::build(1024, 2048);
    void* filler = eat_top();
    refuse_system_memory();
    errno = 0;
    outcome o = run(all, 2040 + 800, 2040 + 4000, b.block);
    EXPECT_EQ(errno, ENOMEM);  // the new blocks were refused
    EXPECT_EQ(static_cast<char*>(o.r.block), static_cast<char*>(b.block) - 800);
    EXPECT_EQ(o.r.from_reuse, 1);
    EXPECT_EQ(o.received, 2040u + 800);
    EXPECT_EQ(extension_count() - start_count, 2048u + 800);
    EXPECT_TRUE(pattern_intact(b.block, 2040, 1));
    reset_platform_hooks();
    b.release(o.r.block);
    kofree(filler);
    expect_all_back();
  }
}

// A block already holding the least size is the result as it is; one that
// cannot grow gives way to a new block and is left untouched.
TEST_F(Command, ReuseBlockLargeEnoughOrUntouched) {
  void* p = ext_chunk(512);
  void* guard = komalloc(16);
  fill_pattern(p, 504, 4);
  outcome o = run(cmd_grow_forward, 504, 2000, p);
  EXPECT_EQ(o.r.block, p);
  EXPECT_EQ(o.r.from_reuse, 1);
  EXPECT_EQ(o.received, 504u);
  EXPECT_EQ(chunk_size(p), 512u);
  EXPECT_EQ(extension_count() - start_count, 512u);

  o = run(cmd_grow_forward | cmd_new_block, 600, 800, p);
  ASSERT_NE(o.r.block, nullptr);
  EXPECT_NE(o.r.block, p);
  EXPECT_EQ(o.r.from_reuse, 0);
  EXPECT_EQ(o.received, usable_size_of(chunk_of(o.r.block)));
  EXPECT_EQ(chunk_size(p), 512u);
  EXPECT_TRUE(pattern_intact(p, 504, 4));
  EXPECT_EQ(extension_count() - start_count, 512u + chunk_size(o.r.block));
  EXPECT_HEAP_OK(h, 0);
  orvik_cont_free(o.r.block);
  orvik_cont_free(p);
  kofree(guard);
  expect_all_back();
}

// A command that fails leaves the block, its bytes and the count as they
// were; the received size is the block's usable size, since growth was
// tried.
TEST_F(Command, FailedCommandChangesNothing) {
  void* p = ext_chunk(112);
  void* guard = komalloc(16);
  void* filler = eat_top();
  fill_pattern(p, 104, 6);
  refuse_system_memory();
  const uint64_t count = extension_count();
  for (unsigned command : {unsigned(cmd_grow_forward), unsigned(cmd_grow_forward | cmd_grow_backward | cmd_new_block)}) {
    errno = 0;
    outcome o = run(command, 1000, 2000, p);
    EXPECT_EQ(o.r.block, nullptr) << command;
    EXPECT_EQ(o.r.from_reuse, 0);
    EXPECT_EQ(o.received, 104u);
    EXPECT_EQ(chunk_size(p), 112u);
    EXPECT_TRUE(pattern_intact(p, 104, 6));
    EXPECT_EQ(extension_count(), count);
    EXPECT_HEAP_OK(h, 0);
  }
  // Byte counts no block can have: the growth attempts fail with ENOMEM, the
  // new block of the least size still comes.
  errno = 0;
  outcome o = run(cmd_grow_forward | cmd_new_block, 16, max_request, p);
  EXPECT_EQ(errno, ENOMEM);
  ASSERT_NE(o.r.block, nullptr);
  EXPECT_EQ(o.r.from_reuse, 0);
  EXPECT_EQ(chunk_size(p), 112u);
  orvik_cont_free(o.r.block);
  reset_platform_hooks();
  orvik_cont_free(p);
  kofree(guard);
  kofree(filler);
  expect_all_back();
}

// The shrink bits win over every other bit, and cmd_shrink commits even
// with the probe bit beside it. A null block shrinks nothing.
TEST_F(Command, ShrinkBitsWin) {
  struct shrink_case {
    unsigned command;
    bool commits;
  } cases[] = {
      {cmd_shrink | cmd_new_block | cmd_grow_forward, true},
      {cmd_shrink | cmd_shrink_probe, true},
      {cmd_shrink_probe | cmd_new_block, false},
  };
  for (const shrink_case& c : cases) {
    void* p = ext_chunk(512);
    void* guard = komalloc(16);
    outcome o = run(c.command, 200, 100, p);
    EXPECT_EQ(o.r.block, p) << c.command;
    EXPECT_EQ(o.r.from_reuse, 0);
    EXPECT_EQ(o.received, 104u);
    EXPECT_EQ(chunk_size(p), c.commits ? 112u : 512u);
    EXPECT_EQ(extension_count() - start_count, c.commits ? 112u : 512u);
    EXPECT_HEAP_OK(h, 0);
    orvik_cont_free(p);
    kofree(guard);
    expect_all_back();
  }
  outcome o = run(cmd_shrink | cmd_new_block, 200, 100, nullptr);
  EXPECT_EQ(o.r.block, nullptr);
  EXPECT_EQ(o.received, 0u);
  expect_all_back();
}

// The simple entry points: a minimum chunk for 0 bytes, counted both ways;
// a null free changes nothing; aligned blocks are counted by their chunk.
TEST_F(Command, SimpleEntryPoints) {
  void* p = orvik_cont_malloc(0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(chunk_size(p), 32u);
  EXPECT_EQ(komalloc_usable_size(p), 24u);
  EXPECT_EQ(extension_count() - start_count, 32u);
  orvik_cont_free(p);
  EXPECT_EQ(extension_count(), start_count);
  orvik_cont_free(nullptr);
  EXPECT_EQ(extension_count(), start_count);

  size_t received = 0;
  void* q = orvik_cont_alloc(10, 500, &received);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(received, komalloc_usable_size(q));
  EXPECT_GE(received, 500u);
  orvik_cont_free(q);

  for (size_t align : {size_t(8), size_t(16), size_t(64), size_t(4096)}) {
    void* a = orvik_cont_memalign(100, align);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % align, 0u) << align;
    EXPECT_GE(komalloc_usable_size(a), 100u);
    EXPECT_EQ(extension_count() - start_count, chunk_size(a));
    EXPECT_HEAP_OK(h, 0);
    orvik_cont_free(a);
    EXPECT_EQ(extension_count(), start_count);
  }
  errno = 0;
  EXPECT_EQ(orvik_cont_memalign(max_request, 64), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  expect_all_back();
}

}  // namespace
