// realloc's policy: a growing block gets an eighth more than asked, so that
// a buffer grown a little at a time is copied a bounded number of times; a
// request that fits the block, or shrinks it by less than a quarter, leaves
// it as it is.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <vector>

namespace {

constexpr size_t KiB = 1024;

TEST(ReallocPolicy, AGrowingBlockGetsAnEighthMore) {
  for (size_t n : {size_t(100), 3 * KiB, 100 * KiB}) {
    void* p = malloc(n);
    void* q = realloc(p, 2 * n);
    ASSERT_NE(q, nullptr);
    EXPECT_GE(malloc_usable_size(q), 2 * n + 2 * n / 8) << n;
    free(q);
  }
}

TEST(ReallocPolicy, ARequestThatFitsOrShrinksALittleLeavesTheBlock) {
  void* p = malloc(4000);
  size_t usable = malloc_usable_size(p);
  for (size_t n : {usable, usable - 1, usable * 3 / 4 + 1}) {
    EXPECT_EQ(realloc(p, n), p) << n;
    EXPECT_EQ(malloc_usable_size(p), usable) << n;
  }
  void* q = realloc(p, usable / 2);  // a real shrink gives the rest back
  EXPECT_LT(malloc_usable_size(q), usable * 3 / 4);
  free(q);
}

// A buffer grown 64 bytes at a time to 1 MiB while other blocks keep taking
// the memory behind it: it moves a few dozen times, not at every step, and
// keeps what it holds.
TEST(ReallocPolicy, ABufferGrownStepByStepMovesAFewTimes) {
  std::vector<void*> neighbours;
  size_t size = 64, moves = 0;
  auto* buffer = static_cast<unsigned char*>(malloc(size));
  std::memset(buffer, 0, size);
  for (; size < 1024 * KiB; size += 64) {
    auto* grown = static_cast<unsigned char*>(realloc(buffer, size + 64));
    ASSERT_NE(grown, nullptr);
    if (grown != buffer) {
      ++moves;
      for (size_t i = 0; i < size; i += 4096) ASSERT_EQ(grown[i], static_cast<unsigned char>(i / 4096)) << size;
    }
    for (size_t i = size / 4096 * 4096; i < size + 64; i += 4096) grown[i] = static_cast<unsigned char>(i / 4096);
    buffer = grown;
    neighbours.push_back(malloc(48));
  }
  EXPECT_LT(moves, 150u);
  free(buffer);
  for (void* p : neighbours) free(p);
}

}  // namespace
