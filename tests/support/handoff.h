// A small locked exchange through which threads hand blocks to each other,
// so that blocks are freed and resized by threads other than their
// allocator's.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

namespace ko::test {

template <class Block, size_t slots>
class handoff {
 public:
  bool put(const Block& b) {
    std::lock_guard<std::mutex> g(m_);
    if (count_ == slots) return false;
    slot_[count_++] = b;
    return true;
  }
  bool take(Block* out, size_t pick) {
    std::lock_guard<std::mutex> g(m_);
    if (count_ == 0) return false;
    size_t i = pick % count_;
    *out = slot_[i];
    slot_[i] = slot_[--count_];
    return true;
  }
  std::vector<Block> drain() {
    std::lock_guard<std::mutex> g(m_);
    std::vector<Block> all(slot_, slot_ + count_);
    count_ = 0;
    return all;
  }

 private:
  std::mutex m_;
  Block slot_[slots];
  size_t count_ = 0;
};

}  // namespace ko::test
