// Randomized use of the container extension, mixed with ordinary use of the
// same global heap, against a model of every live block.
//
// Each run is driven by a fixed seed; a failure names the seed and the step,
// and the run replays exactly from them. The operations: the allocation
// command with every combination of its bits (and some ignored ones), with
// and without a block to reuse; growth; shrink probes and commits; the
// extension's malloc, alloc, memalign and free; node and array
// multi-allocation into a few chains, whole-chain release, and single chain
// blocks freed alone; and komalloc, kofree and korealloc on blocks of the
// other family. Every block carries a pattern, checked whenever the block
// is touched. After every step the extension's counter equals the chunk
// bytes of the extension's live blocks, all_deallocated says whether there
// are any, every chain lists exactly its model's blocks, and the heap
// checker finds the heap sound.
#include "core/platform.h"
#include "support/block_pattern.h"
#include "support/heap_checker.h"
#include "support/test_chain.h"
#include "support/test_heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

using namespace ko;
using namespace ko::test;

namespace {

constexpr size_t KiB = 1024;
constexpr size_t all_bits = ~size_t(0);
constexpr unsigned command_bits[] = {cmd_new_block, cmd_grow_forward, cmd_grow_backward, cmd_shrink,
                                     cmd_relocatable, cmd_shrink_probe};

struct live_block {
  void* p;
  size_t n;  // bytes of content
  uint64_t tag;
};

// A chain and the blocks the model expects on it, in order. A chain block's
// content starts behind its link word.
struct chain_model {
  test_chain rec;
  std::vector<live_block> blocks;
};

void* content_of(void* chain_block) { return static_cast<char*>(chain_block) + sizeof(void*); }

struct run_config {
  uint64_t seed;
  size_t steps;
  // The system refuses memory now and then: allocations may fail, and must
  // then leave everything as it was.
  bool refusing = false;
};

class ext_run {
 public:
  explicit ext_run(const run_config& c) : c_(c), rng_(c.seed), chains_(4) {
    for (auto& ch : chains_) ch = std::make_unique<chain_model>();
  }

  void run() {
    check_all(0);
    for (step_ = 1; step_ <= c_.steps && !testing::Test::HasFailure(); ++step_) {
      if (c_.refusing) refuse_now_and_then();
      one_step();
      if (testing::Test::HasFailure()) break;
      check_all(step_);
    }
    test_hooks[os_call::sbrk].fail_all = false;
    test_hooks[os_call::mmap].fail_countdown = 0;
    if (!testing::Test::HasFailure()) release_everything();
  }

 private:
  testing::Message where() const { return testing::Message() << "seed " << c_.seed << ", step " << step_; }

  size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }
  bool one_in(unsigned n) { return rng_() % n == 0; }

  size_t random_size() {
    unsigned r = static_cast<unsigned>(rng_() % 1000);
    if (r < 700) return pick(300);
    if (r < 950) return 300 + pick(8000);
    if (r < 992) return 8 * KiB + pick(100 * KiB);
    return 300 * KiB + pick(900 * KiB);  // past the map threshold
  }

  // --- content

  void fill(live_block* b, size_t n) {
    b->n = n;
    b->tag = ++next_tag_;
    fill_pattern(b->p, n, b->tag);
  }
  bool intact(const live_block& b) {
    size_t at = pattern_mismatch(b.p, b.n, b.tag);
    EXPECT_EQ(at, b.n) << "block " << b.p << " of " << b.n << " bytes damaged at byte " << at << "; " << where();
    return at == b.n;
  }
  // The first m bytes of b's content, found at q (after a move or a cut).
  bool prefix_intact(const live_block& b, const void* q, size_t m) {
    size_t kept = std::min(m, b.n);
    bool ok = pattern_mismatch(q, kept, b.tag) == kept;
    EXPECT_TRUE(ok) << "the first " << std::min(m, b.n) << " bytes of a block of " << b.n << " bytes were lost; "
                    << where();
    return ok;
  }
  bool chain_block_intact(const live_block& b) {
    size_t at = pattern_mismatch(content_of(b.p), b.n, b.tag);
    EXPECT_EQ(at, b.n) << "chain block " << b.p << " damaged at byte " << at + 8 << "; " << where();
    return at == b.n;
  }

