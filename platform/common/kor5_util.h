// Small helpers the stand-ins share. Private to them: not installed, and no
// header of platform/include includes it.
#ifndef KOR5_UTIL_H
#define KOR5_UTIL_H

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

namespace kor5util {

// A value of type T read at any alignment.
template <typename T>
inline T load(const void* p) {
  T v;
  memcpy(&v, p, sizeof v);
  return v;
}

// A 32-bit word read at any alignment, byte-reversed when `swap` is set.
inline uint32_t load_u32(const void* p, bool swap) {
  const uint32_t w = load<uint32_t>(p);
  return swap ? __builtin_bswap32(w) : w;
}

// The text "%d" prints for `v`, written into `buf` (printf costs more than
// the rest of an element of a document together).
inline const char* decimal_text(int v, char (&buf)[16]) {
  char* p = buf + sizeof buf;
  *--p = '\0';
  unsigned int u = v < 0 ? 0u - static_cast<unsigned int>(v) : static_cast<unsigned int>(v);
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) *--p = '-';
  return p;
}

// Copies at most size-1 bytes of `src` (null counts as empty) and
// terminates `dst`; a size of 0 leaves `dst` alone.
inline void copy_bounded(char* dst, size_t size, const char* src) {
  if (size == 0) return;
  const size_t n = src != nullptr ? strnlen(src, size - 1) : 0;
  if (n > 0) memcpy(dst, src, n);
  dst[n] = '\0';
}

// Monotonic clock in milliseconds.
inline int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The decimal number in the environment variable `name` when it is one
// from `lo` to `hi`; `def` when it is unset, empty, or anything else.
inline long env_number(const char* name, long lo, long hi, long def) {
  const char* s = getenv(name);
  if (s == nullptr || *s == '\0') return def;
  char* end = nullptr;
  errno = 0;
  long v = strtol(s, &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return def;
  return v;
}

}  // namespace kor5util

#endif
