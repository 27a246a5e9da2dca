/* Block contents for tests, in C and in C++: the one way every test, the
 * fault table and the fuzz target fill a block and check it.
 *
 * Byte i of a block filled with seed s is byte (start(s) + i) mod P of one
 * fixed pseudo-random sequence of period P, a prime (65521): the bytes do
 * not depend on the block's length, so a resized block still holds a prefix
 * of the same pattern and the part a resize adds is filled from where the
 * old part ended. Distinct seeds start far apart in the sequence, so that a
 * block handed out twice, overwritten by a neighbour, or moved without all
 * of its contents (or by a page-multiple offset: the period is no power of
 * two) does not read back as written. Filling and checking are memcpy and
 * memcmp over the table, so blocks of any length are cheap to check whole,
 * under the sanitizers too.
 *
 * The table is made before main by a constructor and only read afterwards:
 * threads and forked children use it freely, and it lives outside every
 * heap under test. */
#pragma once

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
namespace ko::test {
extern "C" {
#endif

/* Writes bytes [from, n) of the pattern of seed into block. */
void fill_pattern_from(void* block, size_t from, size_t n, uint64_t seed);
/* The offset of the first byte in [from, n) that differs from the pattern,
 * or n when those bytes are intact. */
size_t pattern_mismatch_from(const void* block, size_t from, size_t n, uint64_t seed);

static inline void fill_pattern(void* block, size_t n, uint64_t seed) { fill_pattern_from(block, 0, n, seed); }
static inline size_t pattern_mismatch(const void* block, size_t n, uint64_t seed) {
  return pattern_mismatch_from(block, 0, n, seed);
}
static inline bool pattern_intact(const void* block, size_t n, uint64_t seed) {
  return pattern_mismatch_from(block, 0, n, seed) == n;
}

#ifdef __cplusplus
}
}  // namespace ko::test
#endif
