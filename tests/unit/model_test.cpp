// The heap model: chunk sizes, bin indexes, start-up, the small-bin and
// tree-bin primitives with their integrity checks, set_top, and the
// invariant checker's own ability to see a broken heap.
#include "support/heap_checker.h"
#include "support/test_heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>

using namespace ko;
using namespace ko::test;

namespace {

constexpr size_t KiB = 1024, MiB = 1024 * KiB;

TEST(ChunkSize, ForRequest) {
  struct row {
    size_t request, chunk;
  } rows[] = {{0, 32},   {1, 32},   {22, 32},  {23, 32},  {24, 32},   {25, 48},    {40, 48},
              {41, 64},  {232, 240}, {233, 256}, {248, 256}, {249, 272}, {4096, 4112}};
  for (const row& r : rows) {
    EXPECT_EQ(chunk_size_for_request(r.request), r.chunk) << r.request;
    // And what the allocator hands out: aligned, that chunk, usable size.
    void* p = komalloc(r.request);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    EXPECT_EQ(chunk_size(p), r.chunk) << r.request;
    EXPECT_EQ(usable_size_of(chunk_of(p)), r.chunk - 8);
    kofree(p);
  }
  EXPECT_HEAP_OK(&_gm_, 0);
}

TEST(TreeBinIndex, Table) {
  struct row {
    size_t size;
    unsigned index;
  } rows[] = {{256, 0},       {383, 0},           {384, 1},           {511, 1},     {512, 2},
              {767, 2},       {768, 3},           {1023, 3},          {1024, 4},    {8 * MiB - 1, 29},
              {8 * MiB, 30},  {12 * MiB - 1, 30}, {12 * MiB, 31},     {16 * MiB, 31}, {size_t(1) << 30, 31},
              {~size_t(15), 31}};
  for (const row& r : rows) EXPECT_EQ(tree_bin_index(r.size), r.index) << r.size;
  // Every bin below 31 starts where the previous one ends: 2K holds
  // [2^(K+8), 2^(K+8) + 2^(K+7)), 2K+1 the rest up to 2^(K+9).
  for (unsigned k = 0; k < 16; ++k) {
    size_t lo = size_t(1) << (k + 8), mid = lo + (lo >> 1);
    EXPECT_EQ(tree_bin_index(lo), 2 * k);
    EXPECT_EQ(tree_bin_index(mid - 16), 2 * k);
    EXPECT_EQ(tree_bin_index(mid), 2 * k + 1);
    EXPECT_EQ(tree_bin_index(2 * lo - 16), 2 * k + 1);
  }
  EXPECT_EQ(tree_branch_shift(0), 57u);
  EXPECT_EQ(tree_branch_shift(1), 57u);
  EXPECT_EQ(tree_branch_shift(30), 42u);
  EXPECT_EQ(tree_branch_shift(31), 0u);
  // The shift puts the highest bit that can differ within the bin on top.
  EXPECT_EQ((size_t(384) << tree_branch_shift(1)) >> 63, 0u);  // 384 = 1 1000 0000: bit 6 clear
  EXPECT_EQ((size_t(448) << tree_branch_shift(1)) >> 63, 1u);  // 448 = 1 1100 0000: bit 6 set
}

TEST(Params, FirstAllocationSetsThemUp) {
  EXPECT_EQ(mparams.magic, 0u);
  EXPECT_EQ(_gm_.top, nullptr);
  EXPECT_HEAP_OK(&_gm_, 0);  // the global heap before its first allocation
  void* p = komalloc(1);
  ASSERT_NE(p, nullptr);
  EXPECT_NE(mparams.magic, 0u);
  EXPECT_EQ(mparams.magic & 8, 8u);
  EXPECT_EQ(mparams.magic & 7, 0u);
  EXPECT_EQ(mparams.page_size, 4096u);
  EXPECT_EQ(mparams.granularity, mparams.page_size);
  EXPECT_EQ(mparams.map_threshold, 256 * KiB);
  EXPECT_EQ(mparams.trim_threshold, 2 * MiB);
  EXPECT_EQ(mparams.default_flags, 3u);
  EXPECT_EQ(_gm_.flags & (use_map | use_lock), use_map | use_lock);
  EXPECT_EQ(_gm_.lock, 0u);
  EXPECT_EQ(_gm_.magic, mparams.magic);
  EXPECT_EQ(_gm_.release_countdown, release_check_rate);
  // A second set-up changes nothing.
  size_t magic = mparams.magic;
  mparams.trim_threshold = 12345;
  init_mparams();
  EXPECT_EQ(mparams.magic, magic);
  EXPECT_EQ(mparams.trim_threshold, 12345u);
  kofree(p);
}

TEST(Params, PageSizeOverridePowerOfTwo) {
  platform_reset hooks;
  test_hooks.page_size_override = 16384;
  ASSERT_NE(komalloc(10), nullptr);
  EXPECT_EQ(mparams.page_size, 16384u);
  EXPECT_EQ(mparams.granularity, 16384u);
  // The first growth ends the break on a page boundary of that size.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(_gm_.first_segment.base + _gm_.first_segment.size) % 16384, 0u);
  EXPECT_HEAP_OK(&_gm_, 0);
}

TEST(ParamsDeathTest, PageSizeNotAPowerOfTwo) {
  for (long bad : {3000L, 4097L, 12288L}) {
    EXPECT_ABORTS({
      test_hooks.page_size_override = bad;
      komalloc(1);
    }) << bad;
  }
  // The page size query failing on the very first call reports -1, which
  // fails the test.
  EXPECT_ABORTS({
    test_hooks[os_call::page_size].fail_countdown = 1;
    komalloc(1);
  });
  EXPECT_ABORTS({
    test_hooks[os_call::page_size].fail_countdown = 1;
    create_mspace(0, 0);
  });
}

// ---------------------------------------------------------------------------
// Primitives on a heap record of their own. The chunks live in an arena whose
// upper part lies at or above lowest_address; `low` is memory below it, where
// a corrupt link can be made to point.

struct bench_heap {
  alignas(64) heap_state h{};
  alignas(64) unsigned char arena[64 * KiB];

