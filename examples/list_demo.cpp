// Builds and tears down orvik::lists and checks their contents and that every
// node went back to the heap. Exits non-zero on any mismatch.
#include "orvik_list.hpp"

#include <cstdint>
#include <cstdio>

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "list_demo: %s\n", what);
  return 1;
}

}  // namespace

int main() {
  for (int round = 0; round < 3; round++) {
    orvik::list<uint64_t> l;
    for (uint64_t i = 0; i < 300000; i++) l.push_front(i);
    for (int i = 0; i < 1000; i++) l.pop_front();  // nodes back to the spares, reused below
    for (uint64_t i = 0; i < 500; i++) l.push_front(i + 1000000);
    uint64_t expect_sum = 0, sum = 0;
    for (uint64_t i = 0; i < 299000; i++) expect_sum += i;
    for (uint64_t i = 0; i < 500; i++) expect_sum += i + 1000000;
    l.for_each([&](uint64_t v) { sum += v; });
    if (l.size() != 299500 || sum != expect_sum) return fail("list contents differ");
    if (orvik_cont_all_deallocated()) return fail("the extension counts no nodes while a list lives");
  }
  if (!orvik_cont_all_deallocated()) return fail("nodes still out after every list died");
  std::puts("list_demo: 3 lists of 3e5 nodes built, checked and given back");
  return 0;
}
