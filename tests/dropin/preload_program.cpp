// A C++ program that knows nothing of komalloc, run with the drop-in
// library preloaded: the standard library's containers, threads that free
// each other's blocks, and std::bad_alloc and the new-handler, all on the
// preloaded heap.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

int main() {
  auto footprint = reinterpret_cast<size_t (*)()>(dlsym(RTLD_DEFAULT, "komalloc_footprint"));
  if (footprint == nullptr) {
    std::fputs("komalloc is not loaded\n", stderr);
    return 1;
  }
  size_t before = footprint();
  auto big = std::make_unique<char[]>(size_t(1) << 20);
  if (footprint() < before + (size_t(1) << 20)) return 2;
  big.reset();

  // In each round every thread fills a vector of strings and frees the one
  // its neighbour filled in the round before.
  constexpr int threads = 4;
  std::vector<std::vector<std::string>> filled[2];
  filled[0].resize(threads);
  filled[1].resize(threads);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::vector<std::string>>& now = filled[round % 2];
    std::vector<std::vector<std::string>>& before = filled[(round + 1) % 2];
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&now, &before, t, round] {
        before[(t + 1) % threads].clear();
        for (int i = 0; i < 2000; ++i)
          now[t].push_back(std::string(static_cast<size_t>(16 + (i * 37 + round) % 600), 'a'));
      });
    for (std::thread& th : pool) th.join();
    for (const auto& v : now)
      for (const std::string& s : v)
        if (s.find_first_not_of('a') != std::string::npos) return 3;
  }

  try {
    std::vector<char> impossible(size_t(1) << 62);
    return 4;
  } catch (const std::bad_alloc&) {
  }
  // The runtime the program brought is the one operator new asks for the
  // new-handler: it runs, and gives up here by removing itself.
  static int handler_calls = 0;
  std::set_new_handler([] {
    ++handler_calls;
    std::set_new_handler(nullptr);
  });
  try {
    void* impossible = ::operator new(size_t(1) << 62);
    ::operator delete(impossible);
    return 5;
  } catch (const std::bad_alloc&) {
  }
  if (handler_calls != 1) return 6;
  std::puts("ok");
  return 0;
}
