// ko_compare_workload: runs one comparison workload with whatever allocator
// the process was started with.
//   ko_compare_workload NAME THREADS (--ops N | --seconds S)
// With --ops every thread does N operations and the caller times the whole
// process; with --seconds the threads run for that long and the printed
// operation count over the printed time is the throughput.
#include "workload.h"

#include <cmath>
#include <thread>
#include <vector>

namespace compare {

// Runs the workload named on the command line: main builds shared state through the workload's
// create, then starts threads that each run setup and wait at a gate until all are ready. The
// clock covers the work from the gate's opening to the last join. Operation counts and checksums
// gather in one tally per thread and are summed after the joins. The block helpers tag memory on
// allocation and check the tag on free, which also makes the program touch what it allocates.
uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

size_t rng::log_between(size_t lo, size_t hi) {
  // Uniform in the logarithm, so equal ratios are equally likely: for 1024 to 1048576 a draw of
  // 0.5 lands near 32768. Both bounds must be above zero, and the clamp catches rounding in exp
  // and log.
  double l = std::log(double(lo)), h = std::log(double(hi));
  size_t n = size_t(std::exp(l + (h - l) * unit()));
  return n < lo ? lo : n > hi ? hi : n;
}

size_t rng::power_law(size_t lo, size_t hi, double alpha) {
  // Inverts P(size > x) = (lo / x)^alpha: with lo 16 and alpha 0.7, a draw of 0.95 gives about
  // 1155. The cap is tested as a double because converting an oversized value to size_t is
  // undefined.
  double x = double(lo) * std::pow(1.0 - unit(), -1.0 / alpha);
  return x >= double(hi) ? hi : size_t(x);
}

void out_of_memory(size_t bytes) {
  std::fprintf(stderr, "ko_compare_workload: allocation of %zu bytes failed\n", bytes);
  std::abort();
}

namespace {
constexpr size_t written_whole = 1024;
}

void write_block(void* p, size_t bytes, uint8_t tag) {
  auto* b = static_cast<uint8_t*>(p);
  if (bytes <= written_whole) {
    std::memset(b, tag, bytes);
    return;
  }
  std::memset(b, tag, 64);
  for (size_t off = page_size; off < bytes; off += page_size) b[off] = tag;
  // read_block compares the first byte with this one, so it must carry the tag even when no page
  // step lands on it.
  b[bytes - 1] = tag;
}

uint64_t read_block(const void* p, size_t bytes) {
  auto* b = static_cast<const uint8_t*>(p);
  // Needs at least one byte, since a size of zero would wrap the index.
  if (b[0] != b[bytes - 1]) {
    std::fprintf(stderr, "ko_compare_workload: block of %zu bytes changed while live\n", bytes);
    std::abort();
  }
  return b[0];
}

sized_block new_block(size_t bytes, uint8_t tag) {
  sized_block b{checked(std::malloc(bytes), bytes), bytes};
  write_block(b.block, bytes, tag);
  return b;
}

uint64_t free_block(const sized_block& b) {
  uint64_t tag = read_block(b.block, b.size);
  std::free(b.block);
  return tag;
}

}  // namespace compare

using namespace compare;

namespace {

const workload* const all_workloads[] = {&churn,          &medium_churn, &power_law_mix,     &large_blocks,
                                          &realloc_growth, &server,       &producer_consumer, &remote_free};

int usage() {
  std::fprintf(stderr, "usage: ko_compare_workload NAME THREADS (--ops N | --seconds S)\nworkloads:\n");
  for (const workload* w : all_workloads) std::fprintf(stderr, "  %-18s %s\n", w->name, w->about);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return usage();
  const workload* w = nullptr;
  for (const workload* candidate : all_workloads)
    if (std::strcmp(candidate->name, argv[1]) == 0) w = candidate;
  int threads = std::atoi(argv[2]);
  run_limit limit;
  if (std::strcmp(argv[3], "--ops") == 0)
    limit.ops = std::strtoull(argv[4], nullptr, 10);
  else if (std::strcmp(argv[3], "--seconds") == 0)
    limit.seconds = std::strtod(argv[4], nullptr);
  // Written as !(seconds > 0) so that a NaN is refused along with zero and negatives.
  if (w == nullptr || threads < 1 || threads > 256 || (limit.ops == 0 && !(limit.seconds > 0)))
    return usage();

  void* shared = w->create(threads);
  stop_flag stop;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<thread_tally> tallies(static_cast<size_t>(threads));
  auto body = [&](int index) {
    w->setup(shared, index, threads);
    ready.fetch_add(1);
    while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
    budget b{limit, stop};
    w->work(shared, index, threads, b, tallies[size_t(index)]);
    tallies[size_t(index)].ops = b.done;
    // With a fixed operation count each thread frees its own live set, inside the measured time.
    if (limit.ops) w->teardown(shared, index, threads, tallies[size_t(index)]);
  };

  std::vector<std::thread> pool;
  for (int i = 0; i < threads; i++) pool.emplace_back(body, i);
  while (ready.load() < threads) std::this_thread::yield();
  uint64_t start = now_ns();
  go.store(true, std::memory_order_release);
  if (limit.seconds > 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(limit.seconds));
    stop.raised.store(true);
  }
  for (std::thread& t : pool) t.join();
  uint64_t end = now_ns();

  // A timed run frees its live sets after the clock stops: what is measured
  // there is the steady state, not the exit.
  thread_tally total;
  for (int i = 0; i < threads; i++) {
    // All threads are joined, so these frees run one after another on the main thread.
    if (!limit.ops) w->teardown(shared, i, threads, tallies[size_t(i)]);
    total.ops += tallies[size_t(i)].ops;
    total.checksum += tallies[size_t(i)].checksum;
  }
  w->destroy(shared);
  std::printf("ops %llu seconds %.6f checksum %llu\n", static_cast<unsigned long long>(total.ops),
              double(end - start) / 1e9, static_cast<unsigned long long>(total.checksum));
  return 0;
}
