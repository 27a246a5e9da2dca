// Memory chains: nodes and arrays cut from carrier chunks and strung on a
// caller's chain, failures that leave everything as it was, and the release
// of whole chains with neighbours joined into runs.
#include "core/platform.h"
#include "support/block_pattern.h"
#include "support/heap_checker.h"
#include "support/resize_fixtures.h"
#include "support/test_chain.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <set>
#include <vector>

using namespace ko;
using namespace ko::test;

namespace {

constexpr size_t all_bits = ~size_t(0);

class Chains : public global_heap_test {};

// Free chunks of the given sizes, each between in-use guards, so that the
// carriers a call asks for show where they came from.
std::vector<void*> free_chunks_between_guards(const std::vector<size_t>& sizes) {
  std::vector<void*> blocks;
  komalloc(16);
  for (size_t s : sizes) {
    blocks.push_back(komalloc(request_for_chunk(s)));
    komalloc(16);
  }
  for (void* b : blocks) kofree(b);
  return blocks;
}

std::vector<size_t> chunk_sizes(const std::vector<void*>& blocks) {
  std::vector<size_t> sizes;
  for (void* b : blocks) sizes.push_back(chunk_size(b));
  return sizes;
}

size_t sum_of(const std::vector<size_t>& v) {
  size_t s = 0;
  for (size_t x : v) s += x;
  return s;
}

// 300 nodes of 10 bytes: 32-byte chunks, 128 to a carrier of 4096 bytes,
// the rest in one of 1408. Carriers of exactly those sizes lie free in the
// bins, and the carriers are taken from them; in each, the nodes are strung
// in address order.
TEST_F(Chains, NodesFillCarriersOfAbout4096Bytes) {
  std::vector<void*> carriers = free_chunks_between_guards({4096, 4096, 1408});
  test_chain c;
  ASSERT_EQ(orvik_cont_multialloc_nodes(300, 10, 0, &c), 1);
  std::vector<void*> nodes = c.blocks();
  ASSERT_EQ(nodes.size(), 300u);
  EXPECT_EQ(c.element_count, 300u);
  EXPECT_EQ(c.tail, static_cast<void**>(nodes.back()));
  EXPECT_EQ(*c.tail, nullptr);
  for (size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_EQ(chunk_size(nodes[i]), 32u) << i;
    if (i % 128 != 0) {
      EXPECT_EQ(nodes[i], static_cast<char*>(nodes[i - 1]) + 32) << i;
    }
  }
  EXPECT_EQ((std::set<void*>{nodes[0], nodes[128]}), (std::set<void*>{carriers[0], carriers[1]}));
  EXPECT_EQ(nodes[256], carriers[2]);
  EXPECT_EQ(orvik_cont_in_use_memory(), 300u * 32);
  EXPECT_HEAP_OK(&_gm_, 0);
}

// The grouping into carriers, seen through free chunks 16 bytes larger than
// each carrier asks for: a carrier takes such a chunk whole, so the last
// piece of every carrier is 16 bytes larger than the others. One case per
// process, so that each starts on a fresh heap.
struct layout_case {
  const char* name;
  std::vector<size_t> free_chunks;
  std::function<int(memory_chain*)> call;
  std::vector<size_t> sizes;  // the chunk sizes of the new blocks, in chain order
};

const size_t lengths_a[] = {10, 20, 500, 3};
const size_t lengths_b[] = {2, 2, 50, 2};
const size_t ones[] = {1, 1, 1};

const layout_case layout_cases[] = {
    {"NodesThreePerCarrier",
     {160, 160, 160, 64},
     [](memory_chain* c) { return orvik_cont_multialloc_nodes(10, 40, 3, c); },
     {48, 48, 64, 48, 48, 64, 48, 48, 64, 64}},
    {"LargeNodesOnePerCarrier",
     {5024, 5024, 5024},
     [](memory_chain* c) { return orvik_cont_multialloc_nodes(3, 5000, 0, c); },
     {5024, 5024, 5024}},
    // Chunk sizes 96, 176, 4016 and 32: carriers of 272 and 4048 bytes.
    {"ArraysInTwoCarriers",
     {272 + 16, 4048 + 16},
     [](memory_chain* c) { return orvik_cont_multialloc_arrays(4, lengths_a, 8, 0, c); },
     {96, 176 + 16, 4016, 32 + 16}},
    // A budget of 10 longs: 72 bytes of room; the 416-byte array goes alone.
    {"ArrayBeyondTheBudgetAlone",
     {64 + 16, 416 + 16, 32 + 16},
     [](memory_chain* c) { return orvik_cont_multialloc_arrays(4, lengths_b, 8, 10, c); },
     {32, 32 + 16, 416 + 16, 32 + 16}},
    // A budget of 4 bytes, below one header: no room, each array alone.
    {"BudgetBelowAHeader",
     {32 + 16, 32 + 16, 32 + 16},
     [](memory_chain* c) { return orvik_cont_multialloc_arrays(3, ones, 4, 1, c); },
     {48, 48, 48}},
};

void PrintTo(const layout_case& l, std::ostream* os) { *os << l.name; }

class ChainLayout : public global_heap_test, public testing::WithParamInterface<layout_case> {};

TEST_P(ChainLayout, CarriersAsExpected) {
  const layout_case& l = GetParam();
  free_chunks_between_guards(l.free_chunks);
  test_chain c;
  ASSERT_EQ(l.call(&c), 1);
  std::vector<void*> blocks = c.blocks();
  EXPECT_EQ(chunk_sizes(blocks), l.sizes);
  EXPECT_EQ(c.element_count, l.sizes.size());
  EXPECT_EQ(orvik_cont_in_use_memory(), sum_of(l.sizes));
  EXPECT_HEAP_OK(&_gm_, 0);
  orvik_cont_multidealloc(&c);
  EXPECT_TRUE(orvik_cont_all_deallocated());
  EXPECT_HEAP_OK(&_gm_, 0);
}
INSTANTIATE_TEST_SUITE_P(Cases, ChainLayout, testing::ValuesIn(layout_cases),
                         [](const testing::TestParamInfo<layout_case>& i) { return i.param.name; });

// Each array's block holds its own bytes, and nothing overlaps: filling
// every block with its own byte leaves every other one intact.
TEST_F(Chains, ArrayBlocksHoldTheirArrays) {
  const size_t lengths[] = {0, 1, 7, 100, 3000, 12, 600, 1, 5000};
  const size_t n = sizeof lengths / sizeof lengths[0];
  for (size_t per_block : {size_t(0), size_t(64), size_t(1000), all_bits}) {
    SCOPED_TRACE(testing::Message() << "per_block " << per_block);
    test_chain c;
    ASSERT_EQ(orvik_cont_multialloc_arrays(n, lengths, 4, per_block, &c), 1);
    std::vector<void*> blocks = c.blocks();
    ASSERT_EQ(blocks.size(), n);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_GE(orvik_cont_size(blocks[i]), lengths[i] * 4) << i;
      // The link word is the first word: fill behind it.
      fill_pattern(static_cast<char*>(blocks[i]) + 8, orvik_cont_size(blocks[i]) - 8, static_cast<unsigned char>(i));
    }
    for (size_t i = 0; i < n; ++i)
      EXPECT_TRUE(pattern_intact(static_cast<char*>(blocks[i]) + 8, orvik_cont_size(blocks[i]) - 8,
                               static_cast<unsigned char>(i)))
          << i;
    EXPECT_EQ(c.blocks(), blocks);
    EXPECT_HEAP_OK(&_gm_, 0);
    orvik_cont_multidealloc(&c);
    EXPECT_TRUE(orvik_cont_all_deallocated());
  }
}

