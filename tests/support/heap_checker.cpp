// The heap-invariant checker. It trusts nothing it has not found by walking
// the segments: a bin link is followed only to a chunk the walk found free,
// so a corrupt heap gives a report, not a crash or an endless loop.
#include "support/heap_checker.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

namespace ko::test {

namespace {

// Problems past this count are still counted but not printed, so one broken link cannot flood the
// report.
constexpr int report_limit = 12;
// Ends the walk when damaged next pointers turn the segment list into a cycle.
constexpr size_t segment_limit = 1000000;

const void* addr(const void* p) { return p; }

// Checks one heap in one run. The segment walk comes first and enters each free chunk it meets in
// claims; the spare, the small bins and the tree bins then claim theirs. A chunk claimed twice, or
// by nobody, is a problem. Claims and report only accumulate, so each run needs a fresh checker.
class checker {
 public:
  explicit checker(heap_state* heap, std::vector<walked_chunk>* walk = nullptr) : h(heap), walk_out(walk) {}

  // Returns an empty string for a sound heap. mapped_bytes is the total length of the directly
  // mapped blocks, which lie in no segment but count in the footprint.
  std::string run(size_t mapped_bytes) {
    if (h->top == nullptr) {
      check_empty(mapped_bytes);
      return out.str();
    }
    check_fields();
    size_t total = 0;
    // With an unusable segment list the claims are incomplete, and the bin checks would report
    // sound chunks as unknown.
    if (!walk_segments(&total)) return out.str();
    // For example, segments of 131072 bytes in all and one mapping of 266240 need a footprint of
    // 397312.
    if (total + mapped_bytes != h->footprint)
      add("footprint ", h->footprint, " != segments ", total, " + mapped chunks ", mapped_bytes);
    // An mspace keeps its own state in a chunk of its segments, so the walk must have met it; the
    // global state is exempt.
    if (h != &_gm_ && !state_chunk_seen)
      add("the mspace's state chunk ", addr(chunk_of(h)), " (in use, 944 bytes) is not found in any segment");
    check_spare();
    check_small_bins();
    check_tree_bins();
    // Runs after every keeper has made its claims; a chunk still unclaimed here is memory the heap
    // has lost track of.
    for (auto& [c, where] : claims)
      if (where == unclaimed)
        add("free chunk ", addr(c), " of size ", size_of(c), " is in no bin and is neither the spare nor the top");
    return out.str();
  }

 private:
  heap_state* h;
  std::vector<walked_chunk>* walk_out;
  std::ostringstream out;
  int problems = 0;
  // Every free chunk the walk found, with where the heap keeps it
  // (unclaimed until a bin, the spare or the top claims it).
  static constexpr int unclaimed = -1, at_top = 0, at_spare = 1, small_base = 2, tree_base = 2 + small_bin_count;
  std::unordered_map<const chunk*, int> claims;
  bool state_chunk_seen = false;
  std::unordered_set<size_t> node_sizes;  // of the tree bin being checked

  template <class... A>
  void add(const A&... a) {
    if (problems++ < report_limit) {
      (out << ... << a);
      out << '\n';
    }
  }
  // Looks up the address without reading through it, so even a wild pointer can be asked about.
  // The top counts as free here, since check_top enters it too.
  bool is_free_chunk(const void* c) const { return claims.count(static_cast<const chunk*>(c)) != 0; }

  // Undoes the numbering of the claims: small bin 6 is stored as 2 + 6 = 8.
  static std::string where_name(int where) {
    if (where == at_top) return "the top";
    if (where == at_spare) return "the spare";
    if (where < tree_base) return "small bin " + std::to_string(where - small_base);
    return "tree bin " + std::to_string(where - tree_base);
  }

  // The first claim stands; a later one is reported and changes nothing.
  void claim(const chunk* c, int where) {
    auto it = claims.find(c);
    if (it == claims.end()) {
      add(where_name(where), " holds ", addr(c), ", which is not a free chunk of any segment");
    } else if (it->second != unclaimed) {
      add("free chunk ", addr(c), " is both in ", where_name(it->second), " and in ", where_name(where));
    } else {
      it->second = where;
    }
  }

