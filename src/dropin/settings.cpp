// Tuning from the environment, read once when the library is loaded, and
// the statistics report at exit.
//
// Allocations made before the library's start-up code runs (by the C
// library and the libraries loaded before it) are served with the
// defaults; the settings hold from then on. A value that cannot be used
// gets one line on standard error and the default stays: a mistyped
// variable must never stop a program.
#include "dropin/dropin.h"

#include "core/platform.h"
#include "core/text_line.h"
#include "heaps/tuning.h"

#include <unistd.h>

namespace ko::dropin {

namespace {

bool report_at_exit = false;
// Where the report at exit may go: the file that standard error names at
// start-up, and only that file. Standard error itself is written while it
// still names it; a close-on-exec copy of it is kept for the programs that
// close or redirect standard error before they exit. A program may also
// close every descriptor above 2 and open files of its own, which then get
// the copy's number: so the copy, too, is written only while it still names
// the file it was taken from, and a program's own file is never written.
bool report_file_known = false;
file_identity report_file;
int report_copy = -1;

bool names_report_file(int fd) {
  file_identity now;
  return fd >= 0 && os_file_identity(fd, &now) && now == report_file;
}

// A byte count: decimal digits, then optionally k, m or g (either case) for
// KiB, MiB or GiB. False for anything else, or a count beyond 64 bits.
bool parse_byte_count(const char* s, size_t* out) {
  if (*s < '0' || *s > '9') return false;
  size_t v = 0;
  for (; *s >= '0' && *s <= '9'; ++s)
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, size_t(*s - '0'), &v)) return false;
  unsigned shift = 0;
  switch (*s) {
    case 'k': case 'K': shift = 10; ++s; break;
    case 'm': case 'M': shift = 20; ++s; break;
    case 'g': case 'G': shift = 30; ++s; break;
    default: break;
  }
  if (*s != '\0' || v > (~size_t(0) >> shift)) return false;
  *out = v << shift;
  return true;
}

// Each setting applies its variable's value and returns null, or says what
// is wrong with it.
const char* set_parameter(int number, const char* value) {
  size_t v;
  if (!parse_byte_count(value, &v)) return "is not a byte count (digits, then k, m or g)";
  if (change_param(number, v) == 0) return "is not a power of two of at least the page size";
  return nullptr;
}

// A threshold set by the program stays where it is put.
const char* set_threshold(int number, const char* value) {
  const char* problem = set_parameter(number, value);
  if (problem == nullptr) keep_thresholds_fixed();
  return problem;
}

const char* set_trim_threshold(const char* value) { return set_threshold(KO_M_TRIM_THRESHOLD, value); }
const char* set_map_threshold(const char* value) { return set_threshold(KO_M_MMAP_THRESHOLD, value); }
const char* set_granularity(const char* value) { return set_parameter(KO_M_GRANULARITY, value); }

// A switch: 0 or 1. False for anything else.
bool parse_switch(const char* s, bool* out) {
  if ((s[0] != '0' && s[0] != '1') || s[1] != '\0') return false;
  *out = s[0] == '1';
  return true;
}

const char* set_report_at_exit(const char* value) {
  return parse_switch(value, &report_at_exit) ? nullptr : "is not 0 or 1";
}

// A switch read where it acts, possibly before this code runs:
// KOMALLOC_THREAD_CACHE by the thread cache when the first thread needs it.
// Here it is only checked, so that a malformed value is reported too.
// (KOMALLOC_USE_BREAK is read, and a malformed value reported, by the
// engine's start-up, in both libraries.)
const char* check_switch(const char* value) {
  bool on;
  return parse_switch(value, &on) ? nullptr : "is not 0 or 1";
}

struct setting {
  const char* name;
  const char* (*apply)(const char* value);
};

constexpr setting settings[] = {
    {"KOMALLOC_TRIM_THRESHOLD", set_trim_threshold},
    {"KOMALLOC_MMAP_THRESHOLD", set_map_threshold},
    {"KOMALLOC_GRANULARITY", set_granularity},
    {"KOMALLOC_STATS", set_report_at_exit},
    {"KOMALLOC_THREAD_CACHE", check_switch},
    {"KOMALLOC_MEDIUM_CACHE", check_switch},
};

[[gnu::constructor]] void read_settings() {
  set_up_heap_policy();
  for (const setting& s : settings) {
    const char* value = os_environment(s.name);
    if (value == nullptr) continue;
    if (const char* problem = s.apply(value)) warn_setting(s.name, value, problem);
  }
  if (report_at_exit && os_file_identity(STDERR_FILENO, &report_file)) {
    report_file_known = true;
    report_copy = os_copy_descriptor(STDERR_FILENO, 3);
  }
}

[[gnu::destructor]] void report_statistics_at_exit() {
  if (!report_file_known) return;
  if (names_report_file(STDERR_FILENO))
    print_statistics(STDERR_FILENO);
  else if (names_report_file(report_copy))
    print_statistics(report_copy);
}

}  // namespace

}  // namespace ko::dropin
