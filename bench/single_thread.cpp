// The single-threaded workloads. Each is written once against a heap type and
// run on both heaps with the same seed, so both see the same request stream.
#include "harness.h"

#include <cstdio>

namespace bench {

[[noreturn]] static void out_of_memory(const char* where) {
  std::fprintf(stderr, "komalloc_bench: allocation failed in %s\n", where);
  std::abort();
}

static void* checked(void* p, const char* where) {
  if (p == nullptr) out_of_memory(where);
  return p;
}

static void touch(void* p, size_t at) {
  static_cast<char*>(p)[at] = char(at);
  escape(p);
}

namespace {

struct stopwatch {
  uint64_t start = now_ns();
  double per(size_t ops) const { return double(now_ns() - start) / double(ops); }
};

// Allocate, write, free, again and again: the cost of the fast paths.
template <class H>
sample fixed_pairs(size_t bytes, size_t pairs) {
  stopwatch clock;
  for (size_t i = 0; i < pairs; i++) {
    void* p = checked(H::allocate(bytes), "fixed pairs");
    touch(p, 0);
    H::release(p);
  }
  return {clock.per(pairs), 0, 0};
}

// A live set of blocks of mixed sizes; each step frees a random victim and
// allocates its replacement. Exercises bins, coalescing and splitting.
template <class H>
sample live_set(size_t live, size_t steps) {
  size_t base = H::footprint();
  rng r(42);
  std::vector<void*> blocks(live);
  std::vector<size_t> sizes(live);
  for (size_t i = 0; i < live; i++) {
    sizes[i] = r.between(16, 1024);
    blocks[i] = checked(H::allocate(sizes[i]), "live set");
    touch(blocks[i], 0);
  }
  stopwatch clock;
  for (size_t s = 0; s < steps; s++) {
    size_t v = r.below(live);
    H::release(blocks[v]);
    sizes[v] = r.between(16, 1024);
    blocks[v] = checked(H::allocate(sizes[v]), "live set");
    touch(blocks[v], 0);
  }
  sample out{clock.per(steps), H::footprint() - base, 0};
  for (size_t i = 0; i < live; i++) {
    out.requested += sizes[i];
    H::release(blocks[i]);
  }
  return out;
}

// Blocks above the map threshold, every page written before the free.
template <class H>
sample large_blocks(size_t ops) {
  rng r(7);
  stopwatch clock;
  for (size_t i = 0; i < ops; i++) {
    size_t n = r.between(300 * 1024, 1024 * 1024);
    char* p = static_cast<char*>(checked(H::allocate(n), "large blocks"));
    for (size_t at = 0; at < n; at += 4096) p[at] = char(i);
    touch(p, n - 1);
    H::release(p);
  }
  return {clock.per(ops), 0, 0};
}

// One buffer grown by a fixed step up to a limit, its last byte written
// after every step; the time is per resize.
template <class H>
sample grow_by_steps(size_t step, size_t limit, size_t sequences) {
  stopwatch clock;
  size_t resizes = 0;
  for (size_t s = 0; s < sequences; s++) {
    void* p = checked(H::allocate(step), "realloc steps");
    for (size_t n = 2 * step; n <= limit; n += step, resizes++) {
      p = checked(H::resize(p, n), "realloc steps");
      touch(p, n - 1);
    }
    H::release(p);
  }
  return {clock.per(resizes), 0, 0};
}

template <class H>
sample grow_by_doubling(size_t limit, size_t sequences) {
  stopwatch clock;
  size_t resizes = 0;
  for (size_t s = 0; s < sequences; s++) {
    void* p = checked(H::allocate(16), "realloc doubling");
    for (size_t n = 32; n <= limit; n *= 2, resizes++) {
      p = checked(H::resize(p, n), "realloc doubling");
      touch(p, n - 1);
    }
    H::release(p);
  }
  return {clock.per(resizes), 0, 0};
}

// Batches of aligned blocks, allocated and then freed in order. The first
// batch's footprint shows what the alignment costs in memory.
template <class H>
sample aligned_batches(size_t alignment, size_t max_bytes, size_t batch, size_t batches) {
  size_t base = H::footprint();
  rng r(alignment);
  std::vector<void*> blocks(batch);
  sample out;
  stopwatch clock;
  for (size_t b = 0; b < batches; b++) {
    for (size_t i = 0; i < batch; i++) {
      size_t n = r.between(16, max_bytes);
      blocks[i] = checked(H::aligned(alignment, n), "aligned");
      if (reinterpret_cast<uintptr_t>(blocks[i]) % alignment != 0) {
        std::fprintf(stderr, "komalloc_bench: misaligned block %p\n", blocks[i]);
        std::abort();
      }
      touch(blocks[i], 0);
      if (b == 0) out.requested += n;
    }
    if (b == 0) out.footprint = H::footprint() - base;
    for (size_t i = 0; i < batch; i++) H::release(blocks[i]);
  }
  out.ns_per_op = clock.per(batch * batches);
  return out;
}

// Zeroed blocks with sizes spread evenly over the powers of two from 1 KiB
// to 1 MiB; the first and last bytes are read back.
template <class H>
sample zeroed_blocks(size_t ops) {
  rng r(11);
  stopwatch clock;
  unsigned sum = 0;
  for (size_t i = 0; i < ops; i++) {
    size_t low = size_t(1024) << r.below(10);
    size_t n = r.between(low, 2 * low);
    unsigned char* p = static_cast<unsigned char*>(checked(H::zeroed(1, n), "calloc"));
    escape(p);
    sum += p[0] + p[n - 1];
    H::release(p);
  }
  if (sum != 0) {
    std::fprintf(stderr, "komalloc_bench: calloc returned memory that is not zero\n");
    std::abort();
  }
  return {clock.per(ops), 0, 0};
}

// Every run starts from a trimmed heap, so that what an earlier workload left
// at the top (room for a large block, say) cannot change the next one's path.
template <class F>
workload both(std::string name, std::string unit, bool memory, F run) {
  return {std::move(name), std::move(unit), memory,
          [run](const config& c) {
            ko_heap::trim();
            return run(ko_heap{}, c);
          },
          [run](const config& c) {
            system_heap::trim();
            return run(system_heap{}, c);
          }};
}

}  // namespace

std::vector<workload> single_thread_workloads() {
  std::vector<workload> w;
  for (size_t bytes : {size_t(16), size_t(64), size_t(256)})
    w.push_back(both("malloc/free " + std::to_string(bytes) + " B", "ns/pair", false,
                     [bytes](auto h, const config& c) {
                       return fixed_pairs<decltype(h)>(bytes, c.count(4'500'000));
                     }));
  w.push_back(both("random 16 B-1 KiB, 10k live", "ns/pair", true,
                   [](auto h, const config& c) {
                     return live_set<decltype(h)>(10'000, c.count(2'000'000));
                   }));
  w.push_back(both("300 KiB-1 MiB, pages written", "ns/pair", false,
                   [](auto h, const config& c) {
                     return large_blocks<decltype(h)>(c.count(900));
                   }));
  w.push_back(both("realloc +16 B to 1 MiB", "ns/realloc", false,
                   [](auto h, const config& c) {
                     return grow_by_steps<decltype(h)>(16, 1 << 20, c.count(3));
                   }));
  w.push_back(both("realloc x2 to 64 MiB", "ns/realloc", false,
                   [](auto h, const config& c) {
                     return grow_by_doubling<decltype(h)>(size_t(64) << 20, c.count(60));
                   }));
  w.push_back(both("aligned 64 B, 16 B-1 KiB", "ns/pair", true,
                   [](auto h, const config& c) {
                     return aligned_batches<decltype(h)>(64, 1024, 1000, c.count(450));
                   }));
  w.push_back(both("aligned 4 KiB, 16 B-4 KiB", "ns/pair", true,
                   [](auto h, const config& c) {
                     return aligned_batches<decltype(h)>(4096, 4096, 1000, c.count(150));
                   }));
  w.push_back(both("calloc 1 KiB-1 MiB", "ns/pair", false,
                   [](auto h, const config& c) {
                     return zeroed_blocks<decltype(h)>(c.count(4500));
                   }));
  return w;
}

}  // namespace bench