  // Without a top the heap has no segments, so its whole footprint must come from mapped blocks,
  // and the spare and both bin maps must be empty.
  void check_empty(size_t mapped_bytes) {
    if (h->top_size != 0) add("no top, but top_size is ", h->top_size);
    if (h->spare_size != 0 || h->spare != nullptr) add("no top, but a spare chunk");
    if (h->small_map != 0 || h->tree_map != 0) add("no top, but non-empty bin maps");
    if (h->footprint != mapped_bytes) add("no top, but footprint is ", h->footprint);
  }

  void check_fields() {
    if (h->lowest_address == nullptr) add("lowest_address is null in a heap with memory");
    if (h->max_footprint < h->footprint) add("max_footprint ", h->max_footprint, " < footprint ", h->footprint);
    if (h->release_countdown == 0) add("release_countdown is 0");
    // The head segment's record is embedded in the heap state, and the top has to lie in that
    // segment rather than in one further down the list.
    if (!segment_holds(&h->first_segment, h->top))
      add("the top ", addr(h->top), " does not lie in the head segment");
  }

  // Walks every segment, tiling it with chunks. Returns false when the
  // segment list itself is unusable.
  bool walk_segments(size_t* total) {
    std::vector<std::pair<char*, char*>> ranges;
    bool top_found = false;
    size_t n = 0;
    for (segment_record* s = &h->first_segment; s != nullptr; s = s->next) {
      if (++n > segment_limit) {
        add("segment list does not end");
        return false;
      }
      // Such a record gives the walk no range to stay inside, so the list is given up here.
      if (s->size == 0 || s->base == nullptr) {
        add("segment ", n, " has base ", addr(s->base), " and size ", s->size);
        return false;
      }
      // A segment may carry either flag or neither, but not both, and no other bit.
      if ((s->flags & ~(use_map | external_segment)) != 0 || s->flags == (use_map | external_segment))
        add("segment ", addr(s->base), " has flags ", s->flags);
      if (s->base < h->lowest_address)
        add("segment ", addr(s->base), " lies below lowest_address ", addr(h->lowest_address));
      *total += s->size;
      ranges.emplace_back(s->base, s->base + s->size);
      bool holds_top = segment_holds(s, h->top);
      if (holds_top) {
        if (top_found) add("the top lies in two segments");
        top_found = true;
      }
      walk_segment(s, holds_top);
    }
    if (!top_found) add("the top ", addr(h->top), " lies in no segment");
    // Once sorted by base, overlapping ranges always leave at least one overlapping pair of
    // neighbours, so one pass over adjacent pairs is enough.
    std::sort(ranges.begin(), ranges.end());
    for (size_t i = 1; i < ranges.size(); ++i)
      if (ranges[i].first < ranges[i - 1].second)
        add("segments ", addr(ranges[i - 1].first), " and ", addr(ranges[i].first), " overlap");
    return true;
  }

