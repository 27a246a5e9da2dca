// Lines of text for standard error, built on the stack and written with one
// write(2): the library prints while the heap may be in any state (during
// start-up, at exit, from malloc_stats), so it uses neither stdio nor any
// allocation.
#pragma once

#include "core/platform.h"

#include <cstddef>

namespace ko {

class text_line {
 public:
  // Text past the line's capacity is dropped.
  text_line& add(const char* s) {
    while (*s != '\0' && length_ < capacity) buffer_[length_++] = *s++;
    return *this;
  }
  // At most n characters of s.
  text_line& add(const char* s, size_t n) {
    while (n-- != 0 && *s != '\0' && length_ < capacity) buffer_[length_++] = *s++;
    return *this;
  }
  // v in decimal, right-aligned in a field of width characters.
  text_line& add(size_t v, size_t width = 0) {
    char digits[20];
    size_t n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    for (size_t i = n; i < width && length_ < capacity; ++i) buffer_[length_++] = ' ';
    while (n != 0 && length_ < capacity) buffer_[length_++] = digits[--n];
    return *this;
  }
  // Ends the line and writes it to fd, standard error unless told.
  void write_out(int fd = STDERR_FILENO) {
    buffer_[length_++] = '\n';
    os_write_all(fd, buffer_, length_);
    length_ = 0;
  }

 private:
  static constexpr size_t capacity = 159;  // one byte stays for the newline
  char buffer_[capacity + 1];
  size_t length_ = 0;
};

// The one warning of a setting that cannot be used: its name, its value (at
// most 40 characters of it) and what is wrong, on standard error.
inline void warn_setting(const char* name, const char* value, const char* problem) {
  text_line line;
  line.add("komalloc: ").add(name).add("=").add(value, 40).add(" ").add(problem).add("; the default stays").write_out();
}

}  // namespace ko
