#include "support/patterns.h"

#include <cstring>

namespace ko::test {

namespace {

uint64_t pattern_key(size_t bytes, uint64_t seed) {
  uint64_t k = seed * 0x9E3779B97F4A7C15ull ^ (bytes + 0x632BE59BD9B4E019ull);
  k ^= k >> 31;
  return k * 0xD6E8FEB86659FD93ull;
}
inline uint64_t pattern_word(uint64_t key, size_t i) { return key ^ (i * 0x9E3779B97F4A7C15ull); }

}  // namespace

void fill_pattern(void* block, size_t bytes, uint64_t seed) {
  uint64_t key = pattern_key(bytes, seed);
  unsigned char* p = static_cast<unsigned char*>(block);
  size_t words = bytes / 8;
  for (size_t i = 0; i < words; ++i) {
    uint64_t w = pattern_word(key, i);
    memcpy(p + i * 8, &w, 8);
  }
  uint64_t w = pattern_word(key, words);
  memcpy(p + words * 8, &w, bytes % 8);
}

size_t pattern_mismatch(const void* block, size_t bytes, uint64_t seed) {
  uint64_t key = pattern_key(bytes, seed);
  const unsigned char* p = static_cast<const unsigned char*>(block);
  size_t words = bytes / 8;
  for (size_t i = 0; i <= words; ++i) {
    uint64_t w = pattern_word(key, i);
    size_t n = i < words ? 8 : bytes % 8;
    if (memcmp(p + i * 8, &w, n) != 0) {
      for (size_t j = 0; j < n; ++j)
        if (p[i * 8 + j] != reinterpret_cast<const unsigned char*>(&w)[j]) return i * 8 + j;
    }
  }
  return bytes;
}

}  // namespace ko::test