  bench_heap() {
    h.lowest_address = reinterpret_cast<char*>(arena) + 16 * KiB;
    reset_small_bins(&h);
  }
  // A free chunk of size s at byte offset off above lowest_address.
  chunk* at(size_t off, size_t s) {
    chunk* c = reinterpret_cast<chunk*>(h.lowest_address + off);
    c->size_word = s | prev_in_use_bit;
    return c;
  }
  tree_chunk* tree_at(size_t off, size_t s) { return as_tree(at(off, s)); }
  // The same, below lowest_address.
  chunk* low(size_t off, size_t s) {
    chunk* c = reinterpret_cast<chunk*>(arena + off);
    c->size_word = s | prev_in_use_bit;
    return c;
  }
  tree_chunk* tree_low(size_t off, size_t s) { return as_tree(low(off, s)); }
  chunk* below() { return reinterpret_cast<chunk*>(arena + 64); }
  // Two 64-byte chunks pushed into small bin 8: first is the bin's first.
  std::pair<chunk*, chunk*> two_small() {
    chunk* second = at(0, 64);
    chunk* first = at(256, 64);
    small_bin_push(&h, second, 64);
    small_bin_push(&h, first, 64);
    return {first, second};
  }
  // n chunks of 512 bytes inserted in this order into tree bin 2: the first
  // is the node, the others hang in its ring.
  std::vector<tree_chunk*> tree_ring(int n) {
    std::vector<tree_chunk*> v;
    for (int i = 0; i < n; ++i) {
      v.push_back(tree_at(size_t(i) * 1024, 512));
      tree_bin_insert(&h, v.back(), 512);
    }
    return v;
  }
  tree_chunk* tree_below() { return as_tree(below()); }
};

TEST(SmallBins, LastInFirstOut) {
  auto b = std::make_unique<bench_heap>();
  heap_state* h = &b->h;
  chunk* a = b->at(0, 64);
  chunk* c = b->at(256, 64);
  small_bin_push(h, a, 64);
  small_bin_push(h, c, 64);
  EXPECT_EQ(h->small_map, 1u << 8);
  EXPECT_EQ(small_bin_pop(h, 8), c);
  EXPECT_EQ(small_bin_pop(h, 8), a);
  EXPECT_EQ(h->small_map, 0u);
}

TEST(SmallBins, LastChunkLeavingChangesOnlyTheMapBit) {
  auto b = std::make_unique<bench_heap>();
  heap_state* h = &b->h;
  chunk* s = sentinel(h, 6);
  chunk* a = b->at(0, 48);
  small_bin_push(h, a, 48);
  small_bin_remove(h, a, 48);
  EXPECT_EQ(h->small_map, 0u);
  EXPECT_EQ(s->next_free, a);  // stale, and never read while the bit is clear
  chunk* c = b->at(512, 48);
  small_bin_push(h, c, 48);  // re-links the sentinel
  EXPECT_EQ(s->next_free, c);
  EXPECT_EQ(s->prev_free, c);
  EXPECT_EQ(c->next_free, s);
  EXPECT_EQ(c->prev_free, s);
  // Removing the middle of three keeps the ring.
  chunk* d = b->at(1024, 48);
  chunk* e = b->at(2048, 48);
  small_bin_push(h, d, 48);
  small_bin_push(h, e, 48);  // e, d, c
  small_bin_remove(h, d, 48);
  EXPECT_EQ(e->next_free, c);
  EXPECT_EQ(c->prev_free, e);
  EXPECT_EQ(small_bin_pop(h, 6), e);
  EXPECT_EQ(small_bin_pop(h, 6), c);
  EXPECT_EQ(h->small_map, 0u);
}

TEST(TreeBins, RemovingALoneRootEmptiesTheBin) {
  auto b = std::make_unique<bench_heap>();
  heap_state* h = &b->h;
  tree_chunk* x = b->tree_at(0, 1024);
  tree_bin_insert(h, x, 1024);
  EXPECT_EQ(h->tree_map, 1u << 4);
  EXPECT_EQ(h->tree_bins[4], x);
  EXPECT_EQ(x->parent, reinterpret_cast<tree_chunk*>(&h->tree_bins[4]));
  tree_bin_remove(h, x);
  EXPECT_EQ(h->tree_map, 0u);
  EXPECT_EQ(h->tree_bins[4], nullptr);
}

TEST(TreeBins, RingMembersLeaveInTheOrderTheyEntered) {
  auto b = std::make_unique<bench_heap>();
  heap_state* h = &b->h;
  std::vector<tree_chunk*> c = b->tree_ring(4);
  // The search always takes the node; the node's place goes to the
  // earliest inserted of the rest.
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(h->tree_bins[2], c[i]);
    tree_bin_remove(h, h->tree_bins[2]);
  }
  EXPECT_EQ(h->tree_map, 0u);
}

