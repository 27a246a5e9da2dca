// Programs that know nothing of komalloc, run with the drop-in library
// preloaded: their allocations are ours, the environment tunes the heap, a
// value that cannot be used gets one warning line and the default, the
// settings can be printed at start-up and the statistics at exit, and an
// out-of-memory episode does not leave large requests failing.
#include "child_process.h"
#include "komalloc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

using namespace ko::dropin_test;

namespace {

constexpr size_t MiB = size_t(1) << 20;

struct figures {
  size_t growth = 0;
  int heap600k = -1;
  int trimmed = -1;
};

figures figures_of(const child_result& r) {
  figures f;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(sscanf(r.out.c_str(), "growth=%zu heap600k=%d trimmed=%d", &f.growth, &f.heap600k, &f.trimmed), 3)
      << r.out;
  return f;
}

// A small program faults in one 64 KiB window of the library's code: what
// nearly every program runs lies together at the start of the text, and the
// kernel maps the pages around each fault. A start-up or common path that
// leaves that group shows here as a second window.
TEST(Preload, ASmallProgramFaultsInOneWindowOfTheLibrarysCode) {
#ifndef __OPTIMIZE__
  GTEST_SKIP() << "the layout checked is that of an optimized build";
#endif
  child_result r = run_probe("resident-code");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  long kib = -1;
  size_t at = r.out.find("code_kib=");
  ASSERT_NE(at, std::string::npos) << r.out;
  ASSERT_EQ(sscanf(r.out.c_str() + at, "code_kib=%ld", &kib), 1);
  EXPECT_GT(kib, 0);
  EXPECT_LE(kib, 64);
}

TEST(Preload, AProgramsAllocationsAreServedByTheGlobalHeap) {
  child_result r = run_probe("served");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
  EXPECT_EQ(r.err, "");
}

TEST(Preload, DefaultsAndEachSetting) {
  figures d = figures_of(run_probe("figures"));
  EXPECT_LT(d.growth, MiB);
  EXPECT_EQ(d.heap600k, 0);
  EXPECT_EQ(d.trimmed, 0);

  for (const char* v : {"1048576", "1024k", "1024K", "1m", "1M"}) {
    SCOPED_TRACE(v);
    child_result r = run_probe("figures", {std::string("KOMALLOC_MMAP_THRESHOLD=") + v});
    EXPECT_EQ(figures_of(r).heap600k, 1);
    EXPECT_EQ(r.err, "");
  }
  // The thread cache would keep the last blocks freed, next to the top.
  EXPECT_EQ(figures_of(run_probe("figures", {"KOMALLOC_TRIM_THRESHOLD=64k", "KOMALLOC_THREAD_CACHE=0"})).trimmed, 1);
  EXPECT_EQ(figures_of(run_probe("figures", {"KOMALLOC_TRIM_THRESHOLD=1g"})).trimmed, 0);

  figures g = figures_of(run_probe("figures", {"KOMALLOC_GRANULARITY=1m"}));
  EXPECT_GE(g.growth, MiB);
  EXPECT_EQ(g.growth % MiB, 0u);
}

TEST(Preload, AValueThatCannotBeUsedGetsOneWarningAndTheDefault) {
  figures d = figures_of(run_probe("figures"));
  struct bad_setting {
    const char* name;
    std::string value;
  };
  const bad_setting bad[] = {
      {"KOMALLOC_MMAP_THRESHOLD", "abc"},
      {"KOMALLOC_MMAP_THRESHOLD", ""},
      {"KOMALLOC_MMAP_THRESHOLD", "1mb"},
      {"KOMALLOC_MMAP_THRESHOLD", "99999999999999999999"},
      {"KOMALLOC_MMAP_THRESHOLD", "20000000000g"},
      {"KOMALLOC_TRIM_THRESHOLD", "-5"},
      {"KOMALLOC_TRIM_THRESHOLD", " 64k"},
      {"KOMALLOC_GRANULARITY", "3000"},  // not a power of two
      {"KOMALLOC_GRANULARITY", "1k"},    // below the page size
      {"KOMALLOC_STATS", "yes"},
      {"KOMALLOC_STATS", "10"},
      {"KOMALLOC_VERBOSE", "yes"},
      {"KOMALLOC_USE_BREAK", "yes"},
      {"KOMALLOC_GRANULARITY", std::string(5000, '7')},
  };
  for (const bad_setting& b : bad) {
    SCOPED_TRACE(testing::Message() << b.name << "=" << b.value.substr(0, 50));
    child_result r = run_probe("figures", {std::string(b.name) + "=" + b.value});
    figures f = figures_of(r);
    EXPECT_EQ(f.growth, d.growth);
    EXPECT_EQ(f.heap600k, d.heap600k);
    EXPECT_EQ(f.trimmed, d.trimmed);
    std::vector<std::string> lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_EQ(lines[0].rfind(std::string("komalloc: ") + b.name + "=", 0), 0u) << lines[0];
    EXPECT_LE(lines[0].size(), 160u);
  }
  // One line for each bad variable; the good one still holds.
  child_result r = run_probe("figures", {"KOMALLOC_MMAP_THRESHOLD=1m", "KOMALLOC_GRANULARITY=x", "KOMALLOC_STATS=2"});
  EXPECT_EQ(figures_of(r).heap600k, 1);
  EXPECT_EQ(lines_of(r.err).size(), 2u) << r.err;
}

// Every variable the library reads, in the order the settings are shown.
const std::vector<std::string> setting_names = {
    "KOMALLOC_TRIM_THRESHOLD", "KOMALLOC_MMAP_THRESHOLD", "KOMALLOC_GRANULARITY", "KOMALLOC_STATS",
    "KOMALLOC_VERBOSE",        "KOMALLOC_THREAD_CACHE",   "KOMALLOC_MEDIUM_CACHE", "KOMALLOC_USE_BREAK",
    "KOMALLOC_ARENAS",         "KOMALLOC_PURGE_DELAY"};

// The names of a report's settings, sorted.
std::vector<std::string> names_of(const statistics_report& r) {
  std::vector<std::string> names;
  for (const auto& [name, value] : r.settings) names.push_back(name);
  return names;
}

// Which process: the first line names the version, the pid and the program.
void expect_process_line(const std::string& line, const char* what) {
  std::regex shape(std::string("komalloc ") + KOMALLOC_VERSION + " " + what + ", pid [1-9][0-9]* \\(dropin_probe\\)");
  EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

// The report reaches standard error even from a program that closed it: the
// process, every setting in effect and the figures, each once.
TEST(Preload, StatisticsAtExit) {
  std::vector<std::string> sorted_names = setting_names;
  std::sort(sorted_names.begin(), sorted_names.end());
  for (const char* program : {"figures", "closed"}) {
    SCOPED_TRACE(program);
    child_result on = run_probe(program, {"KOMALLOC_STATS=1"});
    EXPECT_EQ(on.exit_code, 0);
    std::vector<statistics_report> reports = reports_in(on.err);
    ASSERT_EQ(reports.size(), 1u) << on.err;
    EXPECT_EQ(on.err.rfind("komalloc ", 0), 0u) << on.err;
    expect_process_line(reports[0].first_line, "statistics");
    EXPECT_EQ(names_of(reports[0]), sorted_names);
    EXPECT_EQ(reports[0].settings["KOMALLOC_STATS"], "1");
    std::vector<std::string> figures;
    for (const auto& [name, value] : reports[0].figures) figures.push_back(name);
    EXPECT_EQ(figures, (std::vector<std::string>{"cached bytes", "free bytes", "in use bytes", "max system bytes",
                                                 "system bytes"}));
    EXPECT_EQ(lines_of(on.err).size(), 2 + setting_names.size() + figures.size()) << on.err;
  }

  child_result off = run_probe("figures", {"KOMALLOC_STATS=0"});
  EXPECT_EQ(off.exit_code, 0);
  EXPECT_EQ(off.err, "");
}

// A program that freed everything holds nothing in use: its blocks wait in
// the thread caches (one of a thread still running at exit), and what is
// left in use is what the C library keeps of the second thread (its TLS
// vector), well under a page. The report the program prints first, before
// any allocation, holds nothing at all.
TEST(Preload, StatisticsTellBlocksInUseFromBlocksCached) {
  constexpr size_t KiB = 1024;
  for (bool cache : {true, false}) {
    SCOPED_TRACE(cache ? "thread cache on" : "thread cache off");
    child_result r = run_probe("freed", {"KOMALLOC_STATS=1", cache ? "KOMALLOC_THREAD_CACHE=1" : "KOMALLOC_THREAD_CACHE=0"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<statistics_report> reports = reports_in(r.err);
    ASSERT_EQ(reports.size(), 2u) << r.err;
    EXPECT_EQ(reports[0].figures["in use bytes"], 0u) << r.err;
    std::map<std::string, size_t>& f = reports[1].figures;
    EXPECT_LT(f["in use bytes"], 4 * KiB) << r.err;
    if (cache) {
      EXPECT_GE(f["cached bytes"], 256 * KiB) << r.err;
    } else {
      EXPECT_EQ(f["cached bytes"], 0u) << r.err;
    }
    EXPECT_LE(f["in use bytes"] + f["cached bytes"] + f["free bytes"], f["system bytes"]) << r.err;
    EXPECT_GE(f["in use bytes"] + f["cached bytes"] + f["free bytes"] + KiB, f["system bytes"]) << r.err;
  }
}

// KOMALLOC_VERBOSE=1 prints the settings in effect at start-up, once, before
// the program prints anything: each as its variable would set it, the
// defaults and what the environment changed alike.
TEST(Preload, VerbosePrintsTheSettingsInEffectAtStartUp) {
  struct start_up {
    std::vector<std::string> environment;
    std::map<std::string, std::string> shown;
  } cases[] = {
      {{"KOMALLOC_VERBOSE=1"},
       {{"KOMALLOC_MMAP_THRESHOLD", "256k (follows the mapped blocks freed)"},
        {"KOMALLOC_GRANULARITY", "128k"},
        {"KOMALLOC_VERBOSE", "1"},
        {"KOMALLOC_STATS", "0"},
        {"KOMALLOC_THREAD_CACHE", "1"},
        {"KOMALLOC_MEDIUM_CACHE", "1"}}},
      {{"KOMALLOC_VERBOSE=1", "KOMALLOC_MMAP_THRESHOLD=1048576", "KOMALLOC_TRIM_THRESHOLD=1000",
        "KOMALLOC_GRANULARITY=2m", "KOMALLOC_THREAD_CACHE=0", "KOMALLOC_USE_BREAK=0"},
       {{"KOMALLOC_MMAP_THRESHOLD", "1m"},  // set by the program: no longer follows
        {"KOMALLOC_TRIM_THRESHOLD", "1000"},
        {"KOMALLOC_GRANULARITY", "2m"},
        {"KOMALLOC_THREAD_CACHE", "0"},
        {"KOMALLOC_MEDIUM_CACHE", "0"},  // off with the thread cache
        {"KOMALLOC_USE_BREAK", "0"}}},
  };
  for (const start_up& c : cases) {
    SCOPED_TRACE(c.environment.back());
    child_result r = run_probe("figures", c.environment);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    statistics_report s = start_up_settings_in(r.err);
    expect_process_line(s.first_line, "settings");
    EXPECT_EQ(r.err.rfind("komalloc ", 0), 0u) << r.err;
    EXPECT_EQ(lines_of(r.err).size(), 1 + setting_names.size()) << r.err;
    std::vector<std::string> sorted_names = setting_names;
    std::sort(sorted_names.begin(), sorted_names.end());
    EXPECT_EQ(names_of(s), sorted_names);
    for (const auto& [name, value] : c.shown) EXPECT_EQ(s.settings[name], value) << name;
  }
  EXPECT_EQ(run_probe("figures", {"KOMALLOC_VERBOSE=0"}).err, "");
}

// The report never lands in a file of the program's own. A program that
// closes every descriptor above 2 and opens its data file gets the number
// of the library's copy of standard error back; one that makes its data
// file standard error redirects the name the report would use. The report
// goes to standard error as it was at start-up while a descriptor still
// names that file, and nowhere otherwise; the data file holds exactly what
// the program wrote.
TEST(Preload, StatisticsAtExitNeverWriteIntoAProgramsFile) {
  struct shape {
    const char* program;
    bool reported;
  } shapes[] = {
      {"data-closefrom", true},  // standard error is still the start-up file
      {"data-stderr", true},     // the copy still is
      {"data-both", false},      // neither is: the data file is on 2 and on the copy's number
  };
  for (const shape& s : shapes) {
    SCOPED_TRACE(s.program);
    char name[] = "/tmp/komalloc-data-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    child_result r = run_probe(s.program, {"KOMALLOC_STATS=1", std::string("PROBE_DATA_FILE=") + name});
    EXPECT_EQ(r.exit_code, 0);
    FILE* f = fopen(name, "r");
    ASSERT_NE(f, nullptr);
    std::string data;
    for (int c; (c = fgetc(f)) != EOF;) data += static_cast<char>(c);
    fclose(f);
    unlink(name);
    EXPECT_EQ(data, std::string(1000, 'd'));
    if (s.reported) {
      ASSERT_EQ(reports_in(r.err).size(), 1u) << r.err;
      EXPECT_EQ(r.err.rfind("komalloc ", 0), 0u) << r.err;
    } else {
      EXPECT_EQ(r.err, "");
    }
  }
}

// After running out of address space and freeing everything, the heap may
// still hold empty mapped segments that its next scan would release; a
// request that fails for want of room gives them back and is tried again.
TEST(Preload, AfterRunningOutOfMemoryLargeRequestsSucceedAgain) {
  child_result r = run_probe("oom");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  size_t held = 0;
  int engine = -1, served = -1;
  ASSERT_EQ(sscanf(r.out.c_str(), "held=%zu engine=%d malloc=%d", &held, &engine, &served), 3) << r.out;
  EXPECT_EQ(served, 1) << r.out;
}

}  // namespace
