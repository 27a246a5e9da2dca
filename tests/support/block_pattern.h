// Block contents for randomized tests: a pattern derived from a seed and the
// block's size, so that a block overwritten by its neighbour, handed out
// twice or moved without its contents shows up when it is verified.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ko::test {

void fill_pattern(void* block, size_t bytes, uint64_t seed);
// The offset of the first byte that differs from the pattern, or bytes when
// the block is intact.
size_t pattern_mismatch(const void* block, size_t bytes, uint64_t seed);
inline bool pattern_intact(const void* block, size_t bytes, uint64_t seed) {
  return pattern_mismatch(block, bytes, seed) == bytes;
}

}  // namespace ko::test