// Random frees into tree bins of a real heap, and exact-size requests that
// take the chunks back out: nodes with rings, with children, roots and
// leaves all leave through tree_bin_remove. The checker verifies every trie.
TEST(TreeBins, RandomInsertRemoveKeepsEveryTrieSound) {
  scratch_heap m(16 * MiB);
  std::mt19937_64 rng(7);
  const size_t sizes[] = {256, 272, 368, 384, 496, 512, 528, 640, 752, 1024, 1040, 1536, 2032, 65536, 65552, 98304};
  struct held {
    void* p;
    size_t cs;
  };
  std::vector<held> big;
  std::vector<void*> guards;
  for (int i = 0; i < 600; ++i) {
    size_t cs = sizes[rng() % std::size(sizes)] + (rng() % 3 == 0 ? 16 * (rng() % 4) : 0);
    big.push_back({m.chunk(cs), cs});
    guards.push_back(m.chunk(32));
  }
  std::shuffle(big.begin(), big.end(), rng);
  std::vector<size_t> free_sizes;
  for (const held& b : big) {
    m.free(b.p);
    free_sizes.push_back(b.cs);
    ASSERT_HEAP_OK(m.heap(), 0);
  }
  std::shuffle(free_sizes.begin(), free_sizes.end(), rng);
  for (size_t cs : free_sizes) {
    void* p = m.chunk(cs);
    ASSERT_EQ(chunk_size(p), cs);  // an exact fit exists, so it is taken
    ASSERT_HEAP_OK(m.heap(), 0);
  }
  EXPECT_EQ(m->tree_map, 0u);
}

