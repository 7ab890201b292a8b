// Small helpers the units of both libraries share. Private: not installed,
// and no public header includes it.
#ifndef AF_UTIL_H
#define AF_UTIL_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "daq_server_util_def.h"
#include "eq_data_cache.h"

namespace af_util {

// Copies at most size-1 bytes of `src` (null counts as empty) and
// terminates `dst`; a size of 0 leaves `dst` alone.
inline void copy_bounded(char* dst, size_t size, const char* src) {
  if (size == 0) return;
  const size_t n = src != nullptr ? strnlen(src, size - 1) : 0;
  if (n > 0) memcpy(dst, src, n);
  dst[n] = '\0';
}

// Appends a malloc'ed copy of the first `n` bytes of `s`, terminated, to
// `list`. False (and `list` unchanged) when memory ran out.
inline bool append_copy(std::vector<char*>& list, const char* s, size_t n) {
  char* c = static_cast<char*>(malloc(n + 1));
  if (c == nullptr) return false;
  memcpy(c, s, n);
  c[n] = '\0';
  list.push_back(c);
  return true;
}

inline bool append_copy(std::vector<char*>& list, const char* s) {
  return append_copy(list, s, strlen(s));
}

// A new channel entry (free with free(e->name), free(e)) holding a copy of
// the first `n` bytes of `name` and the given parameters (all zero when
// null); null when memory ran out. `name_failed` tells which allocation
// failed, for callers that say so.
inline daq_channel_entry* new_channel_entry(const char* name, size_t n, const kor5_chan_prms* prms,
                                            bool* name_failed = nullptr) {
  if (name_failed != nullptr) *name_failed = false;
  daq_channel_entry* e = static_cast<daq_channel_entry*>(calloc(1, sizeof(daq_channel_entry)));
  if (e == nullptr) return nullptr;
  e->name = static_cast<char*>(malloc(n + 1));
  if (e->name == nullptr) {
    if (name_failed != nullptr) *name_failed = true;
    free(e);
    return nullptr;
  }
  memcpy(e->name, name, n);
  e->name[n] = '\0';
  if (prms != nullptr) e->prms = *prms;
  return e;
}

// Releases a payload as the cache and the monitor copies build it: the
// decoded data (new), the slow block (malloc) and the holder (new).
inline void release_payload(EqData_dtype* d) {
  if (d == nullptr) return;
  delete d->data;
  free(d->slblock);
  delete d;
}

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

}  // namespace af_util

#endif
