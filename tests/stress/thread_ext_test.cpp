// Many threads at once on the container extension and the ordinary global
// heap: commands that grow, move or replace blocks, shrinks, chains built
// and released, blocks of the extension handed to other threads and freed
// there, and komalloc / korealloc / kofree alongside, with the lock-free
// queries read meanwhile. Every block carries a pattern, verified whenever
// it is touched. On the quiet heap at the end every block is intact, the
// counter equals the chunk bytes of the extension's blocks still out, and
// the heap is sound; once all is released the counter is 0 again.
//
// KO_STRESS_SCALE=tsan (the ThreadSanitizer run) makes the run short.
#include "support/block_pattern.h"
#include "support/heap_checker.h"
#include "support/test_chain.h"
#include "support/test_heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace ko {
namespace {

using test::fill_pattern;
using test::pattern_mismatch;

bool short_run() {
  const char* s = std::getenv("KO_STRESS_SCALE");
  return s != nullptr && std::strcmp(s, "tsan") == 0;
}
size_t steps_per_thread() { return short_run() ? 1500 : 20000; }
unsigned thread_count() {
  unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 2 : std::min(8u, cores);
}

struct block {
  void* p = nullptr;
  size_t n = 0;
  uint64_t seed = 0;
};

bool verified(const block& b, const char* what) {
  size_t at = pattern_mismatch(b.p, b.n, b.seed);
  EXPECT_EQ(at, b.n) << what << " block " << b.p << " of " << b.n << " bytes damaged at offset " << at;
  return at == b.n;
}

// Extension blocks on their way from one thread to another.
class exchange {
 public:
  bool put(const block& b) {
    std::lock_guard<std::mutex> g(m_);
    if (slots_.size() == 32) return false;
    slots_.push_back(b);
    return true;
  }
  bool take(block* out, size_t pick) {
    std::lock_guard<std::mutex> g(m_);
    if (slots_.empty()) return false;
    size_t i = pick % slots_.size();
    *out = slots_[i];
    slots_[i] = slots_.back();
    slots_.pop_back();
    return true;
  }
  std::vector<block> drain() {
    std::lock_guard<std::mutex> g(m_);
    return std::move(slots_);
  }

 private:
  std::mutex m_;
  std::vector<block> slots_;
};

// What one thread still holds when it is done.
struct holdings {
  std::vector<block> ext;       // counted by the extension
  std::vector<block> ordinary;  // from komalloc
  test::test_chain chain;       // its blocks' contents start behind the link word
  std::vector<block> chained;
};

class worker {
 public:
  worker(uint64_t seed, exchange* ex, holdings* out) : rng_(seed), ex_(ex), h_(out), next_seed_(seed << 32) {}

  void run(size_t steps) {
    for (size_t step = 0; step < steps && !testing::Test::HasFailure(); ++step) one_step();
  }

 private:
  size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }
  size_t random_size() {
    unsigned r = static_cast<unsigned>(rng_() % 1000);
    if (r < 650) return pick(300);
    if (r < 980) return 300 + pick(6000);
    return mparams.map_threshold + pick(40000);
  }
  void keep(std::vector<block>* v, void* p, size_t n) {
    if (p == nullptr) {
      ADD_FAILURE() << "allocation of " << n << " bytes failed";
      return;
    }
    block b{p, n, ++next_seed_};
    fill_pattern(p, n, b.seed);
    v->push_back(b);
  }
  block take(std::vector<block>* v, size_t i) {
    block b = (*v)[i];
    (*v)[i] = v->back();
    v->pop_back();
    return b;
  }
  // b's first m bytes are now at q.
  bool moved_intact(const block& b, const void* q, size_t m) {
    size_t kept = std::min(m, b.n);
    bool ok = pattern_mismatch(q, kept, b.seed) == kept;
    EXPECT_TRUE(ok) << "a block of " << b.n << " bytes lost its contents";
    return ok;
  }
  void refill(block* b, void* q, size_t n) {
    *b = block{q, n, ++next_seed_};
    fill_pattern(q, n, b->seed);
  }

