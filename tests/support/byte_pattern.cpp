/*
 * Builds one xorshift byte table on the first call and hands the same table to every caller.
 */
#include "support/byte_pattern.h"

namespace ko::test {

const unsigned char* byte_pattern() {
  static unsigned char table[byte_pattern_seeds + byte_pattern_length];
  // A static's initializer runs once, even when threads race to the first call.
  static bool made = [] {
    uint32_t x = 2463534242u;
    for (unsigned char& b : table) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<unsigned char>(x);
    }
    return true;
  }();
  (void)made;
  return table;
}

}  // namespace ko::test
