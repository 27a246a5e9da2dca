// The replacement gives back the pages of memory freed in a burst: by
// itself, about a second after the burst while the program goes on with
// light work, unless the setting or mallopt turns that off; and at once
// when malloc_trim is called. Each case runs in a fresh copy of this
// program (the scenario below), whose resident size is its own to measure.
#include "child_process.h"
#include "komalloc.h"
#include "support/resident_size.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <sys/wait.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace ko::dropin_test;
using ko::test::resident_bytes;

namespace {

constexpr size_t MiB = size_t(1) << 20;

long environment_number(const char* name, long otherwise) {
  const char* v = getenv(name);
  return v != nullptr ? strtol(v, nullptr, 10) : otherwise;
}

// The scenario, run only in a copy started by the cases below
// (KO_PURGE_SCENARIO set): 48 MiB of 1 KiB blocks, written, then all but
// every 64th freed; then malloc_trim(0) if asked (KO_PURGE_TRIM), and light
// work (a block of 8 KiB taken and given back every millisecond) for up to
// KO_PURGE_WAIT_MS, until three quarters of what the burst added has left.
// With KO_PURGE_IN_THREAD all of it runs in a second thread, which takes
// its blocks from an arena when there are arenas. Prints what it grew by,
// what it kept at the end, after how long the memory left (-1: it did not),
// and malloc_trim's result (-1: not called).
void burst_and_light_work() {
  size_t before = resident_bytes();
  std::vector<void*> blocks(48 * 1024);
  for (void*& p : blocks) memset(p = malloc(1024), 0x5A, 1024);
  size_t grown = resident_bytes() - before;
  for (size_t i = 0; i < blocks.size(); ++i)
    if (i % 64 != 0) free(blocks[i]), blocks[i] = nullptr;
  int trimmed = getenv("KO_PURGE_TRIM") != nullptr ? malloc_trim(0) : -1;
  auto start = std::chrono::steady_clock::now();
  auto elapsed_ms = [&] {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  };
  long left_after = -1;
  long wait = environment_number("KO_PURGE_WAIT_MS", 3000);
  for (int step = 0; elapsed_ms() < wait; ++step) {
    if (step % 16 == 0 && resident_bytes() < before + grown / 4) {
      left_after = elapsed_ms();
      break;
    }
    void* p = malloc(8192);
    memset(p, 1, 8192);
    free(p);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  printf("grown=%zu kept=%zu left_after=%ld trimmed=%d\n", grown, resident_bytes() - before, left_after, trimmed);
  for (void* p : blocks) free(p);
}

TEST(PurgeScenario, Run) {
  if (getenv("KO_PURGE_SCENARIO") == nullptr) {
    GTEST_SKIP() << "run by the cases below";
  }
  long set_by_mallopt = environment_number("KO_PURGE_MALLOPT", -2);
  if (set_by_mallopt != -2) {
    ASSERT_EQ(mallopt(KO_M_PURGE_DELAY, static_cast<int>(set_by_mallopt)), 1);
  }
  if (getenv("KO_PURGE_IN_THREAD") != nullptr)
    std::thread(burst_and_light_work).join();
  else
    burst_and_light_work();
}

struct outcome {
  size_t grown = 0, kept = 0;
  long left_after = -2;
  int trimmed = -2;
};

outcome run_scenario(const std::vector<std::string>& environment) {
  std::vector<std::string> env = environment;
  env.push_back("KO_PURGE_SCENARIO=1");
  child_result r = run_preloaded("/proc/self/exe", {"--gtest_filter=PurgeScenario.Run"}, env);
  outcome o;
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  size_t at = r.out.find("grown=");
  EXPECT_NE(at, std::string::npos) << r.out;
  if (at != std::string::npos)
    sscanf(r.out.c_str() + at, "grown=%zu kept=%zu left_after=%ld trimmed=%d", &o.grown, &o.kept, &o.left_after,
           &o.trimmed);
  EXPECT_GE(o.grown, 40 * MiB) << r.out;
  return o;
}

TEST(Purge, ABurstLeavesAboutASecondLaterWithoutATrim) {
  const std::vector<std::string> settings[] = {
      {}, {"KOMALLOC_PURGE_DELAY=200"}, {"KOMALLOC_ARENAS=2", "KO_PURGE_IN_THREAD=1"}};
  for (const std::vector<std::string>& env : settings) {
    SCOPED_TRACE(env.empty() ? "defaults" : env[0]);
    outcome o = run_scenario(env);
    EXPECT_GE(o.left_after, 0);
    EXPECT_LT(o.kept, o.grown / 4);
    EXPECT_EQ(o.trimmed, -1);
  }
}

// Switched off, by the environment or by mallopt, nothing leaves until a
// trim; malloc_trim then gives the pages back at once, and says so.
TEST(Purge, SwitchedOffTheBurstStaysUntilATrim) {
  const std::vector<std::string> off[] = {
      {"KOMALLOC_PURGE_DELAY=0"}, {"KO_PURGE_MALLOPT=0"}, {"KO_PURGE_MALLOPT=0", "KOMALLOC_ARENAS=2", "KO_PURGE_IN_THREAD=1"}};
  for (const std::vector<std::string>& setting : off) {
    SCOPED_TRACE(setting[0]);
    std::vector<std::string> env = setting;
    env.push_back("KO_PURGE_WAIT_MS=1500");
    outcome o = run_scenario(env);
    EXPECT_EQ(o.left_after, -1);
    EXPECT_GT(o.kept, o.grown / 2);

    env.push_back("KO_PURGE_TRIM=1");
    outcome trimmed = run_scenario(env);
    EXPECT_EQ(trimmed.trimmed, 1);
    EXPECT_GE(trimmed.left_after, 0);  // at the first look, right after the trim
    EXPECT_LT(trimmed.left_after, 100);
  }
}

TEST(Purge, AValueThatCannotBeUsedGetsOneWarningAndTheDefault) {
  for (const char* v : {"abc", "", "-1", "3600001", "99999999999999999999", "1s"}) {
    SCOPED_TRACE(v);
    child_result r = run_probe("served", {std::string("KOMALLOC_PURGE_DELAY=") + v});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("KOMALLOC_PURGE_DELAY"), std::string::npos) << r.err;
  }
  child_result r = run_probe("served", {"KOMALLOC_PURGE_DELAY=3600000"});
  EXPECT_EQ(r.err, "");
}

TEST(Purge, MalloptTakesADelayUpToAnHour) {
  const struct {
    int value, result;
  } rows[] = {{-1, 0}, {3600001, 0}, {0, 1}, {1, 1}, {3600000, 1}, {1000, 1}};
  for (const auto& row : rows) EXPECT_EQ(mallopt(KO_M_PURGE_DELAY, row.value), row.result) << row.value;
}

// A thread that filled its cache in the burst and goes on with light work
// gives what its cache holds back once passes have run, so that the purge
// reaches it: the heaps' in-use bytes (which count cached blocks) fall by
// most of what the cache held.
TEST(Purge, AThreadsCacheGoesBackWhenThePassesFindTheHeapsIdle) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int code = 0;
    std::thread([&code] {
      // Blocks of every small size fill the cache; a burst of 1 KiB blocks
      // freed into the heap arms the policy.
      std::vector<void*> small, burst;
      for (int round = 0; round < 64; ++round)
        for (size_t n = 64; n <= 2000; n += 48) small.push_back(malloc(n));
      for (int i = 0; i < 8 * 1024; ++i) burst.push_back(malloc(1024));
      for (void* p : burst) free(p);
      for (void* p : small) free(p);
      std::vector<void*>().swap(small);
      std::vector<void*>().swap(burst);
      size_t full = mallinfo2().uordblks;
      auto start = std::chrono::steady_clock::now();
      while (std::chrono::steady_clock::now() - start < std::chrono::seconds(4)) {
        free(malloc(8192));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (mallinfo2().uordblks + 256 * 1024 < full) return;
      }
      code = 1;
    }).join();
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the cache was still full after 4 s";
}

}  // namespace
