// A memory chain for the extension's tests: set up empty the way a caller
// does, with a listing of its blocks by their links.
#pragma once

#include "orvik_cont.h"

#include <cstddef>
#include <vector>

namespace ko::test {

struct test_chain : memory_chain {
  test_chain() { reset(); }
  test_chain(const test_chain&) = delete;
  test_chain& operator=(const test_chain&) = delete;

  void reset() {
    element_count = 0;
    head_link = nullptr;
    tail = &head_link;
  }
  // The blocks from head_link along the links up to the null link, at most
  // limit of them (a broken chain must not run the listing forever).
  std::vector<void*> blocks(size_t limit = 1u << 24) const {
    std::vector<void*> out;
    for (void* b = head_link; b != nullptr && out.size() < limit; b = *static_cast<void**>(b)) out.push_back(b);
    return out;
  }
};

// The record's fields and what its end link holds: what a failed
// multi-allocation must leave as it found.
struct chain_state {
  size_t element_count;
  void* head_link;
  void** tail;
  void* end_link;
  bool operator==(const chain_state&) const = default;
};
inline chain_state state_of(const memory_chain& c) { return {c.element_count, c.head_link, c.tail, *c.tail}; }

}  // namespace ko::test