  // --- model bookkeeping

  void keep(std::vector<live_block>* family, void* p, size_t n) {
    live_block b{p, 0, 0};
    fill(&b, n);
    family->push_back(b);
    mapped_ += mapped_length(p);
  }
  live_block take(std::vector<live_block>* family, size_t i) {
    live_block b = (*family)[i];
    (*family)[i] = family->back();
    family->pop_back();
    mapped_ -= mapped_length(b.p);
    return b;
  }
  // A block changed place or size: its mapping length (read before the
  // change, while the old block could still be read) may have changed too.
  void replace(live_block* b, void* q, size_t old_mapped) {
    mapped_ -= old_mapped;
    b->p = q;
    mapped_ += mapped_length(q);
  }

  size_t counted_bytes() const {
    size_t sum = 0;
    for (const live_block& b : ext_) sum += orvik_cont_chunksize(b.p);
    for (const auto& ch : chains_)
      for (const live_block& b : ch->blocks) sum += orvik_cont_chunksize(b.p);
    return sum;
  }
  bool extension_holds_nothing() const {
    if (!ext_.empty()) return false;
    for (const auto& ch : chains_)
      if (!ch->blocks.empty()) return false;
    return true;
  }

  void check_all(size_t step) {
    step_ = step;
    ASSERT_EQ(orvik_cont_in_use_memory(), counted_bytes()) << where();
    ASSERT_EQ(orvik_cont_all_deallocated(), extension_holds_nothing() ? 1 : 0) << where();
    for (const auto& ch : chains_) {
      std::vector<void*> listed = ch->rec.blocks(ch->blocks.size() + 1);
      ASSERT_EQ(listed.size(), ch->blocks.size()) << where();
      for (size_t i = 0; i < listed.size(); ++i) ASSERT_EQ(listed[i], ch->blocks[i].p) << i << "; " << where();
      ASSERT_EQ(ch->rec.element_count, ch->blocks.size()) << where();
      ASSERT_EQ(ch->rec.tail, ch->blocks.empty() ? &ch->rec.head_link : static_cast<void**>(ch->blocks.back().p))
          << where();
    }
    ASSERT_EQ(heap_problems(&_gm_, mapped_), "") << where();
  }

  // mmap may fail at any call. The break refuses to move for a while as a
  // whole, sbrk(0) included: a real sbrk(0) only reads the break and cannot
  // fail alone in the middle of a trim.
  void refuse_now_and_then() {
    if (sbrk_refusal_left_ != 0 && --sbrk_refusal_left_ == 0) test_hooks[os_call::sbrk].fail_all = false;
    if (!one_in(40)) return;
    test_hooks[os_call::mmap].fail_countdown = 1 + pick(3);
    if (one_in(2)) {
      test_hooks[os_call::sbrk].fail_all = true;
      sbrk_refusal_left_ = 1 + pick(20);
    }
  }
  // An allocation gave nothing: only acceptable while the system refuses.
  void allocation_failed(const char* what, size_t n) {
    if (!c_.refusing) ADD_FAILURE() << what << " of " << n << " bytes failed; " << where();
  }

  // --- the operations

