// komalloc_bench: the same workloads on this library and on the C library's
// allocator, in one process, interleaved round by round with the order
// alternating, so that machine noise falls on both alike. Prints the median
// of the rounds per workload and the ratio ours/system.
#include "harness.h"


#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

using namespace bench;

namespace {

// Sorts its own copy, so the caller's samples keep their round order. An even count averages the
// two middle values: {4, 1, 3, 2} gives 2.5. The vector must not be empty, since n / 2 - 1 would
// wrap around; main keeps rounds at 1 or more, so each list holds a sample.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string mib(double bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f MiB", bytes / (1024.0 * 1024.0));
  return buf;
}

// The precision is passed as an argument through %.*f, which lets time_value pick it by magnitude:
// 9.87 prints as 9.87, 45.62 as 45.6 and 123.4 as 123. Output beyond 31 characters is cut off.
std::string fixed(double v, int decimals) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Three significant digits or so, whatever the magnitude.
std::string time_value(double ns) { return fixed(ns, ns < 10 ? 2 : ns < 100 ? 1 : 0); }

void usage() {
  std::puts(
      "usage: komalloc_bench [--quick] [--rounds N] [--containers]\n"
      "  --quick       3 rounds with a fifth of the work (a few seconds)\n"
      "  --rounds N    rounds per workload (default 9)\n"
      "  --containers  only the container rows");
}

// Runs one workload in a child forked before any timing, so each heap starts
// from what a fresh process holds and earlier workloads leave nothing behind.
sample fresh_process_run(const std::function<sample(const config&)>& run, const config& cfg) {
  // The result crosses a pipe as raw bytes, which works because sample holds only plain numbers. A
  // child that fails yields a zeroed sample.
  return in_fresh_process<sample>([&] { return run(cfg); });
}

// Progress on a terminal only: a log file gets the tables alone.
void progress(const char* what, int round, int rounds) {
  if (!isatty(STDERR_FILENO)) return;
  // A call with round equal to rounds is the signal to wipe the line: it overwrites it with 40
  // blanks and returns to the first column.
  if (round < rounds)
    std::fprintf(stderr, "\r%s round %d/%d", what, round + 1, rounds);
  else
    std::fprintf(stderr, "\r%40s\r", "");
}

// Results of one workload, found at the same index as the workload itself. The vectors gain one
// time per round; the two samples are filled once.
struct row_samples {
  std::vector<double> ours, system;
  sample ours_memory, system_memory;
};

void single_thread_table(const config& cfg) {
  std::vector<workload> work = single_thread_workloads();
  std::vector<row_samples> samples(work.size());
  // This pass has to precede the timed rounds: those run in this process, and a child forked after
  // them would inherit the heap they left behind.
  for (size_t w = 0; w < work.size(); w++) {
    if (!work[w].measures_memory) continue;
    samples[w].ours_memory = fresh_process_run(work[w].ours, cfg);
    samples[w].system_memory = fresh_process_run(work[w].system, cfg);
  }
  for (int round = 0; round < cfg.rounds; round++) {
    progress("single-threaded", round, cfg.rounds);
    for (size_t w = 0; w < work.size(); w++) {
      auto record = [&](bool ours) {
        sample s = ours ? work[w].ours(cfg) : work[w].system(cfg);
        (ours ? samples[w].ours : samples[w].system).push_back(s.ns_per_op);
      };
      // Adding w flips the order between neighbouring workloads as well as between rounds: in
      // round 0 workload 0 runs ours first and workload 1 the system first, and round 1 swaps
      // both.
      bool ours_first = (round + w) % 2 == 0;
      record(ours_first);
      record(!ours_first);
    }
  }
  progress("", cfg.rounds, cfg.rounds);

  std::puts("| workload | unit | komalloc | system | ours/system | memory komalloc | memory system | ours/system |");
  std::puts("|---|---|---:|---:|---:|---:|---:|---:|");
  std::vector<std::string> notes;
  for (size_t w = 0; w < work.size(); w++) {
    const workload& wl = work[w];
    double ours = median(samples[w].ours), system = median(samples[w].system);
    // The row format ends without a closing bar, so mem has to supply the last three cells and
    // their bars, even when they are empty.
    std::string mem = "| | |";
    if (wl.measures_memory) {
      double om = double(samples[w].ours_memory.footprint);
      double sm = double(samples[w].system_memory.footprint);
      // A zero system footprint, as a failed child reports, prints a dash instead of dividing by
      // zero.
      mem = mib(om) + " | " + mib(sm) + " | " + (sm > 0 ? fixed(om / sm, 2) : "-") + " |";
      notes.push_back(wl.name + ": " + mib(double(samples[w].ours_memory.requested)) +
                      " requested while measured");
    }
    std::printf("| %s | %s | %s | %s | %.2f | %s\n", wl.name.c_str(), wl.unit.c_str(),
                time_value(ours).c_str(), time_value(system).c_str(), ours / system, mem.c_str());
  }
  std::puts("");
  std::puts("Times are medians over the rounds; ours/system below 1 means komalloc is faster.");
  std::puts("Memory: what each allocator holds from the system while the workload's blocks are\n"
            "live, measured once in a fresh process per heap.");
  for (const std::string& n : notes) std::printf("  %s\n", n.c_str());
  std::puts("");
}

