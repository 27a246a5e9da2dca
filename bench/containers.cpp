// Container workloads: what growing in place and carving nodes in batches
// save next to the ordinary way of building the same containers.
//
//   append         one vector, elements of 8, 16 or 24 bytes appended one
//                  at a time (the same 80 MB of elements in each row)
//   in turn        several vectors appended round-robin, so each one's
//                  forward growth is often blocked by a neighbour
//   list           a list built node by node and destroyed
//
// The vector rows compare orvik::vector (the allocation command) with
// std::vector on the C library's malloc and on komalloc, and with a C array
// grown by doubling through the C library's realloc, which remaps a large
// block rather than copying it: the best a program can do without the
// extension. The list row compares orvik::list (nodes in batches, one
// release call) with one malloc/free and one komalloc/kofree per node.
// Each run reports its time, the bytes its growth copied and the page
// faults it took (minor faults, from getrusage, around the run).
#include "harness.h"

#include "../examples/orvik_list.hpp"
#include "../examples/orvik_vector.hpp"

#include <sys/resource.h>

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

// Elements of the vector rows: 8, 16 and 24 bytes, built from the index.
template <size_t words>
struct element {
  uint64_t w[words];
  static element of(size_t i) {
    element e;
    for (size_t k = 0; k < words; k++) e.w[k] = i + k;
    return e;
  }
};

struct container_sample {
  double ms = 0;
  double bytes_copied = 0;
  double faults = 0;
};

