// Allocation churn from several threads at once. Each thread keeps a live
// set of its own and replaces a random victim per step; an operation is one
// free plus one allocation. The run lasts a fixed time and the throughput
// counts every thread's steps.
#include "harness.h"

#include <atomic>
#include <cstdio>
#include <thread>

namespace bench {
namespace {

constexpr size_t live_per_thread = 1000;

struct shared_state {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
};

struct thread_result {
  size_t ops = 0;
  uint64_t end_ns = 0;
};

[[noreturn]] void out_of_memory() {
  std::fprintf(stderr, "komalloc_bench: allocation failed in thread churn\n");
  std::abort();
}

mspace checked_heap(mspace m) {
  if (m == nullptr) out_of_memory();
  return m;
}

// The heap a thread works on, seen through three calls.
struct global_ops {
  void* allocate(size_t n) { return komalloc(n); }
  void release(void* p) { kofree(p); }
  void finish(void** blocks, size_t n) {
    for (size_t i = 0; i < n; i++) release(blocks[i]);
  }
};
struct system_ops {
  void* allocate(size_t n) { return std::malloc(n); }
  void release(void* p) { std::free(p); }
  void finish(void** blocks, size_t n) {
    for (size_t i = 0; i < n; i++) release(blocks[i]);
  }
};
// A heap of the thread's own, without a lock, destroyed as a whole at the end
// instead of freeing the live set block by block.
struct separate_ops {
  mspace heap = checked_heap(create_mspace(0, 0));
  void* allocate(size_t n) { return mspace_malloc(heap, n); }
  void release(void* p) { mspace_free(heap, p); }
  void finish(void**, size_t) { destroy_mspace(heap); }
};

template <class Ops>
void churn(Ops ops, unsigned index, shared_state& s, thread_result& out) {
  rng r(1000 + index);
  void* blocks[live_per_thread];
  auto fresh = [&]() {
    void* p = ops.allocate(r.between(16, 512));
    if (p == nullptr) out_of_memory();
    static_cast<char*>(p)[0] = char(index);
    escape(p);
    return p;
  };
  for (void*& b : blocks) b = fresh();

  s.ready.fetch_add(1);
  while (!s.go.load(std::memory_order_acquire)) std::this_thread::yield();
  size_t done = 0;
  while (!s.stop.load(std::memory_order_relaxed)) {
    for (int i = 0; i < 64; i++) {
      size_t v = r.below(live_per_thread);
      ops.release(blocks[v]);
      blocks[v] = fresh();
    }
    done += 64;
  }
  out.end_ns = now_ns();
  out.ops = done;
  ops.finish(blocks, live_per_thread);
}

template <class Ops>
double run(int threads, const config& cfg) {
  shared_state s;
  std::vector<thread_result> results(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++)
    pool.emplace_back([&, t] { churn(Ops{}, unsigned(t), s, results[t]); });
  while (s.ready.load() < threads) std::this_thread::yield();
  uint64_t start = now_ns();
  s.go.store(true, std::memory_order_release);
  std::this_thread::sleep_for(std::chrono::milliseconds(cfg.thread_run_ms));
  s.stop.store(true);
  for (auto& th : pool) th.join();
  size_t ops = 0;
  uint64_t end = start;
  for (const auto& r : results) {
    ops += r.ops;
    if (r.end_ns > end) end = r.end_ns;
  }
  return double(ops) * 1e3 / double(end - start);  // million per second
}

}  // namespace

double thread_churn(thread_heap heap, int threads, const config& cfg) {
  if (heap == thread_heap::global) ko_heap::trim();
  if (heap == thread_heap::system) system_heap::trim();
  switch (heap) {
    case thread_heap::global: return run<global_ops>(threads, cfg);
    case thread_heap::separate: return run<separate_ops>(threads, cfg);
    case thread_heap::system: return run<system_ops>(threads, cfg);
  }
  return 0;
}

}  // namespace bench