void thread_table(const config& cfg) {
  const int counts[] = {1, 2, 4, 8};
  const thread_heap heaps[] = {thread_heap::global, thread_heap::separate, thread_heap::system};
  std::vector<double> tput[4][3];
  for (int round = 0; round < cfg.rounds; round++) {
    progress("threaded", round, cfg.rounds);
    for (int c = 0; c < 4; c++)
      for (int k = 0; k < 3; k++) {
        // Rotates which heap goes first, yet visits each of the three once per thread count: round
        // 0 with c = 1 runs heaps 1, 2, 0. Storing by h keeps the table columns fixed whatever the
        // order.
        int h = (round + c + k) % 3;
        tput[c][h].push_back(thread_churn(heaps[h], counts[c], cfg));
      }
  }
  progress("", cfg.rounds, cfg.rounds);

  std::puts("| threads | global heap Mops/s | heap per thread Mops/s | system Mops/s | global/system | per thread/system |");
  std::puts("|---:|---:|---:|---:|---:|---:|");
  double m[4][3];
  for (int c = 0; c < 4; c++) {
    for (int h = 0; h < 3; h++) m[c][h] = median(tput[c][h]);
    // Throughput is inverted into a time ratio by putting the system on top: 50 Mops/s for ours
    // against 40 for the system prints 0.80.
    std::printf("| %d | %.1f | %.1f | %.1f | %.2f | %.2f |\n", counts[c], m[c][0], m[c][1], m[c][2],
                m[c][2] / m[c][0], m[c][2] / m[c][1]);
  }
  // Rows 3 and 0 are the 8-thread and 1-thread entries of counts, so changing that array means
  // changing these indices and the label.
  std::printf("| 8 vs 1 thread | %.2fx | %.2fx | %.2fx | | |\n", m[3][0] / m[0][0], m[3][1] / m[0][1],
              m[3][2] / m[0][2]);
  std::puts("");
  std::puts("One op is one free plus one allocation (16 B-512 B) against a live set of 1000 blocks per\n"
            "thread. The ratios are time ratios like above (system throughput / ours): below 1 means\n"
            "komalloc is faster. The last line is the throughput at 8 threads over that at 1 thread.");
}

}  // namespace

int main(int argc, char** argv) {
  config cfg;
  bool containers_only = false;
  // Options apply from left to right, so --quick after --rounds 5 sets the rounds back to 3, while
  // --rounds 5 after --quick keeps the smaller scale.
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      cfg.rounds = 3;
      cfg.scale = 0.2;
      cfg.thread_run_ms = 40;
    } else if (std::strcmp(argv[i], "--containers") == 0) {
      containers_only = true;
    } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      // Text that is not a number becomes 0 in atoi and is raised to 1. A trailing --rounds
      // without a value falls through to the usage text and exit status 2.
      cfg.rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      usage();
      return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
    }
  }
  uint64_t start = now_ns();
  // The CPUs this process may run on (its affinity), not the machine's.
  cpu_set_t cpus;
  int usable = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
  std::printf("komalloc_bench: %d rounds, order alternating each round, %d usable CPUs\n\n", cfg.rounds, usable);
  if (!containers_only) {
    single_thread_table(cfg);
    thread_table(cfg);
    std::puts("");
  }
  // Comes last because it raises the global heap's growth unit for the whole process, which would
  // otherwise carry over into the tables above.
  container_table(cfg);
  std::printf("\ntotal time %.1f s\n", double(now_ns() - start) / 1e9);
  return 0;
}
