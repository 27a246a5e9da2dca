// A server's pattern: every thread serves requests, each one allocating a
// block of a random size. Half of the blocks stay in the thread's live set
// of 4000 (replacing a random older one, which is freed); the other half are
// handed to a random other thread, which frees them: a response built here
// and sent from there. Hand-offs travel in batches of 32 through a locked
// inbox per thread, drained every 64 requests. With one thread the inbox is
// its own, so the same code runs without contention.
#include "workload.h"

#include <algorithm>
#include <mutex>

namespace compare {
namespace {

constexpr size_t live_per_thread = 4000;
constexpr size_t batch = 32;
constexpr size_t inbox_capacity = 8192;
constexpr uint64_t drain_every = 64;

using message = sized_block;

struct inbox {
  std::mutex lock;
  size_t count = 0;
  message items[inbox_capacity];
};

struct outbox {
  size_t count = 0;
  message items[batch];
};

struct worker {
  message live[live_per_thread];
  message drained[inbox_capacity];
  outbox* outboxes = nullptr;  // one per destination thread
  rng random{0};
};

struct server_run {
  int threads;
  inbox* inboxes;
  worker* workers;
};

// Three quarters small (16-256 B), a fifth medium (up to 4 KiB), the rest up
// to 64 KiB.
size_t request_size(rng& r) {
  size_t pick = r.below(20);
  if (pick < 15) return r.between(16, 256);
  if (pick < 19) return r.between(257, 4096);
  return r.between(4097, 65536);
}

// Moves an outbox into its destination's inbox; what does not fit is freed
// here, so a stalled receiver cannot make the sender wait.
void flush(server_run& run, outbox& out, int destination, thread_tally& t) {
  inbox& in = run.inboxes[destination];
  size_t kept = 0;
  {
    std::lock_guard<std::mutex> hold(in.lock);
    kept = std::min(out.count, inbox_capacity - in.count);
    std::memcpy(in.items + in.count, out.items, kept * sizeof(message));
    in.count += kept;
  }
  for (size_t i = kept; i < out.count; i++) t.checksum += free_block(out.items[i]);
  out.count = 0;
}

void drain(server_run& run, int index, thread_tally& t) {
  inbox& in = run.inboxes[index];
  worker& w = run.workers[index];
  size_t n;
  {
    std::lock_guard<std::mutex> hold(in.lock);
    n = in.count;
    std::memcpy(w.drained, in.items, n * sizeof(message));
    in.count = 0;
  }
  for (size_t i = 0; i < n; i++) t.checksum += free_block(w.drained[i]);
}

void* create(int threads) {
  return new server_run{threads, new inbox[size_t(threads)], new worker[size_t(threads)]};
}

void setup(void* shared, int index, int threads) {
  worker& w = static_cast<server_run*>(shared)->workers[index];
  w.random = rng(uint64_t(index) + 1);
  w.outboxes = new outbox[size_t(threads)];
  for (size_t i = 0; i < live_per_thread; i++) w.live[i] = new_block(request_size(w.random), uint8_t(i));
}

void work(void* shared, int index, int threads, budget& b, thread_tally& t) {
  server_run& run = *static_cast<server_run*>(shared);
  worker& w = run.workers[index];
  while (b.more()) {
    message m = new_block(request_size(w.random), uint8_t(b.done));
    if (w.random.below(2)) {
      int to = threads == 1 ? 0 : int((size_t(index) + 1 + w.random.below(size_t(threads) - 1)) % size_t(threads));
      outbox& out = w.outboxes[to];
      out.items[out.count++] = m;
      if (out.count == batch) flush(run, out, to, t);
    } else {
      message& slot = w.live[w.random.below(live_per_thread)];
      t.checksum += free_block(slot);
      slot = m;
    }
    if (++b.done % drain_every == 0) drain(run, index, t);
  }
}

void teardown(void* shared, int index, int threads, thread_tally& t) {
  server_run& run = *static_cast<server_run*>(shared);
  worker& w = run.workers[index];
  for (const message& m : w.live) t.checksum += free_block(m);
  for (int to = 0; to < threads; to++) flush(run, w.outboxes[to], to, t);
  delete[] w.outboxes;
  drain(run, index, t);
}

// Threads that finished early may have sent to inboxes that were already
// drained for the last time.
void destroy(void* shared) {
  auto* run = static_cast<server_run*>(shared);
  thread_tally ignored;
  for (int i = 0; i < run->threads; i++) drain(*run, i, ignored);
  delete[] run->workers;
  delete[] run->inboxes;
  delete run;
}

}  // namespace

const workload server = {"server", "threads allocate 16 B-64 KiB, keep half, hand half to other threads to free",
                         create, setup, work, teardown, destroy};

}  // namespace compare
