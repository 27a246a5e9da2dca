// Container workloads: what growing in place and carving nodes in batches
// save next to the ordinary way of building the same containers.
//
//   append      one vector, 8-byte elements appended one at a time
//   in turn     several vectors appended round-robin, so each one's forward
//               growth is often blocked by a neighbour
//   list        a list built node by node and destroyed
//
// The vector rows compare orvik::vector (allocation command) with
// std::vector on the system allocator and std::vector on komalloc; the list
// row compares orvik::list (nodes in batches, one release call) with one
// malloc/free per node and one komalloc/kofree per node. Bytes copied counts
// what each vector's growth moved.
#include "harness.h"

#include "../examples/orvik_list.hpp"
#include "../examples/orvik_vector.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

namespace bench {
namespace {

template <class T>
struct ko_allocator {
  using value_type = T;
  ko_allocator() = default;
  template <class U>
  ko_allocator(const ko_allocator<U>&) {}
  T* allocate(size_t n) {
    if (void* p = komalloc(n * sizeof(T))) return static_cast<T*>(p);
    throw std::bad_alloc();
  }
  void deallocate(T* p, size_t) { kofree(p); }
  template <class U>
  bool operator==(const ko_allocator<U>&) const {
    return true;
  }
};

struct container_sample {
  double ms = 0;
  double bytes_copied = 0;
};

// std::vector appends, counting the bytes each reallocation copies (the old
// size, which push_back reallocates at).
template <class V>
container_sample std_vectors(size_t vectors, size_t per_vector) {
  uint64_t start = now_ns();
  std::vector<V> vs(vectors);
  double copied = 0;
  for (size_t i = 0; i < per_vector; i++)
    for (V& v : vs) {
      if (v.size() == v.capacity()) copied += double(v.size() * sizeof(uint64_t));
      v.push_back(i);
    }
  for (V& v : vs) escape(v.data());
  vs.clear();
  return {double(now_ns() - start) / 1e6, copied};
}

container_sample orvik_vectors(size_t vectors, size_t per_vector) {
  uint64_t start = now_ns();
  std::vector<orvik::vector<uint64_t>> vs(vectors);
  for (size_t i = 0; i < per_vector; i++)
    for (auto& v : vs) v.push_back(i);
  double copied = 0;
  for (auto& v : vs) {
    escape(v.data());
    copied += double(v.counts().bytes_moved);
  }
  vs.clear();
  return {double(now_ns() - start) / 1e6, copied};
}

struct node {
  node* next;
  uint64_t value;
};

template <void* (*alloc)(size_t), void (*release)(void*)>
container_sample node_per_call(size_t nodes) {
  uint64_t start = now_ns();
  node* head = nullptr;
  for (size_t i = 0; i < nodes; i++) {
    node* n = static_cast<node*>(alloc(sizeof(node)));
    if (n == nullptr) std::abort();
    n->value = i;
    n->next = head;
    head = n;
  }
  escape(head);
  while (head != nullptr) {
    node* n = head->next;
    release(head);
    head = n;
  }
  return {double(now_ns() - start) / 1e6, 0};
}

void* system_malloc(size_t n) { return std::malloc(n); }
void system_free(void* p) { std::free(p); }

container_sample orvik_nodes(size_t nodes) {
  uint64_t start = now_ns();
  {
    orvik::list<uint64_t> l(4096);
    for (size_t i = 0; i < nodes; i++) l.push_front(i);
    escape(&l.front());
  }
  return {double(now_ns() - start) / 1e6, 0};
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct contender {
  const char* name;
  container_sample (*run)(const config&);
};

struct row {
  const char* name;
  contender ours, system, komalloc;
};

constexpr size_t append_full = 10000000;
constexpr size_t turn_vectors = 8;
constexpr size_t turn_full = 1250000;
constexpr size_t list_full = 1000000;

}  // namespace

void container_table(const config& cfg) {
  // The global heap grows by the shortfall rounded to its growth unit, one
  // page by default: a system call per page for a heap that fills page by
  // page. The C library's allocator grows by at least 128 KiB; the rows
  // give ours the same unit so that both pay alike for the system.
  komallopt(KO_M_GRANULARITY, 128 << 10);
  using sys_vec = std::vector<uint64_t>;
  using ko_vec = std::vector<uint64_t, ko_allocator<uint64_t>>;
  const row rows[] = {
      {"append 1 vector",
       {"orvik::vector", [](const config& c) { return orvik_vectors(1, c.count(append_full)); }},
       {"std::vector, system", [](const config& c) { return std_vectors<sys_vec>(1, c.count(append_full)); }},
       {"std::vector, komalloc", [](const config& c) { return std_vectors<ko_vec>(1, c.count(append_full)); }}},
      {"8 vectors in turn",
       {"orvik::vector", [](const config& c) { return orvik_vectors(turn_vectors, c.count(turn_full)); }},
       {"std::vector, system",
        [](const config& c) { return std_vectors<sys_vec>(turn_vectors, c.count(turn_full)); }},
       {"std::vector, komalloc",
        [](const config& c) { return std_vectors<ko_vec>(turn_vectors, c.count(turn_full)); }}},
      {"list build+destroy",
       {"orvik::list", [](const config& c) { return orvik_nodes(c.count(list_full)); }},
       {"malloc/free per node",
        [](const config& c) { return node_per_call<system_malloc, system_free>(c.count(list_full)); }},
       {"komalloc/kofree per node",
        [](const config& c) { return node_per_call<komalloc, kofree>(c.count(list_full)); }}},
  };
  std::printf("Containers (%zu appends; %zu vectors x %zu; %zu nodes):\n\n", cfg.count(append_full), turn_vectors,
              cfg.count(turn_full), cfg.count(list_full));
  std::puts("| workload | ours | ms | bytes copied | system | ms | bytes copied | system/ours | komalloc | ms | bytes copied | komalloc/ours |");
  std::puts("|---|---|---:|---:|---|---:|---:|---:|---|---:|---:|---:|");
  for (const row& r : rows) {
    std::vector<double> t[3];
    double copied[3] = {0, 0, 0};
    const contender* c[3] = {&r.ours, &r.system, &r.komalloc};
    for (int round = 0; round < cfg.rounds; round++)
      for (int k = 0; k < 3; k++) {
        int i = (round + k) % 3;
        container_sample s = in_fresh_process<container_sample>([&] { return c[i]->run(cfg); });
        t[i].push_back(s.ms);
        copied[i] = s.bytes_copied;
      }
    double m[3];
    for (int i = 0; i < 3; i++) m[i] = median_of(t[i]);
    std::printf("| %s | %s | %.1f | %.0f | %s | %.1f | %.0f | %.2f | %s | %.1f | %.0f | %.2f |\n", r.name,
                c[0]->name, m[0], copied[0], c[1]->name, m[1], copied[1], m[1] / m[0], c[2]->name, m[2],
                copied[2], m[2] / m[0]);
  }
  std::puts("");
  std::puts("Times are medians over the rounds, in milliseconds, each run in a fresh process; a ratio\n"
            "above 1 means ours is faster. The global heap grows in units of 128 KiB here, as the C\n"
            "library's allocator does.");
  std::puts("");
}

}  // namespace bench
