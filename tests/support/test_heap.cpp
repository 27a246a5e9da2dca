/*
 * Backs the tests' scoped resources and their environment switches. Constructors acquire and
 * destructors release, while soak_over_seeds makes and destroys its own mspaces around each body.
 */
#include "support/test_heap.h"

#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

namespace ko::test {

scratch_heap::scratch_heap(size_t capacity, int locked) : msp(create_mspace(capacity, locked)) {
  if (msp == nullptr) abort();
}

scratch_heap::~scratch_heap() { destroy_mspace(msp); }

address_spacer::address_spacer() : at(mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {
  if (at == MAP_FAILED) abort();
}

address_spacer::~address_spacer() { munmap(at, 4096); }

size_t segment_count(heap_state* h) {
  size_t n = 0;
  // The first record lies inside the heap state itself, so the count is at least 1.
  for (segment_record* s = &h->first_segment; s != nullptr; s = s->next) ++n;
  return n;
}

}  // namespace ko::test

namespace ko::test {

bool short_stress_run() {
  const char* s = std::getenv("KO_STRESS_SCALE");
  return s != nullptr && std::strcmp(s, "tsan") == 0;
}

soak_range soak_seeds() {
  soak_range r;
  const char* v = std::getenv("KO_SOAK_SEEDS");
  if (v == nullptr) return r;
  char* end = nullptr;
  r.first = std::strtoull(v, &end, 10);
  // Without a colon count stays 0, so "1000" alone still skips the soak.
  if (end != nullptr && *end == ':') r.count = std::strtoull(end + 1, nullptr, 10);
  return r;
}

void soak_over_seeds(const std::function<void(uint64_t, mspace)>& body) {
  soak_range seeds = soak_seeds();
  if (seeds.count == 0) GTEST_SKIP() << "set KO_SOAK_SEEDS=first:count for a soak run";
  for (uint64_t s = seeds.first; s < seeds.first + seeds.count; ++s) {
    SCOPED_TRACE(testing::Message() << "soak seed " << s);
    mspace m = nullptr;
    // Seed 1000 leaves 1 and gets an unlocked mspace, 1001 leaves 2 and gets a locked one, 1002
    // leaves 0 and runs on the global heap.
    if (s % 3 != 0) {
      m = create_mspace(0, static_cast<int>(s % 3 - 1));
      ASSERT_NE(m, nullptr);
    }
    body(s, m);
    if (m != nullptr) destroy_mspace(m);
    // A fatal assertion in body returns only from body, so the loop has to look for it.
    if (testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace ko::test