TEST(SetTop, AlignsTheStartAndRoundsTheSizeDown) {
  auto b = std::make_unique<bench_heap>();
  heap_state* h = &b->h;
  mparams.trim_threshold = 777;
  for (size_t start = 0; start < 16; ++start)
    for (size_t len : {size_t(1000), size_t(1001), size_t(1015), size_t(1016)}) {
      char* p = h->lowest_address + start;
      size_t off = (16 - start % 16) % 16;
      set_top(h, p, len);
      EXPECT_EQ(reinterpret_cast<char*>(h->top), p + off);
      EXPECT_EQ(h->top_size, (len - off) & ~size_t(15));
      EXPECT_EQ(h->top->size_word, h->top_size | prev_in_use_bit);
      // The foot lies inside [p, p + len + 80): nothing at or past the end.
      char* foot = reinterpret_cast<char*>(h->top) + h->top_size;
      EXPECT_LE(foot + 16, p + len + top_foot_size);
      EXPECT_EQ(chunk_at(foot, 0)->size_word, top_foot_size);
      EXPECT_EQ(h->trim_trigger, 777u);
    }
  mparams.trim_threshold = 0;
}

// Every abort path of the primitives, each with the corruption it guards
// against. The arena is rebuilt for each case in the child process.
struct corruption_case {
  const char* name;
  std::function<void(bench_heap&)> run;
};

