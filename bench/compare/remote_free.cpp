// Remote frees: every block is freed by a thread other than the one that
// allocated it. The threads stand in a circle; each allocates blocks of
// 16 B-4 KiB (every doubling equally likely), writes them and passes each
// to the next thread over a ring of 1024 slots, and every 32 blocks frees
// what the previous thread has passed to it. An operation is one block,
// counted by the thread that allocated it. With one thread the ring leads
// back to itself, so the program still runs, but nothing crosses threads.
#include "workload.h"

#include <thread>

namespace compare {
namespace {

constexpr size_t ring_slots = block_ring::capacity;
constexpr uint64_t drain_every = 32;

using message = sized_block;
using ring = block_ring;

// The producer's side of a thread's outgoing ring: it keeps its own tail and
// the head as last read, and reads the consumer's head again only when that
// copy says the ring is full.
struct alignas(64) worker {
  size_t tail = 0;        // what this thread has pushed into its outgoing ring
  size_t seen_head = 0;   // the outgoing ring's head when last read
  rng random{0};
};

struct remote_run {
  int threads;
  ring* rings;  // ring i carries blocks from thread i to thread i + 1
  worker* workers;
};

size_t block_size(rng& r) { return r.log_between(16, 4096); }

ring& incoming(remote_run& run, int index) { return run.rings[(index + run.threads - 1) % run.threads]; }

// Frees everything the previous thread has passed so far; returns how many.
size_t drain(ring& in, thread_tally& t) {
  size_t head = in.head.load(std::memory_order_relaxed);
  size_t tail = in.tail.load(std::memory_order_acquire);
  for (size_t i = head; i != tail; i++) t.checksum += free_block(in.slots[i % ring_slots]);
  if (tail != head) in.head.store(tail, std::memory_order_release);
  return tail - head;
}

void* create(int threads) {
  auto* run = new remote_run{threads, new ring[size_t(threads)], new worker[size_t(threads)]};
  for (int i = 0; i < threads; i++) run->workers[i].random = rng(uint64_t(i) + 1);
  return run;
}

void setup(void*, int, int) {}

void work(void* shared, int index, int, budget& b, thread_tally& t) {
  remote_run& run = *static_cast<remote_run*>(shared);
  worker& w = run.workers[index];
  ring& out = run.rings[index];
  ring& in = incoming(run, index);
  while (b.more()) {
    message m = new_block(block_size(w.random), uint8_t(b.done));
    // A full ring waits for the next thread; freeing what reached this one
    // meanwhile keeps a circle of full rings moving.
    while (w.tail - w.seen_head == ring_slots) {
      w.seen_head = out.head.load(std::memory_order_acquire);
      if (w.tail - w.seen_head == ring_slots && drain(in, t) == 0) std::this_thread::yield();
    }
    out.slots[w.tail % ring_slots] = m;
    out.tail.store(++w.tail, std::memory_order_release);
    if (++b.done % drain_every == 0) drain(in, t);
  }
  // The previous thread may still be passing blocks (a fixed-work run whose
  // threads finish at different times, or the last ones of a timed run):
  // free them until it is done, so that it never waits on a full ring.
  out.finished.store(true, std::memory_order_release);
  for (;;) {
    bool done = in.finished.load(std::memory_order_acquire);
    if (drain(in, t) == 0) {
      if (done) return;
      std::this_thread::yield();
    }
  }
}

void teardown(void*, int, int, thread_tally&) {}

void destroy(void* shared) {
  auto* run = static_cast<remote_run*>(shared);
  delete[] run->rings;
  delete[] run->workers;
  delete run;
}

}  // namespace

const workload remote_free = {"remote", "threads allocate 16 B-4 KiB and pass every block to the next thread, which frees it",
                              create, setup, work, teardown, destroy};

}  // namespace compare
