#include "support/block_pattern.h"

#include <string.h>

#define pattern_period 65521u

/* The sequence twice over, so that any P bytes from any start are one
 * contiguous run of the table. */
static unsigned char table[2 * pattern_period];

__attribute__((constructor)) static void make_table(void) {
  uint64_t x = 0x2545F4914F6CDD1Dull;
  for (size_t i = 0; i < pattern_period; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    table[i] = (unsigned char)(x >> 56);
  }
  memcpy(table + pattern_period, table, pattern_period);
}

/* Where the pattern of a seed starts: mixed, so that neighbouring seeds
 * (counters, addresses) start far apart. */
static size_t start_of(uint64_t seed) {
  seed += 0x9E3779B97F4A7C15ull;
  seed = (seed ^ (seed >> 30)) * 0xBF58476D1CE4E5B9ull;
  seed = (seed ^ (seed >> 27)) * 0x94D049BB133111EBull;
  return (size_t)((seed ^ (seed >> 31)) % pattern_period);
}

/* Runs of at most P bytes from byte from on: each starts at the same place
 * of the table, since the sequence repeats every P bytes. */
void fill_pattern_from(void* block, size_t from, size_t n, uint64_t seed) {
  unsigned char* p = (unsigned char*)block;
  const unsigned char* t = table + (start_of(seed) + from % pattern_period) % pattern_period;
  for (size_t at = from; at < n; at += pattern_period) memcpy(p + at, t, n - at < pattern_period ? n - at : pattern_period);
}

size_t pattern_mismatch_from(const void* block, size_t from, size_t n, uint64_t seed) {
  const unsigned char* p = (const unsigned char*)block;
  const unsigned char* t = table + (start_of(seed) + from % pattern_period) % pattern_period;
  for (size_t at = from; at < n; at += pattern_period) {
    size_t run = n - at < pattern_period ? n - at : pattern_period;
    if (memcmp(p + at, t, run) == 0) continue;
    for (size_t i = 0; i < run; i++)
      if (p[at + i] != t[i]) return at + i;
  }
  return n;
}