// With per_block all bits set everything goes into one carrier, even past
// the map threshold: that carrier is an ordinary chunk (a mapping could not
// be cut into chunks), and the heap still maps other large requests.
TEST_F(Chains, UnlimitedPerBlockIsOneOrdinaryCarrier) {
  const size_t lengths[] = {60000, 80000, 100000, 120000};
  struct one_carrier_case {
    const char* what;
    std::function<int(memory_chain*)> call;
    size_t count;
  } cases[] = {
      {"nodes", [](memory_chain* c) { return orvik_cont_multialloc_nodes(100, 3000, all_bits, c); }, 100},
      {"arrays", [&](memory_chain* c) { return orvik_cont_multialloc_arrays(4, lengths, 1, all_bits, c); }, 4},
  };
  for (const one_carrier_case& k : cases) {
    SCOPED_TRACE(k.what);
    test_chain c;
    ASSERT_EQ(k.call(&c), 1);
    std::vector<void*> blocks = c.blocks();
    ASSERT_EQ(blocks.size(), k.count);
    size_t total = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_FALSE(is_mapped(chunk_of(blocks[i]))) << i;
      if (i > 0) {
        EXPECT_EQ(chunk_of(blocks[i]), chunk_after(chunk_of(blocks[i - 1]))) << i;
      }
      total += chunk_size(blocks[i]);
    }
    EXPECT_GT(total, mparams.map_threshold);
    EXPECT_NE(_gm_.flags & use_map, 0u);
    void* big = komalloc(mparams.map_threshold);
    EXPECT_TRUE(is_mapped(chunk_of(big)));
    kofree(big);
    EXPECT_HEAP_OK(&_gm_, 0);
    orvik_cont_multidealloc(&c);
  }
}