  void one_step() {
    unsigned op = static_cast<unsigned>(rng_() % 100);
    size_t live = ext_.size() + ordinary_.size();
    if (live > 600 && op < 40) op = one_in(2) ? 40 + pick(12) : 76 + pick(10);  // keep the live set bounded
    if (op < 8) {
      size_t n = random_size();
      void* p = orvik_cont_malloc(n);
      if (p == nullptr) return allocation_failed("orvik_cont_malloc", n);
      ASSERT_GE(orvik_cont_size(p), n) << where();
      keep(&ext_, p, n);
    } else if (op < 12) {
      size_t limit = random_size(), preferred = limit + pick(2000);
      size_t received = 1;
      void* p = orvik_cont_alloc(limit, preferred, &received);
      if (p == nullptr) return allocation_failed("orvik_cont_alloc", limit);
      ASSERT_EQ(received, orvik_cont_size(p)) << where();
      ASSERT_GE(received, limit) << where();
      keep(&ext_, p, limit + pick(received - limit + 1));
    } else if (op < 16) {
      size_t a = size_t(8) << pick(10), n = random_size();
      void* p = orvik_cont_memalign(n, a);
      if (p == nullptr) return allocation_failed("orvik_cont_memalign", n);
      ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % std::max(a, size_t(16)), 0u) << a << "; " << where();
      ASSERT_GE(orvik_cont_size(p), n) << where();
      keep(&ext_, p, n);
    } else if (op < 30) {
      command();
    } else if (op < 35) {
      grow();
    } else if (op < 40) {
      shrink();
    } else if (op < 52) {
      if (ext_.empty()) return;
      live_block b = take(&ext_, pick(ext_.size()));
      if (!intact(b)) return;
      orvik_cont_free(b.p);
    } else if (op < 58) {
      multialloc();
    } else if (op < 61) {
      release_chain(*chains_[pick(chains_.size())]);
    } else if (op < 66) {
      free_one_chain_block();
    } else if (op < 76) {
      size_t n = random_size();
      void* p = komalloc(n);
      if (p == nullptr) return allocation_failed("komalloc", n);
      keep(&ordinary_, p, n);
    } else if (op < 86) {
      if (ordinary_.empty()) return;
      live_block b = take(&ordinary_, pick(ordinary_.size()));
      if (!intact(b)) return;
      kofree(b.p);
    } else if (op < 96) {
      if (ordinary_.empty()) return;
      live_block& b = ordinary_[pick(ordinary_.size())];
      if (!intact(b)) return;
      size_t n = random_size();
      size_t old_mapped = mapped_length(b.p);
      void* q = korealloc(b.p, n);
      if (q == nullptr) return allocation_failed("korealloc", n);
      if (!prefix_intact(b, q, n)) return;
      replace(&b, q, old_mapped);
      fill(&b, n);
    } else if (op < 98) {
      extension_stats s = orvik_cont_malloc_stats();
      ASSERT_EQ(s.current_footprint, _gm_.footprint) << where();
      ASSERT_EQ(s.peak_footprint, _gm_.max_footprint) << where();
      ASSERT_LE(s.bytes_in_use, s.current_footprint) << where();
      ASSERT_LE(orvik_cont_allocated_memory(), s.bytes_in_use) << where();
    } else {
      if (one_in(2))
        orvik_cont_trim(pick(2) ? 0 : pick(1 << 20));
      else
        komalloc_trim(0);
    }
  }

  // Byte counts for the command: whole multiples of the object size.
  size_t objects(size_t bytes, size_t object_size) { return bytes / object_size * object_size; }

  void command() {
    unsigned bits = 0;
    for (unsigned b : command_bits)
      if (one_in(2)) bits |= b;
    if (one_in(8)) bits |= 32u << pick(11);  // ignored bits
    const size_t object_sizes[] = {1, 1, 8, 12, 16, 40};
    size_t object_size = object_sizes[pick(6)];
    size_t k = ext_.empty() || one_in(5) ? size_t(-1) : pick(ext_.size());
    live_block* reuse = k == size_t(-1) ? nullptr : &ext_[k];
    void* reuse_block = reuse ? reuse->p : nullptr;
    if (reuse && !intact(*reuse)) return;
    size_t old_chunk = reuse ? orvik_cont_chunksize(reuse_block) : 0;
    size_t old_usable = reuse ? orvik_cont_size(reuse_block) : 0;
    size_t old_mapped = reuse ? mapped_length(reuse_block) : 0;
    size_t limit, preferred;
    if (bits & (cmd_shrink | cmd_shrink_probe)) {
      preferred = pick(old_usable + 1);
      limit = preferred + pick(old_usable + 1);
    } else {
      limit = objects(random_size(), object_size);
      preferred = objects(limit + pick(4000), object_size);
      if (one_in(10)) std::swap(limit, preferred);
    }
    size_t received = 12345;
    command_result r =
        orvik_cont_allocation_command(bits, object_size, limit, preferred, &received, reuse_block);
    const auto trace = testing::Message() << "command " << bits << ", object " << object_size << ", limit "
                                          << limit << ", preferred " << preferred << "; " << where();

    if (bits & (cmd_shrink | cmd_shrink_probe)) {
      ASSERT_EQ(r.from_reuse, 0) << trace;
      if (reuse == nullptr) {
        ASSERT_EQ(r.block, nullptr) << trace;
        ASSERT_EQ(received, 0u) << trace;
        return;
      }
      if (r.block == nullptr) {
        ASSERT_EQ(orvik_cont_chunksize(reuse_block), old_chunk) << trace;
        ASSERT_EQ(received, old_usable) << trace;
        intact(*reuse);
        return;
      }
      ASSERT_EQ(r.block, reuse_block) << trace;
      if (!(bits & cmd_shrink)) {
        ASSERT_EQ(orvik_cont_chunksize(reuse_block), old_chunk) << trace;
        ASSERT_LT(received, old_usable) << trace;
        intact(*reuse);
        return;
      }
      ASSERT_EQ(received, orvik_cont_size(reuse_block)) << trace;
      ASSERT_GE(received, preferred) << trace;
      if (!prefix_intact(*reuse, reuse_block, received)) return;
      replace(reuse, reuse_block, old_mapped);
      fill(reuse, std::min(reuse->n, received));
      return;
    }

    if (r.block == nullptr) {
      ASSERT_EQ(r.from_reuse, 0) << trace;
      ASSERT_TRUE(received == 0 || (reuse && received == old_usable)) << received << "; " << trace;
      if (reuse) {
        ASSERT_EQ(orvik_cont_chunksize(reuse_block), old_chunk) << trace;
        intact(*reuse);
      }
      bool could_succeed = preferred >= limit && ((bits & cmd_new_block) || reuse);
      if (could_succeed && (bits & cmd_new_block)) allocation_failed("command", limit);
      return;
    }
    ASSERT_GE(preferred, limit) << trace;
    ASSERT_EQ(received, orvik_cont_size(r.block)) << trace;
    ASSERT_GE(received, limit) << trace;
    if (r.from_reuse == 2) {
      // Moved by the system with its bytes: only a relocatable container's
      // mapped block.
      ASSERT_NE(reuse, nullptr) << trace;
      ASSERT_NE(bits & cmd_relocatable, 0u) << trace;
      ASSERT_NE(old_mapped, 0u) << trace;
      ASSERT_NE(r.block, reuse_block) << trace;
      if (!prefix_intact(*reuse, r.block, reuse->n)) return;
      replace(reuse, r.block, old_mapped);
      fill(reuse, limit + pick(received - limit + 1));
      return;
    }
    if (r.from_reuse) {
      ASSERT_NE(reuse, nullptr) << trace;
      ASSERT_NE(bits & (cmd_grow_forward | cmd_grow_backward), 0u) << trace;
      char* q = static_cast<char*>(r.block);
      char* old = static_cast<char*>(reuse_block);
      ASSERT_LE(q, old) << trace;
      if (q < old) {
        // Grown backwards by whole objects: the caller moves its bytes down.
        ASSERT_NE(bits & cmd_grow_backward, 0u) << trace;
        ASSERT_EQ(static_cast<size_t>(old - q) % object_size, 0u) << trace;
        memmove(q, old, reuse->n);
      }
      if (!prefix_intact(*reuse, q, reuse->n)) return;
      replace(reuse, q, old_mapped);
      fill(reuse, limit + pick(received - limit + 1));
      return;
    }
    ASSERT_NE(bits & cmd_new_block, 0u) << trace;
    ASSERT_NE(r.block, reuse_block) << trace;
    if (reuse) {
      ASSERT_EQ(orvik_cont_chunksize(reuse_block), old_chunk) << trace;
      if (!intact(*reuse)) return;
    }
    size_t n = limit + pick(received - limit + 1);
    if (reuse && one_in(2)) {
      // The container moves over to the new block and lets the old one go.
      memcpy(r.block, reuse_block, std::min(n, reuse->n));
      if (!prefix_intact(*reuse, r.block, n)) return;
      live_block old = take(&ext_, k);
      orvik_cont_free(old.p);
    }
    keep(&ext_, r.block, n);
  }

  void grow() {
    if (ext_.empty()) return;
    live_block& b = ext_[pick(ext_.size())];
    if (!intact(b)) return;
    size_t old_chunk = orvik_cont_chunksize(b.p);
    size_t old_mapped = mapped_length(b.p);
    size_t least = pick(2) ? b.n + pick(5000) : pick(b.n + 1);
    size_t most = least + pick(20000);
    if (one_in(10)) std::swap(least, most);
    size_t received = 12345;
    int r = orvik_cont_grow(b.p, least, most, &received);
    if (r == 0) {
      ASSERT_EQ(orvik_cont_chunksize(b.p), old_chunk) << where();
      ASSERT_EQ(received, 12345u) << where();
      intact(b);
      return;
    }
    ASSERT_LE(least, most) << where();
    ASSERT_EQ(received, orvik_cont_size(b.p)) << where();
    ASSERT_GE(received, least) << where();
    if (!prefix_intact(b, b.p, received)) return;
    replace(&b, b.p, old_mapped);
    fill(&b, std::min(received, least + pick(received - least + 1)));
  }

  void shrink() {
    if (ext_.empty()) return;
    live_block& b = ext_[pick(ext_.size())];
    if (!intact(b)) return;
    size_t old_chunk = orvik_cont_chunksize(b.p);
    size_t old_usable = orvik_cont_size(b.p);
    size_t old_mapped = mapped_length(b.p);
    size_t preferred = pick(old_usable + 1);
    size_t limit = preferred + pick(old_usable + 1);
    int commit = pick(2);
    size_t received = 12345;
    int r = orvik_cont_shrink(b.p, preferred, limit, &received, commit);
    if (r == 0 || !commit) {
      ASSERT_EQ(orvik_cont_chunksize(b.p), old_chunk) << where();
      // A probe tells the smaller size it could have; a refusal the old one.
      ASSERT_TRUE(r == 0 ? received == old_usable : received < old_usable) << received << "; " << where();
      intact(b);
      return;
    }
    ASSERT_EQ(received, orvik_cont_size(b.p)) << where();
    ASSERT_GE(received, preferred) << where();
    if (!prefix_intact(b, b.p, received)) return;
    replace(&b, b.p, old_mapped);
    fill(&b, std::min(b.n, received));
  }

  void multialloc() {
    chain_model& ch = *chains_[pick(chains_.size())];
    if (ch.blocks.size() > 800) return release_chain(ch);
    chain_state before = state_of(ch.rec);
    size_t counted = orvik_cont_in_use_memory();
    int r;
    std::vector<size_t> asked;
    size_t choice = pick(3);
    if (one_in(2)) {
      size_t count = 1 + pick(60), bytes = 1 + (one_in(10) ? pick(20000) : pick(600));
      size_t per_block = choice == 0 ? 0 : choice == 1 ? all_bits : 1 + pick(count);
      r = orvik_cont_multialloc_nodes(count, bytes, per_block, &ch.rec);
      asked.assign(count, bytes);
    } else {
      const size_t element_sizes[] = {1, 4, 8, 24};
      size_t count = 1 + pick(20), element = element_sizes[pick(4)];
      std::vector<size_t> lengths(count);
      for (size_t& l : lengths) l = one_in(10) ? pick(5000) : pick(200);
      size_t per_block = choice == 0 ? 0 : choice == 1 ? all_bits : 1 + pick(500);
      r = orvik_cont_multialloc_arrays(count, lengths.data(), element, per_block, &ch.rec);
      for (size_t l : lengths) asked.push_back(l * element);
    }
    if (r == 0) {
      ASSERT_TRUE(state_of(ch.rec) == before) << where();
      ASSERT_EQ(orvik_cont_in_use_memory(), counted) << where();
      return allocation_failed("multi-allocation", asked.size());
    }
    ASSERT_EQ(ch.rec.element_count, before.element_count + asked.size()) << where();
    void* b = *before.tail;
    for (size_t bytes : asked) {
      ASSERT_NE(b, nullptr) << where();
      size_t usable = orvik_cont_size(b);
      ASSERT_GE(usable, bytes) << where();
      ASSERT_GE(usable, sizeof(void*)) << where();
      void* next = *static_cast<void**>(b);
      live_block lb{b, usable - sizeof(void*), ++next_tag_};
      fill_pattern(content_of(b), lb.n, lb.tag);
      ch.blocks.push_back(lb);
      b = next;
    }
    ASSERT_EQ(b, nullptr) << where();
  }

  void release_chain(chain_model& ch) {
    for (const live_block& b : ch.blocks)
      if (!chain_block_intact(b)) return;
    if (one_in(4)) ch.rec.element_count = pick(1000);  // never read by the release
    orvik_cont_multidealloc(&ch.rec);
    ch.rec.reset();
    ch.blocks.clear();
  }

  void free_one_chain_block() {
    chain_model& ch = *chains_[pick(chains_.size())];
    if (ch.blocks.empty()) return;
    size_t i = pick(ch.blocks.size());
    live_block b = ch.blocks[i];
    if (!chain_block_intact(b)) return;
    // Unlink it first, as the chain's owner does.
    void** link = i == 0 ? &ch.rec.head_link : static_cast<void**>(ch.blocks[i - 1].p);
    *link = *static_cast<void**>(b.p);
    if (i + 1 == ch.blocks.size()) ch.rec.tail = link;
    --ch.rec.element_count;
    ch.blocks.erase(ch.blocks.begin() + static_cast<ptrdiff_t>(i));
    orvik_cont_free(b.p);
  }

  void release_everything() {
    for (auto& ch : chains_) release_chain(*ch);
    while (!ext_.empty()) {
      live_block b = take(&ext_, ext_.size() - 1);
      if (!intact(b)) return;
      orvik_cont_free(b.p);
    }
    while (!ordinary_.empty()) {
      live_block b = take(&ordinary_, ordinary_.size() - 1);
      if (!intact(b)) return;
      kofree(b.p);
    }
    check_all(step_);
    EXPECT_EQ(orvik_cont_in_use_memory(), 0u) << where();
    EXPECT_EQ(orvik_cont_all_deallocated(), 1) << where();
    komalloc_trim(0);
    check_all(step_);
  }

  run_config c_;
  std::mt19937_64 rng_;
  size_t step_ = 0;
  uint64_t next_tag_ = 0;
  size_t mapped_ = 0;
  size_t sbrk_refusal_left_ = 0;
  std::vector<live_block> ext_;       // handed out by the extension, counted
  std::vector<live_block> ordinary_;  // komalloc's, not counted
  std::vector<std::unique_ptr<chain_model>> chains_;
};

class RandomExt : public testing::TestWithParam<uint64_t> {};

TEST_P(RandomExt, CheckedAfterEveryStep) {
  platform_reset hooks;
  ext_run({GetParam(), 20000}).run();
}
INSTANTIATE_TEST_SUITE_P(Seeds, RandomExt, testing::Values(1, 2, 3));

// The system refuses memory now and then: failed multi-allocations roll
// back, failed commands leave their block alone.
TEST(RandomExtRefusing, CheckedAfterEveryStep) {
  platform_reset hooks;
  ext_run({7, 20000, true}).run();
}

// A soak run over many seeds (KO_SOAK_SEEDS="first:count") on the global
// heap, every seed after the last has given everything back; skipped in
// the ordinary run.
TEST(RandomExtSoak, Seeds) {
  soak_range seeds = soak_seeds();
  if (seeds.count == 0) GTEST_SKIP() << "set KO_SOAK_SEEDS=first:count for a soak run";
  platform_reset hooks;
  for (uint64_t s = seeds.first; s < seeds.first + seeds.count && !testing::Test::HasFailure(); ++s)
    ext_run({s, 20000, s % 4 == 3}).run();
}

}  // namespace