const corruption_case primitive_corruptions[] = {
    {"push onto a bin whose first chunk lies below lowest_address",
     [](bench_heap& b) {
       b.two_small();
       sentinel(&b.h, 8)->next_free = b.below();
       small_bin_push(&b.h, b.at(512, 64), 64);
     }},
    {"remove: next lies below lowest_address",
     [](bench_heap& b) {
       auto [first, second] = b.two_small();
       first->next_free = b.below();
       small_bin_remove(&b.h, first, 64);
     }},
    {"remove: next does not link back",
     [](bench_heap& b) {
       auto [first, second] = b.two_small();
       second->prev_free = b.at(512, 64);
       small_bin_remove(&b.h, first, 64);
     }},
    {"remove: previous lies below lowest_address",
     [](bench_heap& b) {
       auto [first, second] = b.two_small();
       second->prev_free = b.below();
       small_bin_remove(&b.h, second, 64);
     }},
    {"remove: previous does not link forward",
     [](bench_heap& b) {
       auto [first, second] = b.two_small();
       first->next_free = b.at(512, 64);
       small_bin_remove(&b.h, second, 64);
     }},
    {"pop: second chunk lies below lowest_address",
     [](bench_heap& b) {
       auto [first, second] = b.two_small();
       first->next_free = b.below();
       small_bin_pop(&b.h, 8);
     }},
    {"pop: second chunk does not link back",
     [](bench_heap& b) {
       auto [first, second] = b.two_small();
       second->prev_free = b.at(512, 64);
       small_bin_pop(&b.h, 8);
     }},
    {"tree insert: the empty child slot lies below lowest_address",
     [](bench_heap& b) {
       tree_bin_insert(&b.h, b.tree_low(1024, 512), 512);
       tree_bin_insert(&b.h, b.tree_at(0, 528), 528);
     }},
    {"tree insert: the same-size node lies below lowest_address",
     [](bench_heap& b) {
       tree_bin_insert(&b.h, b.tree_low(1024, 512), 512);
       tree_bin_insert(&b.h, b.tree_at(0, 512), 512);
     }},
    {"tree insert: the same-size node's next lies below lowest_address",
     [](bench_heap& b) {
       b.tree_ring(1)[0]->next_free = b.tree_below();
       tree_bin_insert(&b.h, b.tree_at(8192, 512), 512);
     }},
    {"tree remove: ring next lies below lowest_address",
     [](bench_heap& b) {
       auto r = b.tree_ring(2);
       r[1]->next_free = b.tree_below();
       tree_bin_remove(&b.h, r[1]);
     }},
    {"tree remove: ring next does not link back",
     [](bench_heap& b) {
       auto r = b.tree_ring(2);
       r[0]->prev_free = b.tree_at(8192, 512);
       tree_bin_remove(&b.h, r[1]);
     }},
    {"tree remove: ring previous does not link forward",
     [](bench_heap& b) {
       auto r = b.tree_ring(3);  // ring r0, r2, r1
       r[2]->next_free = r[0];   // r1's predecessor r2 no longer points at r1
       tree_bin_remove(&b.h, r[1]);
     }},
    {"tree remove: the slot of the detached leaf lies below lowest_address",
     [](bench_heap& b) {
       tree_chunk* root = b.tree_low(1024, 512);
       tree_bin_insert(&b.h, root, 512);
       tree_chunk* leaf = b.tree_at(0, 528);
       // Link the leaf by hand: inserting it would already trip the check.
       root->child[1] = leaf;
       leaf->parent = root;
       leaf->child[0] = leaf->child[1] = nullptr;
       leaf->next_free = leaf->prev_free = leaf;
       leaf->tree_index = 2;
       tree_bin_remove(&b.h, root);
     }},
    {"tree remove: the parent of a non-root lies below lowest_address",
     [](bench_heap& b) {
       tree_bin_insert(&b.h, b.tree_at(0, 512), 512);
       tree_chunk* x = b.tree_at(1024, 528);
       tree_bin_insert(&b.h, x, 528);
       x->parent = b.tree_below();
       tree_bin_remove(&b.h, x);
     }},
    {"tree remove: the replacement lies below lowest_address",
     [](bench_heap& b) {
       tree_chunk* root = b.tree_at(0, 512);
       tree_bin_insert(&b.h, root, 512);
       root->child[1] = b.tree_low(1024, 528);
       root->child[1]->child[0] = root->child[1]->child[1] = nullptr;
       tree_bin_remove(&b.h, root);
     }},
    {"tree remove: a child taken over lies below lowest_address",
     [](bench_heap& b) {
       tree_chunk* root = b.tree_at(0, 512);
       tree_bin_insert(&b.h, root, 512);
       tree_bin_insert(&b.h, b.tree_at(1024, 752), 752);  // child[1], the replacement
       root->child[0] = b.tree_low(2048, 528);
       tree_bin_remove(&b.h, root);
     }},
    // The links of a chunk taken out once and removed again (a block freed
    // twice): its parent no longer holds it, and writing the replacement
    // into that parent's child slot would lose a subtree.
    {"tree remove: the parent no longer holds the chunk",
     [](bench_heap& b) {
       tree_bin_insert(&b.h, b.tree_at(0, 512), 512);
       tree_chunk* x = b.tree_at(1024, 528);
       tree_bin_insert(&b.h, x, 528);
       tree_bin_remove(&b.h, x);
       tree_bin_remove(&b.h, x);
     }},
    {"tree remove: a stale root's parent is its root slot, but the bin has moved on",
     [](bench_heap& b) {
       tree_chunk* x = b.tree_at(0, 512);
       tree_chunk* y = b.tree_at(1024, 528);
       tree_bin_insert(&b.h, x, 512);
       tree_bin_remove(&b.h, x);
       tree_bin_insert(&b.h, y, 528);
       // The heap record above the heap's lowest address, as the global
       // heap's lies when the library is mapped above its memory: the stale
       // root slot passes the lower bound.
       b.h.lowest_address = reinterpret_cast<char*>(&b.h);
       tree_bin_remove(&b.h, x);
     }},
    {"tree remove: a root whose parent is not its root slot",
     [](bench_heap& b) {
       tree_chunk* x = b.tree_at(0, 512);
       tree_bin_insert(&b.h, x, 512);
       x->parent = b.tree_at(4096, 512);
       tree_bin_remove(&b.h, x);
     }},
    {"tree remove: a node alone with its size has no parent",
     [](bench_heap& b) {
       tree_bin_insert(&b.h, b.tree_at(0, 512), 512);
       tree_chunk* x = b.tree_at(1024, 528);
       tree_bin_insert(&b.h, x, 528);
       x->parent = nullptr;  // it would pass for a ring member and stay in the tree
       tree_bin_remove(&b.h, x);
     }},
    {"tree remove: a child does not name the chunk as its parent",
     [](bench_heap& b) {
       tree_chunk* root = b.tree_at(0, 512);
       tree_bin_insert(&b.h, root, 512);
       tree_bin_insert(&b.h, b.tree_at(1024, 752), 752);  // child[1], the replacement
       tree_chunk* c = b.tree_at(2048, 528);
       tree_bin_insert(&b.h, c, 528);  // child[0]
       c->parent = b.tree_at(4096, 528);
       tree_bin_remove(&b.h, root);
     }},
    {"tree remove: a root's bin index overwritten with a large number",
     [](bench_heap& b) {
       tree_chunk* x = b.tree_at(0, 512);
       tree_bin_insert(&b.h, x, 512);
       x->tree_index = 1000;  // read as bin 8 (1000 & 31), whose root is not x
       tree_bin_remove(&b.h, x);
     }},
    {"tree insert: the same-size node's next does not link back",
     [](bench_heap& b) {
       auto r = b.tree_ring(2);
       r[1]->prev_free = b.tree_at(8192, 512);
       tree_bin_insert(&b.h, b.tree_at(12288, 512), 512);
     }},
};