// Calls that cannot be served fail at once: result 0, the chain, the
// counter, the footprint and errno as they were. Among them node and array
// sizes whose chunk size or carrier size would wrap.
TEST_F(Chains, RejectedCallsChangeNothing) {
  const size_t too_long[] = {10, max_request / 8 + 1};
  const size_t fine[] = {10, 20};
  struct reject_case {
    const char* what;
    std::function<int(memory_chain*)> call;
  } cases[] = {
      {"node_bytes 0", [](memory_chain* c) { return orvik_cont_multialloc_nodes(10, 0, 0, c); }},
      {"node_bytes max_request", [](memory_chain* c) { return orvik_cont_multialloc_nodes(10, max_request, 0, c); }},
      {"node_bytes max_request, explicit per_block",
       [](memory_chain* c) { return orvik_cont_multialloc_nodes(10, max_request, 5, c); }},
      {"node_bytes all bits", [](memory_chain* c) { return orvik_cont_multialloc_nodes(1, all_bits, all_bits, c); }},
      {"per_block above node_count", [](memory_chain* c) { return orvik_cont_multialloc_nodes(10, 8, 11, c); }},
      {"per_block with no nodes", [](memory_chain* c) { return orvik_cont_multialloc_nodes(0, 8, 1, c); }},
      {"all nodes in one carrier overflow",
       [](memory_chain* c) { return orvik_cont_multialloc_nodes(size_t(1) << 60, 100, all_bits, c); }},
      {"per_block nodes overflow",
       [](memory_chain* c) { return orvik_cont_multialloc_nodes(size_t(1) << 62, 100, size_t(1) << 61, c); }},
      {"element_bytes 0", [&](memory_chain* c) { return orvik_cont_multialloc_arrays(2, fine, 0, 0, c); }},
      {"per_block above the longest array",
       [&](memory_chain* c) { return orvik_cont_multialloc_arrays(2, fine, 16, max_request / 16 + 1, c); }},
      {"an array longer than any block",
       [&](memory_chain* c) { return orvik_cont_multialloc_arrays(2, too_long, 8, 0, c); }},
  };
  test_chain c;
  ASSERT_EQ(orvik_cont_multialloc_nodes(2, 8, 0, &c), 1);
  for (const reject_case& r : cases) {
    SCOPED_TRACE(r.what);
    chain_state before = state_of(c);
    size_t counted = orvik_cont_in_use_memory();
    size_t footprint = _gm_.footprint;
    errno = EDOM;
    EXPECT_EQ(r.call(&c), 0);
    EXPECT_EQ(errno, EDOM);
    EXPECT_TRUE(state_of(c) == before);
    EXPECT_EQ(orvik_cont_in_use_memory(), counted);
    EXPECT_EQ(_gm_.footprint, footprint);
    EXPECT_EQ(_gm_.lock, 0u);
    EXPECT_HEAP_OK(&_gm_, 0);
  }
  // Nothing to allocate is a success that appends nothing.
  chain_state before = state_of(c);
  EXPECT_EQ(orvik_cont_multialloc_nodes(0, 8, 0, &c), 1);
  EXPECT_EQ(orvik_cont_multialloc_nodes(0, 8, all_bits, &c), 1);
  EXPECT_EQ(orvik_cont_multialloc_arrays(0, nullptr, 8, 0, &c), 1);
  EXPECT_TRUE(state_of(c) == before);
}

