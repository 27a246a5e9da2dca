// Buffers that grow by appending, as string builders and vectors that grow
// by realloc do: every operation appends 8-512 bytes to a random buffer of
// the thread's 500. A buffer that reaches its final size (every doubling
// from 1 KiB to 1 MiB equally likely) is freed and starts again small.
#include "workload.h"

namespace compare {
namespace {

constexpr size_t buffers_per_thread = 500;

struct growing {
  uint8_t* data;
  size_t size;
  size_t final_size;
};

struct growth_set {
  growing buffers[buffers_per_thread];
  rng random{0};
};

void start(growing& g, rng& r, uint8_t tag) {
  g.size = r.between(8, 64);
  g.final_size = r.log_between(1024, size_t(1) << 20);
  g.data = static_cast<uint8_t*>(checked(std::malloc(g.size), g.size));
  std::memset(g.data, tag, g.size);
}

void* create(int threads) { return new growth_set[size_t(threads)]; }

void setup(void* shared, int index, int) {
  growth_set& s = static_cast<growth_set*>(shared)[index];
  s.random = rng(uint64_t(index) + 1);
  for (size_t i = 0; i < buffers_per_thread; i++) start(s.buffers[i], s.random, uint8_t(i));
}

void work(void* shared, int index, int, budget& b, thread_tally& t) {
  growth_set& s = static_cast<growth_set*>(shared)[index];
  while (b.more()) {
    size_t i = s.random.below(buffers_per_thread);
    growing& g = s.buffers[i];
    size_t grown = g.size + s.random.between(8, 512);
    g.data = static_cast<uint8_t*>(checked(std::realloc(g.data, grown), grown));
    std::memset(g.data + g.size, g.data[0], grown - g.size);
    g.size = grown;
    if (g.size >= g.final_size) {
      t.checksum += read_block(g.data, g.size);
      std::free(g.data);
      start(g, s.random, uint8_t(i));
    }
    b.done++;
  }
}

void teardown(void* shared, int index, int, thread_tally& t) {
  growth_set& s = static_cast<growth_set*>(shared)[index];
  for (growing& g : s.buffers) {
    t.checksum += read_block(g.data, g.size);
    std::free(g.data);
  }
}

void destroy(void* shared) { delete[] static_cast<growth_set*>(shared); }

}  // namespace

const workload realloc_growth = {"realloc", "500 buffers per thread grown by realloc, 8-512 B a step, up to 1 MiB",
                                 create, setup, work, teardown, destroy};

}  // namespace compare