  // Steps from chunk to chunk by size until it meets the top or the closing record chunk. It
  // returns early wherever a header is too damaged to tell where the next chunk starts; smaller
  // faults are reported and the walk goes on.
  void walk_segment(segment_record* s, bool holds_top) {
    char* end = s->base + s->size;
    chunk* c = first_chunk_of(s);
    bool prev_used = true;  // the first chunk of a segment has prev_in_use_bit set
    for (;;) {
      char* a = reinterpret_cast<char*>(c);
      if (holds_top && c == h->top) {
        check_top(c, end, prev_used);
        return;
      }
      // A wrong size before the top can carry the walk past it, and from there on it would read
      // the top's inside as headers.
      if (holds_top && a > reinterpret_cast<char*>(h->top)) {
        add("the walk of segment ", addr(s->base), " steps over the top ", addr(h->top), " to ", addr(c));
        return;
      }
      // A header takes 16 bytes, and all of them must lie in the segment before the size word is
      // read.
      if (a + 16 > end) {
        add("segment ", addr(s->base), " ends at ", addr(end), " without ",
            holds_top ? "reaching the top" : "a record chunk and fenceposts");
        return;
      }
      size_t sw = c->size_word;
      size_t size = sw & ~flag_bits;
      if (sw & reserved_bit) add("chunk ", addr(c), " has reserved_bit set");
      // A size of 0 would keep the walk on the same chunk for good, and a misaligned one would
      // land it between headers.
      if (size < min_chunk_size || size % alignment != 0) {
        add("chunk ", addr(c), " in segment ", addr(s->base), " has size ", size, " (size word ", sw, ")");
        return;
      }
      if (size > static_cast<size_t>(end - a)) {
        add("chunk ", addr(c), " of size ", size, " runs past its segment's end ", addr(end));
        return;
      }
      // Each chunk records its predecessor's state, so the bit is compared with what the walk saw
      // one step earlier.
      bool pu = sw & prev_in_use_bit;
      if (pu != prev_used)
        add("chunk ", addr(c), " has prev_in_use_bit ", pu, " but its predecessor is ", prev_used ? "in use" : "free");
      // Having neither in-use bit marks a directly mapped chunk, which has a mapping of its own
      // and cannot lie in a segment.
      if ((sw & in_use_bits) == 0) {
        add("mapped chunk header at ", addr(c), " inside segment ", addr(s->base));
        return;
      }
      // A free chunk has prev_in_use_bit alone, because free neighbours may not touch. Neither bit
      // was ruled out above, so any other combination means in use.
      bool in_use = (sw & in_use_bits) != prev_in_use_bit;
      if (!in_use) {
        if (!prev_used) add("free chunks adjacent at ", addr(c));
        // A free chunk's size is repeated in the prior_size of the chunk after it, which is how
        // the free chunk is found from behind. The footer is read only if that next header fits in
        // the segment.
        chunk* next = chunk_at(c, size);
        if (reinterpret_cast<char*>(next) + 16 <= end && next->prior_size != size)
          add("free chunk ", addr(c), " of size ", size, " has footer ", next->prior_size);
        claims.emplace(c, unclaimed);
      } else {
        // The closing chunk is told from an ordinary 48-byte block by the size word after it, at
        // 48 + 8 = 56, which is a fencepost. The test against a + 64 keeps that read inside the
        // segment. The segment with the top has no closing chunk.
        if (!holds_top && size == 48 && a + 64 <= end &&
            *reinterpret_cast<size_t*>(a + 56) == fencepost_head) {
          check_closing(s, c, end);
          return;
        }
        if (h != &_gm_ && c == chunk_of(h) && size == 944) state_chunk_seen = true;
      }
      // Chunks are listed in address order within a segment. The closing chunk returned above and
      // is not listed; check_top adds the top.
      if (walk_out != nullptr) walk_out->push_back({c, size, in_use});
      prev_used = in_use;
      c = chunk_at(c, size);
    }
  }

  // The top's size is kept twice, in its size word and in top_size, and both must agree. It must
  // also follow a chunk in use, since a free chunk before it would have to be part of it.
  void check_top(chunk* t, char* end, bool prev_used) {
    size_t sw = t->size_word;
    if ((sw & flag_bits) != prev_in_use_bit)
      add("the top ", addr(t), " has flag bits ", sw & flag_bits, " (want prev_in_use_bit only)");
    if (!prev_used) add("the top ", addr(t), " follows a free chunk");
    if (size_of(t) != h->top_size) add("the top's size word says ", size_of(t), " but top_size is ", h->top_size);
    if (h->top_size == 0 || h->top_size % alignment != 0) add("top_size ", h->top_size, " is not a positive multiple of 16");
    // The foot is the header just past the top. It must lie inside the segment before its size
    // word is read.
    char* foot = reinterpret_cast<char*>(t) + h->top_size;
    if (foot > end || static_cast<size_t>(end - foot) < top_foot_size) {
      add("the top ", addr(t), " of size ", h->top_size, " leaves ", end - foot, " bytes before its segment's end");
      return;
    }
    // Alignment may leave up to 15 bytes beyond the 80 of the foot, so 95 is accepted and 96 is
    // reported.
    if (static_cast<size_t>(end - foot) >= top_foot_size + alignment)
      add("the top leaves ", end - foot, " bytes behind it (want 80 to 95)");
    if (chunk_at(foot, 0)->size_word != top_foot_size)
      add("the top foot at ", addr(foot), " has size word ", chunk_at(foot, 0)->size_word);
    // The top is claimed at once, so a bin or spare that also points to it shows up as a double
    // claim.
    claims.emplace(t, at_top);
    if (walk_out != nullptr) walk_out->push_back({t, h->top_size, false});
  }

