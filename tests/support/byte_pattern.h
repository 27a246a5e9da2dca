// Block contents that do not depend on a block's length: byte i of a block
// with seed s is byte s + i of one fixed random table. A block that is
// resized keeps a prefix of the same bytes, and checking a block is one
// memcmp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ko::test {

constexpr uint32_t byte_pattern_seeds = 1 << 12;
// The longest block that can carry the pattern.
constexpr size_t byte_pattern_length = size_t(4) << 20;

const unsigned char* byte_pattern();

inline uint32_t byte_pattern_seed(uint64_t n) { return static_cast<uint32_t>(n % byte_pattern_seeds); }
// Writes bytes [from, n) of the pattern with the given seed into p.
inline void fill_bytes_from(void* p, size_t from, size_t n, uint32_t seed) {
  if (from < n) memcpy(static_cast<char*>(p) + from, byte_pattern() + seed + from, n - from);
}
inline bool bytes_match(const void* p, size_t n, uint32_t seed) { return memcmp(p, byte_pattern() + seed, n) == 0; }

}  // namespace ko::test
