// Appends to a few orvik::vectors in turn and checks every element, then
// shows how each growth was served. Exits non-zero on any mismatch, so the
// test suite runs it.
#include "orvik_vector.hpp"

#include <cstdint>
#include <cstdio>

namespace {

struct point {
  int32_t x, y, z;  // 12 bytes: backward growth moves by whole points
};

int fail(const char* what) {
  std::fprintf(stderr, "vector_demo: %s\n", what);
  return 1;
}

}  // namespace

int main() {
  {
    orvik::vector<uint64_t> one;
    for (uint64_t i = 0; i < 1000000; i++) one.push_back(i * 3);
    for (uint64_t i = 0; i < one.size(); i++)
      if (one[i] != i * 3) return fail("single vector lost an element");
    const orvik::growth_counts& c = one.counts();
    std::printf("one vector of 1e6 u64: %zu in place, %zu backward, %zu remapped, %zu new blocks, %zu bytes moved\n",
                c.in_place, c.backward, c.remapped, c.new_blocks, c.bytes_moved);

    // Several vectors growing in turn block each other's forward growth, so
    // backward growth into a neighbour's old block has its chance.
    constexpr int n = 6;
    orvik::vector<point> many[n];
    for (int32_t i = 0; i < 200000; i++)
      for (int v = 0; v < n; v++) many[v].push_back(point{i, v, i ^ v});
    size_t in_place = 0, backward = 0, fresh = 0, moved = 0;
    for (int v = 0; v < n; v++) {
      for (int32_t i = 0; i < 200000; i++) {
        const point& p = many[v][size_t(i)];
        if (p.x != i || p.y != v || p.z != (i ^ v)) return fail("interleaved vector lost an element");
      }
      in_place += many[v].counts().in_place;
      backward += many[v].counts().backward;
      fresh += many[v].counts().new_blocks;
      moved += many[v].counts().bytes_moved;
    }
    std::printf("%d vectors of 2e5 points in turn: %zu in place, %zu backward, %zu new blocks, %zu bytes moved\n",
                n, in_place, backward, fresh, moved);

    for (int i = 0; i < 900000; i++) one.pop_back();
    size_t before = one.capacity();
    one.shrink_to_fit();
    std::printf("shrink_to_fit: capacity %zu -> %zu elements\n", before, one.capacity());
    if (one.capacity() < one.size()) return fail("shrink lost capacity below the size");
    for (uint64_t i = 0; i < one.size(); i++)
      if (one[i] != i * 3) return fail("shrink changed an element");
  }
  if (!orvik_cont_all_deallocated()) return fail("blocks of the extension still out after every vector died");
  std::puts("all blocks back");
  return 0;
}