// When the system refuses the memory for the third carrier, the blocks of
// the first two are freed again: the chain (already holding blocks), its
// end link, the counter and use_map are as at entry, and the freed memory
// is back in the top.
TEST_F(Chains, FailedCarrierRollsBack) {
  const size_t lengths[] = {100000, 100000, 100000};
  struct rollback_case {
    const char* what;
    std::function<int(memory_chain*)> call;
  } cases[] = {
      {"nodes", [](memory_chain* c) { return orvik_cont_multialloc_nodes(3, 100000, 1, c); }},
      {"arrays", [&](memory_chain* c) { return orvik_cont_multialloc_arrays(3, lengths, 1, 0, c); }},
  };
  for (const rollback_case& r : cases) {
    SCOPED_TRACE(r.what);
    platform_reset hooks;
    // Room in the top for two carriers of 100016 bytes, not for three.
    kofree(komalloc(210000));
    test_chain c;
    ASSERT_EQ(orvik_cont_multialloc_nodes(2, 50, 0, &c), 1);
    chain_state before = state_of(c);
    size_t counted = orvik_cont_in_use_memory();
    size_t top = _gm_.top_size;
    ASSERT_GE(top, 2 * 100016u);
    ASSERT_LT(top, 3 * 100016u);
    test_hooks[os_call::sbrk].fail_all = true;
    test_hooks[os_call::mmap].fail_all = true;
    errno = 0;
    EXPECT_EQ(r.call(&c), 0);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_GT(test_hooks[os_call::sbrk].count + test_hooks[os_call::mmap].count, 0u);
    EXPECT_TRUE(state_of(c) == before);
    EXPECT_EQ(*static_cast<void**>(c.blocks().back()), nullptr);
    EXPECT_EQ(orvik_cont_in_use_memory(), counted);
    EXPECT_EQ(_gm_.top_size, top);
    EXPECT_NE(_gm_.flags & use_map, 0u);
    EXPECT_EQ(_gm_.lock, 0u);
    EXPECT_HEAP_OK(&_gm_, 0);
    orvik_cont_multidealloc(&c);
  }
}

// Appending to a chain that holds blocks: the new blocks follow the old
// ones, and the chain still ends at a null link.
TEST_F(Chains, AppendsBehindEarlierBlocks) {
  test_chain c;
  ASSERT_EQ(orvik_cont_multialloc_nodes(3, 100, 0, &c), 1);
  std::vector<void*> first = c.blocks();
  const size_t lengths[] = {5, 6};
  ASSERT_EQ(orvik_cont_multialloc_arrays(2, lengths, 8, 0, &c), 1);
  std::vector<void*> all = c.blocks();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(std::vector<void*>(all.begin(), all.begin() + 3), first);
  EXPECT_EQ(c.element_count, 5u);
  EXPECT_EQ(c.tail, static_cast<void**>(all.back()));
  EXPECT_EQ(orvik_cont_in_use_memory(), 3u * 112 + 48 + 64);
  orvik_cont_multidealloc(&c);
  EXPECT_TRUE(orvik_cont_all_deallocated());
  EXPECT_HEAP_OK(&_gm_, 0);
}

// The four nodes of one carrier, strung by the caller in any order, go back
// as one free chunk: blocks that follow the run or directly precede it join
// it.
TEST_F(Chains, ReleaseJoinsNeighboursInAnyOrder) {
  const std::vector<int> orders[] = {{0, 1, 2, 3}, {3, 2, 1, 0}, {1, 0, 2, 3}, {0, 2, 1, 3}, {2, 3, 0, 1}, {3, 0, 1, 2}};
  for (const std::vector<int>& order : orders) {
    SCOPED_TRACE(testing::Message() << "order " << order[0] << order[1] << order[2] << order[3]);
    komalloc(16);
    test_chain c;
    ASSERT_EQ(orvik_cont_multialloc_nodes(4, 50, 0, &c), 1);
    void* guard = komalloc(16);
    std::vector<void*> nodes = c.blocks();
    ASSERT_EQ(nodes.size(), 4u);
    c.reset();
    for (int i : order) {
      *c.tail = nodes[i];
      c.tail = static_cast<void**>(nodes[i]);
    }
    *c.tail = nullptr;
    c.element_count = 12345;  // never read
    orvik_cont_multidealloc(&c);
    chunk* freed = chunk_of(nodes[0]);
    EXPECT_TRUE(reads_free(freed));
    EXPECT_EQ(size_of(freed), 4u * 64);
    EXPECT_EQ(chunk_after(freed), chunk_of(guard));
    EXPECT_TRUE(orvik_cont_all_deallocated());
    EXPECT_HEAP_OK(&_gm_, 0);
    komalloc(request_for_chunk(4 * 64));  // takes the freed chunk back: the next order starts alike
  }
}