  void one_step() {
    std::vector<block>& ext = h_->ext;
    std::vector<block>& ordinary = h_->ordinary;
    unsigned op = static_cast<unsigned>(rng_() % 100);
    if (ext.size() + ordinary.size() > 200 && op < 30) op = 30 + pick(10);
    if (op < 10) {
      size_t n = random_size();
      keep(&ext, orvik_cont_malloc(n), n);
    } else if (op < 14) {
      size_t n = pick(3000), a = size_t(32) << pick(6);
      void* p = orvik_cont_memalign(n, a);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % a, 0u);
      keep(&ext, p, n);
    } else if (op < 24) {
      if (ext.empty()) return;
      // The command as a vector uses it: grow in place either way, else a
      // new block to move over to.
      size_t i = pick(ext.size());
      block& b = ext[i];
      if (!verified(b, "extension")) return;
      size_t object = pick(2) ? 1 : 16;
      size_t limit = (b.n + 1 + pick(4000)) / object * object + object;
      size_t received = 0;
      command_result r = orvik_cont_allocation_command(cmd_new_block | cmd_grow_forward | cmd_grow_backward, object,
                                                       limit, limit + 2000 / object * object, &received, b.p);
      if (r.block == nullptr) {
        ADD_FAILURE() << "command for " << limit << " bytes failed";
        return;
      }
      EXPECT_GE(received, limit);
      if (r.from_reuse) {
        if (r.block != b.p) memmove(r.block, b.p, b.n);
      } else {
        memcpy(r.block, b.p, b.n);
        orvik_cont_free(b.p);
      }
      if (!moved_intact(b, r.block, b.n)) return;
      refill(&b, r.block, limit);
    } else if (op < 28) {
      if (ext.empty()) return;
      block& b = ext[pick(ext.size())];
      if (!verified(b, "extension")) return;
      size_t received = 0, keep_bytes = pick(b.n + 1);
      if (orvik_cont_shrink(b.p, keep_bytes, keep_bytes + 64, &received, 1)) {
        EXPECT_GE(received, keep_bytes);
        if (!moved_intact(b, b.p, keep_bytes)) return;
        refill(&b, b.p, keep_bytes);
      } else if (orvik_cont_grow(b.p, b.n, b.n + pick(3000), &received)) {
        EXPECT_GE(received, b.n);
      }
      verified(b, "extension");
    } else if (op < 38) {
      if (ext.empty()) return;
      block b = take(&ext, pick(ext.size()));
      if (!verified(b, "extension")) return;
      orvik_cont_free(b.p);
    } else if (op < 44) {
      multialloc();
    } else if (op < 46) {
      release_chain();
    } else if (op < 48) {
      free_chain_head();
    } else if (op < 56) {
      // Hand an extension block to another thread, or take one and free it.
      block b;
      if (pick(2) == 0 && !ext.empty()) {
        size_t i = pick(ext.size());
        if (ex_->put(ext[i])) take(&ext, i);
      } else if (ex_->take(&b, rng_())) {
        if (!verified(b, "handed over")) return;
        orvik_cont_free(b.p);
      }
    } else if (op < 70) {
      size_t n = random_size();
      keep(&ordinary, komalloc(n), n);
    } else if (op < 80) {
      if (ordinary.empty()) return;
      block b = take(&ordinary, pick(ordinary.size()));
      if (!verified(b, "ordinary")) return;
      kofree(b.p);
    } else if (op < 88) {
      if (ordinary.empty()) return;
      block& b = ordinary[pick(ordinary.size())];
      if (!verified(b, "ordinary")) return;
      size_t n = random_size();
      void* q = korealloc(b.p, n);
      if (q == nullptr) {
        ADD_FAILURE() << "korealloc to " << n << " failed";
        return;
      }
      if (!moved_intact(b, q, n)) return;
      refill(&b, q, n);
    } else if (op < 97) {
      // Lock-free queries while other threads change the same words.
      if (!ext.empty()) {
        const block& b = ext[pick(ext.size())];
        EXPECT_GE(orvik_cont_size(b.p), b.n);
        EXPECT_GE(orvik_cont_chunksize(b.p), orvik_cont_size(b.p));
      }
      (void)orvik_cont_in_use_memory();
      (void)orvik_cont_all_deallocated();
      EXPECT_LE(orvik_cont_footprint(), komalloc_max_footprint() + (size_t(64) << 20));
    } else if (op < 99) {
      extension_stats s = orvik_cont_malloc_stats();
      EXPECT_LE(s.bytes_in_use, s.current_footprint);
      EXPECT_LE(s.current_footprint, s.peak_footprint);
      size_t allocated = orvik_cont_allocated_memory();
      EXPECT_LE(allocated, komalloc_max_footprint());  // the peak never falls
    } else {
      orvik_cont_trim(0);
    }
  }

  void multialloc() {
    if (h_->chained.size() > 400) return release_chain();
    test::chain_state before = test::state_of(h_->chain);
    size_t count = 1 + pick(40);
    std::vector<size_t> lengths(count);
    int r;
    if (pick(2)) {
      size_t bytes = 8 + pick(300);
      r = orvik_cont_multialloc_nodes(count, bytes, pick(2) ? 0 : ~size_t(0), &h_->chain);
    } else {
      for (size_t& l : lengths) l = 1 + pick(100);
      r = orvik_cont_multialloc_arrays(count, lengths.data(), 8, pick(2) ? 0 : ~size_t(0), &h_->chain);
    }
    if (r != 1) {
      ADD_FAILURE() << "multi-allocation of " << count << " blocks failed";
      return;
    }
    void* b = *before.tail;
    for (size_t i = 0; i < count && b != nullptr; ++i) {
      void* next = *static_cast<void**>(b);
      block c{static_cast<char*>(b) + 8, orvik_cont_size(b) - 8, ++next_seed_};
      fill_pattern(c.p, c.n, c.seed);
      h_->chained.push_back(c);
      b = next;
    }
    EXPECT_EQ(h_->chained.size(), h_->chain.element_count);
  }

  void release_chain() {
    for (const block& c : h_->chained)
      if (!verified(c, "chained")) return;
    orvik_cont_multidealloc(&h_->chain);
    h_->chain.reset();
    h_->chained.clear();
  }

  void free_chain_head() {
    test::test_chain& c = h_->chain;
    if (c.head_link == nullptr) return;
    void* head = c.head_link;
    if (!verified(h_->chained.front(), "chained")) return;
    c.head_link = *static_cast<void**>(head);
    if (c.head_link == nullptr) c.tail = &c.head_link;
    --c.element_count;
    h_->chained.erase(h_->chained.begin());
    orvik_cont_free(head);
  }

  std::mt19937_64 rng_;
  exchange* ex_;
  holdings* h_;
  uint64_t next_seed_;
};