TEST(BinsDeathTest, EveryCorruptLinkAborts) {
  for (const corruption_case& c : primitive_corruptions) {
    EXPECT_ABORTS({
      auto b = std::make_unique<bench_heap>();
      c.run(*b);
    }) << c.name;
  }
}

// The same cases without the corruption do not abort: the death above is
// the check's, not a crash of a malformed fixture.
TEST(Bins, FixturesAreSoundWithoutTheCorruption) {
  auto b = std::make_unique<bench_heap>();
  heap_state* h = &b->h;
  tree_chunk* root = b->tree_at(0, 512);
  tree_bin_insert(h, root, 512);
  tree_bin_insert(h, b->tree_at(1024, 752), 752);
  tree_bin_insert(h, b->tree_at(2048, 528), 528);
  tree_bin_insert(h, b->tree_at(3072, 512), 512);
  tree_bin_remove(h, root);
  EXPECT_EQ(h->tree_bins[2], as_tree(b->at(3072, 512)));
  EXPECT_EQ(h->tree_bins[2]->parent, reinterpret_cast<tree_chunk*>(&h->tree_bins[2]));
}

// ---------------------------------------------------------------------------
// The checker sees broken heaps. Each case builds a heap with every kind of
// free chunk (small bins, a tree with a ring and children, the spare, the
// top), breaks one promise and expects a report.

struct sample_heap {
  scratch_heap m{1 * MiB};
  void* small_a;
  void* small_b;
  void* tree_node;
  void* tree_ring;
  void* tree_child;
  void* spare_source;
  void* in_use;

  sample_heap() {
    small_a = m.chunk(64);
    m.chunk(32);
    small_b = m.chunk(64);
    m.chunk(32);
    tree_node = m.chunk(512);
    m.chunk(32);
    tree_ring = m.chunk(512);
    m.chunk(32);
    tree_child = m.chunk(752);
    m.chunk(32);
    spare_source = m.chunk(128);
    in_use = m.chunk(96);
    m.chunk(32);
    m.free(small_a);
    m.free(small_b);
    m.free(tree_node);
    m.free(tree_ring);
    m.free(tree_child);
    m.free(spare_source);
    m.chunk(80);  // splits the 128-byte bin chunk: 48 bytes become the spare
  }
  heap_state* h() { return m.heap(); }
  chunk* c(void* p) { return chunk_of(p); }
};

TEST(HeapChecker, SampleHeapIsSound) {
  sample_heap s;
  ASSERT_HEAP_OK(s.h(), 0);
  EXPECT_EQ(s.h()->spare_size, 48u);
  EXPECT_EQ(place_of(s.h(), s.c(s.small_a)), place::small_bin);
  EXPECT_EQ(place_of(s.h(), s.c(s.tree_ring)), place::tree_bin);
  EXPECT_EQ(place_of(s.h(), s.h()->spare), place::spare);
  EXPECT_EQ(place_of(s.h(), s.h()->top), place::top);
  EXPECT_EQ(small_bin_chunks(s.h(), 8), (std::vector<chunk*>{s.c(s.small_b), s.c(s.small_a)}));
}