// Blocks may be freed alone; the chain without them, whose blocks now lie
// apart, is released block by block, and all the memory comes back.
TEST_F(Chains, BlocksFreedAloneAndTheRestReleased) {
  komalloc(16);
  test_chain c;
  ASSERT_EQ(orvik_cont_multialloc_nodes(20, 24, 0, &c), 1);
  void* guard = komalloc(16);
  std::vector<void*> nodes = c.blocks();
  c.reset();
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (i % 3 == 1) {
      orvik_cont_free(nodes[i]);
      EXPECT_HEAP_OK(&_gm_, 0);
    } else {
      *c.tail = nodes[i];
      c.tail = static_cast<void**>(nodes[i]);
    }
  }
  *c.tail = nullptr;
  orvik_cont_multidealloc(&c);
  chunk* freed = chunk_of(nodes[0]);
  EXPECT_TRUE(reads_free(freed));
  EXPECT_EQ(chunk_after(freed), chunk_of(guard));
  EXPECT_TRUE(orvik_cont_all_deallocated());
  EXPECT_HEAP_OK(&_gm_, 0);
}

// Runs that each join the top are trimmed once, at the end: the chain
// [Y, X] with a free chunk between X and Y and the top after Y gives both
// to the top in turn. An empty chain still runs the trim test.
TEST_F(Chains, ReleaseTrimsOnceAtTheEnd) {
  platform_reset hooks;
  size_t footprint = _gm_.footprint;
  test_chain x, y;
  ASSERT_EQ(orvik_cont_multialloc_nodes(1, 3000000, 0, &x), 1);
  void* between = komalloc(1000);
  ASSERT_EQ(orvik_cont_multialloc_nodes(1, 3000000, 0, &y), 1);
  ASSERT_EQ(chunk_after(chunk_of(y.head_link)), _gm_.top);
  kofree(between);
  *static_cast<void**>(y.head_link) = x.head_link;
  uint64_t breaks = calls_of(os_call::sbrk);
  orvik_cont_multidealloc(&y);
  EXPECT_EQ(calls_of(os_call::sbrk) - breaks, 2u);  // one trim: sbrk(0), sbrk(-n)
  EXPECT_LT(_gm_.footprint, footprint + mparams.granularity * 2);
  EXPECT_TRUE(orvik_cont_all_deallocated());
  EXPECT_HEAP_OK(&_gm_, 0);

  test_chain empty;
  void* big = komalloc(200000);
  _gm_.trim_trigger = ~size_t(0);
  kofree(big);
  _gm_.trim_trigger = 0;
  footprint = _gm_.footprint;
  orvik_cont_multidealloc(&empty);
  EXPECT_LT(_gm_.footprint, footprint);
  EXPECT_HEAP_OK(&_gm_, 0);
}

// Blocks below the heap, or whose header reads free, end the process:
// first in the chain, later and apart from the run, or right after it (a
// block freed alone and left on the chain).
TEST_F(Chains, CorruptChainsAbort) {
  alignas(16) static size_t below_heap[8] = {0, 48 | in_use_bits, 0, 0, 0, 0, 0, 48 | in_use_bits};
  ASSERT_LT(reinterpret_cast<char*>(below_heap), _gm_.lowest_address);
  struct corrupt_case {
    const char* what;
    std::function<void(memory_chain*)> build;
  } cases[] = {
      {"first block below the heap",
       [](memory_chain* c) {
         c->head_link = &below_heap[2];
         below_heap[2] = 0;
       }},
      {"first block reads free",
       [](memory_chain* c) {
         orvik_cont_multialloc_nodes(1, 100, 0, c);
         komalloc(16);
         orvik_cont_free(c->head_link);
       }},
      {"a later block below the heap",
       [](memory_chain* c) {
         orvik_cont_multialloc_nodes(1, 100, 0, c);
         *static_cast<void**>(c->head_link) = &below_heap[2];
         below_heap[2] = 0;
       }},
      {"a later block apart from the run reads free",
       [](memory_chain* c) {
         orvik_cont_multialloc_nodes(1, 100, 0, c);
         komalloc(16);
         orvik_cont_multialloc_nodes(1, 100, 0, c);
         komalloc(16);
         orvik_cont_free(*static_cast<void**>(c->head_link));
       }},
      {"the block right after the run reads free",
       [](memory_chain* c) {
         orvik_cont_multialloc_nodes(3, 100, 0, c);
         komalloc(16);
         void* second = *static_cast<void**>(c->head_link);
         void* third = *static_cast<void**>(second);
         orvik_cont_free(second);
         *static_cast<void**>(second) = third;  // still strung on the chain
       }},
  };
  for (const corrupt_case& k : cases) {
    EXPECT_ABORTS({
      test_chain c;
      k.build(&c);
      orvik_cont_multidealloc(&c);
    }) << k.what;
  }
}

}  // namespace