  // A closed segment ends with a 48-byte in-use chunk holding a segment
  // record and fencepost words up to the end: no whole word is left over,
  // and nothing lies past the end.
  void check_closing(segment_record* s, chunk* r, char* end) {
    char* a = reinterpret_cast<char*>(r);
    // The list must reach this segment through the record stored in its own closing chunk, whose
    // contents start 16 bytes in.
    if (reinterpret_cast<segment_record*>(a + 16) != s)
      add("closed segment ", addr(s->base), " holds record ", addr(a + 16), " but its record is at ", addr(s));
    // Starts at the size word behind the 48-byte chunk. With end at a + 80, the words at 56, 64
    // and 72 are checked; a tail shorter than a word is not read.
    char* w = a + 56;
    for (; w + sizeof(size_t) <= end; w += sizeof(size_t))
      if (*reinterpret_cast<size_t*>(w) != fencepost_head) {
        add("closed segment ", addr(s->base), ": word at ", addr(w), " is ", *reinterpret_cast<size_t*>(w),
            ", want a fencepost");
        return;
      }
  }

  void check_spare() {
    if (h->spare_size == 0) {
      if (h->spare != nullptr) add("spare_size is 0 but spare is ", addr(h->spare));
      return;
    }
    // Has to come before size_of, which reads through the pointer.
    if (!is_free_chunk(h->spare)) {
      add("the spare ", addr(h->spare), " is not a free chunk of any segment");
      return;
    }
    if (size_of(h->spare) != h->spare_size)
      add("the spare's size word says ", size_of(h->spare), " but spare_size is ", h->spare_size);
    claim(h->spare, at_spare);
  }

  // Each small bin is a ring through its sentinel, and bin i holds only chunks of i * 8 bytes. The
  // links are checked in both directions.
  void check_small_bins() {
    for (unsigned i = 0; i < small_bin_count; ++i) {
      // A bin whose bit is clear is not walked; chunks left in it turn up as unclaimed at the end
      // of run.
      if (!(h->small_map & (1u << i))) continue;
      // Bins 0 to 3 would hold sizes below 32, and an odd bin a size that is no multiple of 16:
      // bin 5 would mean 40 bytes.
      if (i < 4 || (i & 1)) add("small_map has bit ", i, " set: no chunk size belongs there");
      chunk* b = sentinel(h, i);
      chunk* prev = b;
      chunk* c = b->next_free;
      if (c == b) add("small_map bit ", i, " is set but the bin is empty");
      size_t n = 0;
      while (c != b) {
        // A ring cannot have more members than the walk found free chunks, so the count stops a
        // cycle that never comes back to the sentinel.
        if (++n > claims.size() + 1 || !is_free_chunk(c)) {
          add("small bin ", i, " links to ", addr(c), ", which is not a free chunk");
          return;
        }
        if (c->prev_free != prev) add("small bin ", i, ": ", addr(c), " links back to ", addr(c->prev_free));
        if (size_of(c) != size_t(i) * 8) add("small bin ", i, " holds ", addr(c), " of size ", size_of(c));
        claim(c, small_base + static_cast<int>(i));
        prev = c;
        c = c->next_free;
      }
      // Closes the ring backwards: the sentinel must point to the last chunk reached, or to itself
      // if there was none.
      if (b->prev_free != prev) add("small bin ", i, ": last link is ", addr(b->prev_free), ", want ", addr(prev));
    }
  }

  void check_tree_bins() {
    for (unsigned i = 0; i < tree_bin_count; ++i) {
      tree_chunk* root = h->tree_bins[i];
      bool bit = h->tree_map & (1u << i);
      // Unlike the small bins, every slot is looked at, so a root without its bit is caught as
      // well as a bit without its root.
      if (bit != (root != nullptr)) add("tree_map bit ", i, " is ", bit, " but the root is ", addr(root));
      if (root == nullptr) continue;
      std::vector<int> path;
      size_t nodes = 0;
      node_sizes.clear();
      // A root's parent is the address of its own bin slot, seen as a node. The node count is
      // shared by the whole bin, so a cycle through children or rings ends too.
      check_node(root, i, path, reinterpret_cast<tree_chunk*>(&h->tree_bins[i]), &nodes);
    }
  }