TEST(ThreadExt, ExtensionAndOrdinaryUseSideBySide) {
  const unsigned n = thread_count();
  exchange ex;
  std::vector<holdings> held(n);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < n; ++t)
    threads.emplace_back([&, t] { worker(5000 + t, &ex, &held[t]).run(steps_per_thread()); });
  for (auto& th : threads) th.join();

  // The quiet heap: everything intact, the counter exact, the heap sound.
  std::vector<block> ext = ex.drain();
  size_t counted = 0, mapped = 0;
  for (holdings& h : held) {
    ext.insert(ext.end(), h.ext.begin(), h.ext.end());
    for (const block& b : h.ordinary) {
      verified(b, "ordinary");
      mapped += test::mapped_length(b.p);
    }
    for (const block& c : h.chained) {
      verified(c, "chained");
      counted += orvik_cont_chunksize(static_cast<char*>(c.p) - 8);
    }
  }
  for (const block& b : ext) {
    verified(b, "extension");
    counted += orvik_cont_chunksize(b.p);
    mapped += test::mapped_length(b.p);
  }
  EXPECT_EQ(orvik_cont_in_use_memory(), counted);
  EXPECT_HEAP_OK(&_gm_, mapped);

  for (const block& b : ext) orvik_cont_free(b.p);
  for (holdings& h : held) {
    orvik_cont_multidealloc(&h.chain);
    for (const block& b : h.ordinary) kofree(b.p);
  }
  EXPECT_EQ(orvik_cont_in_use_memory(), 0u);
  EXPECT_EQ(orvik_cont_all_deallocated(), 1);
  orvik_cont_trim(0);
  EXPECT_HEAP_OK(&_gm_, 0);
  EXPECT_EQ(_gm_.lock, 0u);
}

}  // namespace
}  // namespace ko
