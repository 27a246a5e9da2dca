// Built against the installed headers: the example containers are found by
// the names users include, and their blocks go back to the heap. Prints
// "ok containers".
#include <orvik_list.hpp>
#include <orvik_vector.hpp>

#include <cstdint>
#include <cstdio>

int main() {
  {
    orvik::vector<uint64_t> v;
    for (uint64_t i = 0; i < 100000; i++) v.push_back(i);
    for (uint64_t i = 0; i < v.size(); i++)
      if (v[i] != i) return 1;
    orvik::list<int> l;
    for (int i = 0; i < 1000; i++) l.push_front(i);
    if (l.size() != 1000 || l.front() != 999) return 2;
  }
  if (!orvik_cont_all_deallocated()) return 3;
  std::puts("ok containers");
  return 0;
}
