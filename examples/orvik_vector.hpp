// orvik_vector: a growable array that asks the allocator to grow its block
// where it lies before it ever copies.
//
// Each growth is one allocation command: grow the block forwards in place
// (no byte moves), else backwards into free memory just before it (the
// elements slide down by a whole number of slots inside the same memory,
// one memmove and no second block), else, for a large block, let the system
// move its pages to a larger mapping (no byte is copied), else take a new
// block and copy. A large block comes with room reserved after it, so that
// most growth is had in place.
//
// The vector relies on its element type being trivially relocatable:
// moving an element's bytes to another address, by memmove, memcpy or by
// the system remapping the pages under it, must give a valid object there,
// with no constructor or destructor run. That is what allows the command's
// cmd_relocatable. It is true of every trivially copyable type; specialise
// orvik::is_trivially_relocatable for others that qualify, such as a type
// holding a unique pointer, but never for one that points into itself.
#pragma once

#include <orvik_cont.h>

#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace orvik {

template <class T>
struct is_trivially_relocatable : std::is_trivially_copyable<T> {};

// What a vector's growth has done so far, for statistics.
struct growth_counts {
  size_t in_place = 0;     // forward growth: nothing moved
  size_t backward = 0;     // backward growth: elements slid down in place
  size_t remapped = 0;     // pages moved by the system: no byte copied
  size_t new_blocks = 0;   // a new block, elements copied over
  size_t bytes_moved = 0;  // bytes memmoved or memcpyed by growth
};

template <class T>
class vector {
  static_assert(is_trivially_relocatable<T>::value,
                "orvik::vector moves elements by their bytes; specialise is_trivially_relocatable");

 public:
  vector() = default;
  vector(const vector&) = delete;
  vector& operator=(const vector&) = delete;
  vector(vector&& o) noexcept { swap(o); }
  vector& operator=(vector&& o) noexcept {
    vector(std::move(o)).swap(*this);
    return *this;
  }
  ~vector() {
    clear();
    orvik_cont_free(data_);
  }

  void swap(vector& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(capacity_, o.capacity_);
    std::swap(counts_, o.counts_);
  }

  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const growth_counts& counts() const { return counts_; }

  void push_back(const T& v) {
    if (size_ == capacity_) grow(size_ + 1);
    ::new (static_cast<void*>(data_ + size_)) T(v);
    ++size_;
  }
  template <class... A>
  T& emplace_back(A&&... a) {
    if (size_ == capacity_) grow(size_ + 1);
    T* slot = ::new (static_cast<void*>(data_ + size_)) T(std::forward<A>(a)...);
    ++size_;
    return *slot;
  }
  void pop_back() { data_[--size_].~T(); }
  void clear() {
    for (size_t i = 0; i < size_; i++) data_[i].~T();
    size_ = 0;
  }
  void reserve(size_t n) {
    if (n > capacity_) grow(n, n);
  }

  // Gives the unused tail of the block back to the heap, in place.
  void shrink_to_fit() {
    if (data_ == nullptr || capacity_ == size_) return;
    size_t received = 0;
    size_t keep = size_ * sizeof(T);
    command_result r =
        orvik_cont_allocation_command(cmd_shrink, sizeof(T), keep, keep, &received, data_);
    if (r.block != nullptr) capacity_ = received / sizeof(T);
  }

 private:
  // Room for at least `least` elements, preferably `preferred` (by default
  // twice the capacity, as any amortised vector does).
  [[gnu::noinline]] void grow(size_t least, size_t preferred = 0) {
    if (preferred < least) preferred = capacity_ ? 2 * capacity_ : 4;
    if (preferred < least) preferred = least;
    if (preferred > max_elements()) preferred = max_elements();
    if (least > preferred) throw std::bad_alloc();
    unsigned command = cmd_new_block | cmd_relocatable;
    if (data_ != nullptr) command |= cmd_grow_forward | cmd_grow_backward;
    size_t received = 0;
    command_result r = orvik_cont_allocation_command(command, sizeof(T), least * sizeof(T),
                                                     preferred * sizeof(T), &received, data_);
    if (r.block == nullptr) throw std::bad_alloc();
    T* block = static_cast<T*>(r.block);
    size_t bytes = size_ * sizeof(T);
    if (r.from_reuse == 2) {
      // Moved by the system with every byte: the old address is gone.
      counts_.remapped++;
    } else if (r.from_reuse) {
      if (block == data_) {
        counts_.in_place++;
      } else {
        // Grown downwards: the old bytes are still where they were, above
        // the new start; slide them down.
        std::memmove(static_cast<void*>(block), static_cast<void*>(data_), bytes);
        counts_.backward++;
        counts_.bytes_moved += bytes;
      }
    } else {
      if (data_ != nullptr) {
        std::memcpy(static_cast<void*>(block), static_cast<void*>(data_), bytes);
        orvik_cont_free(data_);
        counts_.bytes_moved += bytes;
      }
      counts_.new_blocks++;
    }
    data_ = block;
    capacity_ = received / sizeof(T);
  }

  static constexpr size_t max_elements() { return (~size_t(0) >> 1) / sizeof(T); }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  growth_counts counts_;
};

}  // namespace orvik
