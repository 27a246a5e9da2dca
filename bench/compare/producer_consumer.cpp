// Producers and consumers: half of the threads allocate messages of 32 B to
// 2 KiB (one in 32 up to 16 KiB) and write them, the other half read and free
// them, so every block is freed by a thread other than the one that
// allocated it. Each producer feeds one consumer through a ring of 1024
// slots. With one thread, or for the odd thread out, a thread produces a
// batch of 64 and then consumes it itself. An operation is one message.
#include "workload.h"

#include <thread>

namespace compare {
namespace {

constexpr size_t ring_slots = block_ring::capacity;
constexpr size_t solo_batch = 64;

using message = sized_block;
using ring = block_ring;

struct pc_run {
  ring* rings;  // one per producer-consumer pair
  rng* randoms;
};

size_t message_size(rng& r) {
  if (r.below(32) == 0) return r.between(2049, 16384);
  return r.between(32, 2048);
}

size_t pairs(int threads) { return size_t(threads) / 2; }

void run_producer(ring& q, rng& r, budget& b) {
  while (b.more()) {
    size_t tail = q.tail.load(std::memory_order_relaxed);
    while (tail - q.head.load(std::memory_order_acquire) == ring_slots) std::this_thread::yield();
    q.slots[tail % ring_slots] = new_block(message_size(r), uint8_t(tail));
    q.tail.store(tail + 1, std::memory_order_release);
    b.done++;
  }
  q.finished.store(true, std::memory_order_release);
}

void run_consumer(ring& q, thread_tally& t) {
  size_t head = q.head.load(std::memory_order_relaxed);
  for (;;) {
    size_t tail = q.tail.load(std::memory_order_acquire);
    if (head == tail) {
      if (q.finished.load(std::memory_order_acquire) && head == q.tail.load(std::memory_order_acquire))
        return;
      std::this_thread::yield();
      continue;
    }
    for (; head != tail; head++) t.checksum += free_block(q.slots[head % ring_slots]);
    q.head.store(head, std::memory_order_release);
  }
}

void run_alone(rng& r, budget& b, thread_tally& t) {
  message batch[solo_batch];
  while (b.more()) {
    size_t n = 0;
    while (n < solo_batch && b.more()) {
      batch[n++] = new_block(message_size(r), uint8_t(b.done));
      b.done++;
    }
    for (size_t i = 0; i < n; i++) t.checksum += free_block(batch[i]);
  }
}

void* create(int threads) {
  auto* run = new pc_run{new ring[pairs(threads)], new rng[size_t(threads)]};
  for (int i = 0; i < threads; i++) run->randoms[i] = rng(uint64_t(i) + 1);
  return run;
}

void setup(void*, int, int) {}

// Threads 0..pairs-1 produce for ring i, threads pairs..2*pairs-1 consume
// ring i - pairs; an odd last thread works alone.
void work(void* shared, int index, int threads, budget& b, thread_tally& t) {
  auto* run = static_cast<pc_run*>(shared);
  size_t i = size_t(index), p = pairs(threads);
  if (i < p)
    run_producer(run->rings[i], run->randoms[i], b);
  else if (i < 2 * p)
    run_consumer(run->rings[i - p], t);
  else
    run_alone(run->randoms[i], b, t);
}

void teardown(void*, int, int, thread_tally&) {}

void destroy(void* shared) {
  auto* run = static_cast<pc_run*>(shared);
  delete[] run->rings;
  delete[] run->randoms;
  delete run;
}

}  // namespace

const workload producer_consumer = {"prodcons", "producer threads allocate 32 B-16 KiB messages, consumer threads free them",
                                    create, setup, work, teardown, destroy};

}  // namespace compare