TEST(HeapChecker, ReportsEachBrokenPromise) {
  struct broken {
    const char* name;
    std::function<void(sample_heap&)> breakit;
  } cases[] = {
      {"free chunk footer", [](sample_heap& s) { chunk_after(s.c(s.small_a))->prior_size += 16; }},
      {"successor of a free chunk marks it in use",
       [](sample_heap& s) { chunk_after(s.c(s.small_a))->size_word |= prev_in_use_bit; }},
      {"size not a multiple of 16", [](sample_heap& s) { s.c(s.in_use)->size_word += 8; }},
      {"reserved bit", [](sample_heap& s) { s.c(s.in_use)->size_word |= reserved_bit; }},
      {"small map bit cleared", [](sample_heap& s) { s.h()->small_map &= ~(1u << 8); }},
      {"small map bit of an empty bin", [](sample_heap& s) { s.h()->small_map |= 1u << 10; }},
      {"small map bit of an odd bin", [](sample_heap& s) { s.h()->small_map |= 1u << 9; }},
      {"tree map bit cleared", [](sample_heap& s) { s.h()->tree_map &= ~(1u << 2); }},
      {"chunk dropped from its ring",
       [](sample_heap& s) {
         chunk* a = s.c(s.small_a);
         chunk* b = s.c(s.small_b);
         b->next_free = a->next_free;
         a->next_free->prev_free = b;
       }},
      {"small bin back link", [](sample_heap& s) { s.c(s.small_a)->prev_free = s.c(s.small_a); }},
      {"tree node parent", [](sample_heap& s) { as_tree(s.c(s.tree_child))->parent = nullptr; }},
      {"tree index", [](sample_heap& s) { as_tree(s.c(s.tree_node))->tree_index = 3; }},
      {"tree ring back link",
       [](sample_heap& s) { s.h()->tree_bins[2]->prev_free = s.h()->tree_bins[2]; }},
      {"trie branch",
       [](sample_heap& s) {
         tree_chunk* r = s.h()->tree_bins[2];
         std::swap(r->child[0], r->child[1]);
       }},
      {"spare size", [](sample_heap& s) { s.h()->spare_size += 16; }},
      {"spare pointer without size", [](sample_heap& s) { s.h()->spare_size = 0; }},
      {"top size", [](sample_heap& s) { s.h()->top_size -= 16; }},
      {"top foot", [](sample_heap& s) { chunk_at(s.h()->top, s.h()->top_size)->size_word = 0; }},
      {"footprint", [](sample_heap& s) { s.h()->footprint += 4096; }},
      {"lowest address", [](sample_heap& s) { s.h()->lowest_address += 16; }},
      {"in-use chunk reads free",
       [](sample_heap& s) { s.c(s.in_use)->size_word &= ~in_use_bit; }},
      {"free chunk in two places",
       [](sample_heap& s) {
         s.h()->spare = s.c(s.small_a);
         s.h()->spare_size = 64;
       }},
  };
  for (const broken& b : cases) {
    sample_heap s;
    b.breakit(s);
    EXPECT_NE(heap_problems(s.h()), "") << b.name;
  }
}

TEST(HeapChecker, SeesAClosedSegmentsFenceposts) {
  scratch_heap m(0);
  mspace_track_large_chunks(m.msp, 1);
  address_spacer spacer;
  void* p = m.alloc(8 * KiB);  // more than the first segment holds: a new segment
  ASSERT_NE(p, nullptr);
  ASSERT_GE(segment_count(m.heap()), 2u);
  ASSERT_HEAP_OK(m.heap(), 0);
  segment_record* old = m->first_segment.next;
  ASSERT_NE(old, nullptr);
  char* end = old->base + old->size;
  size_t* last = reinterpret_cast<size_t*>(end - 8);
  EXPECT_EQ(*last, fencepost_head);
  *last = 0;
  EXPECT_NE(heap_problems(m.heap()), "");
  *last = fencepost_head;
  EXPECT_HEAP_OK(m.heap(), 0);
}

TEST(HeapChecker, MappedChunks) {
  void* first = komalloc(16);  // the heap's first memory
  void* big = komalloc(300 * KiB);
  ASSERT_NE(big, nullptr);
  size_t len = mapped_length(big);
  EXPECT_EQ(len, align_up(chunk_size_for_request(300 * KiB) + 63, 4096));
  EXPECT_EQ(mapped_length(first), 0u);
  EXPECT_EQ(mapped_chunk_problems(big), "");
  EXPECT_HEAP_OK(&_gm_, len);
  EXPECT_NE(heap_problems(&_gm_, 0), "");  // the footprint counts the mapping
  kofree(big);
  EXPECT_HEAP_OK(&_gm_, 0);
}

}  // namespace