long minor_faults() {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// Times run() and counts the page faults it takes; run returns the bytes
// its growth copied.
template <class Run>
container_sample measured(Run run) {
  long faults = minor_faults();
  uint64_t start = now_ns();
  double copied = run();
  double ms = double(now_ns() - start) / 1e6;
  return {ms, copied, double(minor_faults() - faults)};
}

// std::vector appends, counting the bytes each reallocation copies (the old
// size, which push_back reallocates at).
template <class V>
container_sample std_vectors(size_t vectors, size_t per_vector) {
  using T = typename V::value_type;
  return measured([&] {
    std::vector<V> vs(vectors);
    double copied = 0;
    for (size_t i = 0; i < per_vector; i++)
      for (V& v : vs) {
        if (v.size() == v.capacity()) copied += double(v.size() * sizeof(T));
        v.push_back(T::of(i));
      }
    for (V& v : vs) escape(v.data());
    return copied;
  });
}

template <class T>
container_sample orvik_vectors(size_t vectors, size_t per_vector) {
  return measured([&] {
    std::vector<orvik::vector<T>> vs(vectors);
    for (size_t i = 0; i < per_vector; i++)
      for (auto& v : vs) v.push_back(T::of(i));
    double copied = 0;
    for (auto& v : vs) {
      escape(v.data());
      copied += double(v.counts().bytes_moved);
    }
    return copied;
  });
}

// A C array grown by doubling with the C library's realloc. A move of a
// block the C library did not map is a copy; a mapped block (the mapped
// bit of its chunk header, the word before the block) is remapped, its
// pages moved, so its moves copy nothing.
template <class T>
struct realloc_array {
  T* data = nullptr;
  size_t size = 0, capacity = 0;
  double copied = 0;
  void push_back(const T& v) {
    if (size == capacity) {
      size_t grown = capacity ? 2 * capacity : 4;
      bool mapped = data != nullptr && (reinterpret_cast<const size_t*>(data)[-1] & 2) != 0;
      T* p = static_cast<T*>(std::realloc(data, grown * sizeof(T)));
      if (p == nullptr) std::abort();
      if (p != data && data != nullptr && !mapped) copied += double(size * sizeof(T));
      data = p;
      capacity = grown;
    }
    data[size++] = v;
  }
};

template <class T>
container_sample realloc_arrays(size_t vectors, size_t per_vector) {
  return measured([&] {
    std::vector<realloc_array<T>> vs(vectors);
    for (size_t i = 0; i < per_vector; i++)
      for (auto& v : vs) v.push_back(T::of(i));
    double copied = 0;
    for (auto& v : vs) {
      escape(v.data);
      copied += v.copied;
      std::free(v.data);
    }
    return copied;
  });
}

struct node {
  node* next;
  uint64_t value;
};

template <void* (*alloc)(size_t), void (*release)(void*)>
container_sample node_per_call(size_t nodes) {
  return measured([&] {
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
    return 0.0;
  });
}

void* system_malloc(size_t n) { return std::malloc(n); }
void system_free(void* p) { std::free(p); }

container_sample orvik_nodes(size_t nodes) {
  return measured([&] {
    orvik::list<uint64_t> l(4096);
    for (size_t i = 0; i < nodes; i++) l.push_front(i);
    escape(&l.front());
    return 0.0;
  });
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

constexpr int most_contenders = 4;

struct row {
  const char* name;
  int count;
  contender c[most_contenders];  // c[0] is ours
};

constexpr size_t append_full = 10000000;  // 8-byte elements; 80 MB in every append row
constexpr size_t turn_vectors = 8;
constexpr size_t turn_full = 1250000;
constexpr size_t list_full = 1000000;

using e8 = element<1>;
using e16 = element<2>;
using e24 = element<3>;

// A vector row: the four vectors, of elements T.
template <class T, size_t vectors, size_t per_vector>
row vector_row(const char* name) {
  return {name,
          4,
          {{"orvik::vector", [](const config& c) { return orvik_vectors<T>(vectors, c.count(per_vector)); }},
           {"std::vector, C library",
            [](const config& c) { return std_vectors<std::vector<T>>(vectors, c.count(per_vector)); }},
           {"std::vector, komalloc",
            [](const config& c) {
              return std_vectors<std::vector<T, ko_allocator<T>>>(vectors, c.count(per_vector));
            }},
           {"realloc'd array, C library",
            [](const config& c) { return realloc_arrays<T>(vectors, c.count(per_vector)); }}}};
}

}  // namespace

void container_table(const config& cfg) {
  // The global heap grows by the shortfall rounded to its growth unit, one
  // page by default: a system call per page for a heap that fills page by
  // page. The C library's allocator grows by at least 128 KiB; the rows
  // give ours the same unit so that both pay alike for the system.
  komallopt(KO_M_GRANULARITY, 128 << 10);
  const row rows[] = {
      vector_row<e8, 1, append_full>("append 10 M x 8 B"),
      vector_row<e16, 1, append_full / 2>("append 5 M x 16 B"),
      vector_row<e24, 1, append_full / 3>("append 3.3 M x 24 B"),
      vector_row<e8, turn_vectors, turn_full>("8 vectors x 1.25 M x 8 B in turn"),
      {"list of 1 M nodes, built and destroyed",
       3,
       {{"orvik::list", [](const config& c) { return orvik_nodes(c.count(list_full)); }},
        {"malloc/free per node",
         [](const config& c) { return node_per_call<system_malloc, system_free>(c.count(list_full)); }},
        {"komalloc/kofree per node",
         [](const config& c) { return node_per_call<komalloc, kofree>(c.count(list_full)); }}}},
  };
  std::printf("Containers (scale %.2f of the counts named; %d rounds):\n\n", cfg.scale, cfg.rounds);
  std::puts("| workload | container | ms | time / ours | bytes copied | ours / this, copied | page faults |");
  std::puts("|---|---|---:|---:|---:|---:|---:|");
  for (const row& r : rows) {
    std::vector<double> t[most_contenders], f[most_contenders];
    double copied[most_contenders] = {};
    for (int round = 0; round < cfg.rounds; round++)
      for (int k = 0; k < r.count; k++) {
        int i = (round + k) % r.count;
        container_sample s = in_fresh_process<container_sample>([&] { return r.c[i].run(cfg); });
        t[i].push_back(s.ms);
        f[i].push_back(s.faults);
        copied[i] = s.bytes_copied;
      }
    double ours = median_of(t[0]);
    for (int i = 0; i < r.count; i++) {
      double m = median_of(t[i]);
      char share[32] = "";
      if (i != 0 && copied[i] > 0) std::snprintf(share, sizeof share, "%.4f", copied[0] / copied[i]);
      std::printf("| %s | %s | %.1f | %.2f | %.0f | %s | %.0f |\n", i == 0 ? r.name : "", r.c[i].name, m, m / ours,
                  copied[i], share, median_of(f[i]));
    }
  }
  std::puts("");
  std::puts("Times and page faults are medians over the rounds, each run in a fresh process; time / ours\n"
            "above 1 means ours is faster; ours / this, copied is the bytes ours copied over the bytes\n"
            "that container copied. The global heap grows in units of 128 KiB here, as the C library's\n"
            "allocator does.");
  std::puts("");
}

}  // namespace bench
