// orvik_list: a singly linked list whose nodes come from the allocator many
// at a time and go back all at once.
//
// A memory chain strings blocks together through their first word, and a
// list node's first word is its link: so a chain of fresh nodes is already a
// list of free nodes. The list keeps such a chain as its spare nodes, refills
// it with one call that carves a whole batch of nodes out of a few carrier
// blocks, and on destruction hands every node, in use or spare, back in one
// call that merges neighbouring nodes into runs before releasing them.
#pragma once

#include <orvik_cont.h>

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace orvik {

template <class T>
class list {
  struct node {
    node* next;  // the chain's link word: must stay the first member
    T value;
  };

 public:
  // batch: how many nodes one refill takes from the heap.
  explicit list(size_t batch = 1024) : batch_(batch ? batch : 1) {}
  list(const list&) = delete;
  list& operator=(const list&) = delete;
  // The list's own nodes are a chain already: their values are destroyed
  // (a walk that values needing no destructor are spared), the list is hung
  // after the spare chain's end, and the whole goes back in one call, which
  // walks it once.
  ~list() {
    if constexpr (!std::is_trivially_destructible_v<T>)
      for (node* n = head_; n != nullptr; n = n->next) n->value.~T();
    *spare_.tail = head_;
    memory_chain all{size_ + spare_.element_count, spare_.head_link, nullptr};
    if (all.head_link != nullptr) orvik_cont_multidealloc(&all);
  }

  size_t size() const { return size_; }
  bool empty() const { return head_ == nullptr; }
  T& front() { return head_->value; }

  template <class... A>
  T& emplace_front(A&&... a) {
    node* n = take_node();
    ::new (static_cast<void*>(&n->value)) T(std::forward<A>(a)...);
    n->next = head_;
    head_ = n;
    ++size_;
    return n->value;
  }
  void push_front(const T& v) { emplace_front(v); }

  void pop_front() {
    node* n = head_;
    head_ = n->next;
    n->value.~T();
    give_node(n);
    --size_;
  }

  // Every node goes back to the spare chain; none to the heap yet.
  void clear() {
    while (head_ != nullptr) pop_front();
  }

  template <class F>
  void for_each(F f) const {
    for (node* n = head_; n != nullptr; n = n->next) f(n->value);
  }

 private:
  node* take_node() {
    if (spare_.head_link == nullptr) {
      reset(spare_);
      if (!orvik_cont_multialloc_nodes(batch_, sizeof(node), 0, &spare_)) throw std::bad_alloc();
    }
    node* n = static_cast<node*>(spare_.head_link);
    spare_.head_link = n->next;
    if (spare_.head_link == nullptr) spare_.tail = &spare_.head_link;
    spare_.element_count--;
    return n;
  }
  void give_node(node* n) {
    n->next = static_cast<node*>(spare_.head_link);
    if (spare_.head_link == nullptr) spare_.tail = reinterpret_cast<void**>(&n->next);
    spare_.head_link = n;
    spare_.element_count++;
  }
  static void reset(memory_chain& c) {
    c.element_count = 0;
    c.head_link = nullptr;
    c.tail = &c.head_link;
  }

  node* head_ = nullptr;
  size_t size_ = 0;
  size_t batch_;
  memory_chain spare_{0, nullptr, &spare_.head_link};
};

}  // namespace orvik