  // A trie node at depth d routes by bit 63 - shift - d of the size; every
  // size below it agrees with the route taken so far.
  void check_node(tree_chunk* t, unsigned i, std::vector<int>& path, tree_chunk* parent, size_t* nodes) {
    const int where = tree_base + static_cast<int>(i);
    const std::string name = where_name(where);
    if (++*nodes > claims.size() + 1 || !is_free_chunk(t)) {
      add(name, " links to ", addr(t), ", which is not a free chunk");
      return;
    }
    size_t s = size_of(t);
    if (t->parent != parent) add(name, ": node ", addr(t), " has parent ", addr(t->parent), ", want ", addr(parent));
    if (t->tree_index != i) add(name, ": node ", addr(t), " has tree_index ", t->tree_index);
    if (s < min_large_size || tree_bin_index(s) != i) add(name, " holds ", addr(t), " of size ", s);
    unsigned shift = tree_branch_shift(i);
    // The last branch taken used bit 64 - shift - depth, which must not fall below 0. This also
    // keeps the shifts below in range.
    if (shift + path.size() > 64) {
      add(name, " is deeper than its size bits at ", addr(t));
      return;
    }
    // With a shift of 54, for example, size 640 (512 + 128) has bit 9 set and bit 8 clear, so its
    // path must begin 1, 0. Only the first wrong turn is reported.
    for (size_t j = 0; j < path.size(); ++j)
      if (static_cast<int>(((s << shift) << j) >> 63) != path[j]) {
        add(name, ": node ", addr(t), " of size ", s, " lies on the wrong branch at depth ", j);
        break;
      }
    // Chunks of equal size share one node and hang on its ring, so a size may occur only once
    // among the nodes.
    if (!node_sizes.insert(s).second) add(name, ": a second node of size ", s, " at ", addr(t));
    claim(as_chunk(t), where);
    // The ring of further chunks of the same size.
    tree_chunk* prev = t;
    // Ring members are not nodes of the trie: their parent is null, which sets them apart even
    // from a root, and their children are not followed.
    for (tree_chunk* m = t->next_free; m != t; m = m->next_free) {
      if (++*nodes > claims.size() + 1 || !is_free_chunk(m)) {
        add(name, ": ring of ", addr(t), " links to ", addr(m), ", which is not a free chunk");
        return;
      }
      if (m->prev_free != prev) add(name, ": ring member ", addr(m), " links back to ", addr(m->prev_free));
      if (size_of(m) != s) add(name, ": ring member ", addr(m), " of size ", size_of(m), " in the ring of size ", s);
      if (m->parent != nullptr) add(name, ": ring member ", addr(m), " has parent ", addr(m->parent));
      if (m->tree_index != i) add(name, ": ring member ", addr(m), " has tree_index ", m->tree_index);
      claim(as_chunk(m), where);
      prev = m;
    }
    if (t->prev_free != prev) add(name, ": ring of ", addr(t), " ends with back link ", addr(t->prev_free));
    for (int b = 0; b < 2; ++b) {
      tree_chunk* c = t->child[b];
      if (c == nullptr) continue;
      // The path is extended only for the descent and then restored, so both children are checked
      // against the same route to their parent.
      path.push_back(b);
      check_node(c, i, path, t, nodes);
      path.pop_back();
    }
  }
};

}  // namespace

std::string heap_problems(heap_state* h, size_t mapped_bytes) { return checker(h).run(mapped_bytes); }

// Lists segments in list order, with in-use and free chunks alike. The checker's report is
// dropped, and in a damaged segment the list ends where the walk had to stop. A heap without a top
// gives an empty list.
std::vector<walked_chunk> walk_chunks(heap_state* h) {
  std::vector<walked_chunk> walk;
  if (h->top != nullptr) checker(h, &walk).run(0);
  return walk;
}

// Adds the gap before the chunk, the chunk and 32 bytes behind it: 16 + 135120 + 32 = 135168, or
// 33 pages of 4096. A block that is not directly mapped gives 0.
size_t mapped_length(const void* block) {
  const chunk* c = chunk_of(block);
  return is_mapped(c) ? c->prior_size + size_of(c) + 32 : 0;
}

// Looks at one mapped block by itself, since the segment walk does not reach it. An unmapped block
// gives an empty string, the same as a sound one.
std::string mapped_chunk_problems(const void* block) {
  const chunk* c = chunk_of(block);
  if (!is_mapped(c)) return "";
  std::ostringstream out;
  size_t offset = c->prior_size;
  size_t size = size_of(c);
  // For a mapped chunk prior_size is its distance from the start of the mapping, not the size of a
  // neighbour.
  uintptr_t start = reinterpret_cast<uintptr_t>(c) - offset;
  // A direct mapping's chunk sits at most an alignment gap into it, but an
  // aligned block's chunk sits its lead deeper: any multiple of 16.
  if (offset % alignment != 0) out << "offset " << offset << " is not a multiple of 16\n";
  // A page size of 0 means the parameters are not set up yet, and the remainder would divide by
  // zero.
  if (mparams.page_size != 0 && start % mparams.page_size != 0) out << "mapping start is not page-aligned\n";
  if (mparams.page_size != 0 && (offset + size + 32) % mparams.page_size != 0)
    out << "mapping length " << offset + size + 32 << " is not whole pages\n";
  if (size % alignment != 0) out << "chunk size " << size << " is not a multiple of 16\n";
  const size_t* tail = reinterpret_cast<const size_t*>(reinterpret_cast<const char*>(c) + size);
  if (tail[1] != fencepost_head) out << "word after the chunk is " << tail[1] << ", want a fencepost\n";
  if (tail[2] != 0) out << "second word after the chunk is " << tail[2] << ", want 0\n";
  return out.str();
}

// Compares c with what the heap holds and does not read through it, so c may be a chunk that has
// since been merged away. The bins' links are followed without the checker's tests, so the heap
// should be sound.
place place_of(heap_state* h, const chunk* c) {
  if (h->top != nullptr && c == h->top) return place::top;
  // The size decides whether there is a spare.
  if (h->spare_size != 0 && c == h->spare) return place::spare;
  for (unsigned i = 0; i < small_bin_count; ++i)
    for (chunk* m : small_bin_chunks(h, i))
      if (m == c) return place::small_bin;
  for (unsigned i = 0; i < tree_bin_count; ++i)
    for (chunk* m : tree_bin_chunks(h, i))
      if (m == c) return place::tree_bin;
  return place::none;
}

const char* place_name(place p) {
  switch (p) {
    case place::none: return "none";
    case place::small_bin: return "small bin";
    case place::tree_bin: return "tree bin";
    case place::spare: return "spare";
    case place::top: return "top";
  }
  return "?";
}

std::vector<chunk*> small_bin_chunks(heap_state* h, unsigned index) {
  std::vector<chunk*> v;
  if (!(h->small_map & (1u << index))) return v;
  chunk* b = sentinel(h, index);
  // The cap ends the loop in a damaged list that does not return to its sentinel.
  for (chunk* c = b->next_free; c != b && v.size() < 10000000; c = c->next_free) v.push_back(c);
  return v;
}

// Walks the trie with a stack of its own. Each node is followed by its ring of equal sizes, then
// by its child[1] side before its child[0] side, so callers cannot rely on ascending sizes.
std::vector<chunk*> tree_bin_chunks(heap_state* h, unsigned index) {
  std::vector<chunk*> v;
  std::vector<tree_chunk*> stack;
  if (h->tree_bins[index] != nullptr) stack.push_back(h->tree_bins[index]);
  while (!stack.empty() && v.size() < 10000000) {
    tree_chunk* t = stack.back();
    stack.pop_back();
    v.push_back(as_chunk(t));
    for (tree_chunk* m = t->next_free; m != t; m = m->next_free) v.push_back(as_chunk(m));
    for (tree_chunk* c : t->child)
      if (c != nullptr) stack.push_back(c);
  }
  return v;
}

}  // namespace ko::test
