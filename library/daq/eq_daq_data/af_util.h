// Small helpers the units of both libraries share. Private: not installed,
// and no public header includes it.
#ifndef AF_UTIL_H
#define AF_UTIL_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <exception>
#include <new>
#include <vector>

#include "daq_server_util_def.h"
#include "eq_data_cache.h"

namespace af_util {

// Running out of memory. Both libraries report it through the results
// their interfaces document (EQCACHE_ERROR_NEW, DAQ_MON_FAILED, -1 or -2,
// true) and never throw:
//  - single objects are made with nothrow new or malloc and checked;
//  - every growth of a standard vector goes through make_room or append
//    below. After a successful make_room(v, n), n push_backs of pointers or
//    plain values allocate nothing and cannot fail, which is how code under
//    the cache lock grows its lists;
//  - the containers' setters and copies (EqData), and std::string, report
//    running out of memory by throwing std::bad_alloc, as the standard
//    library does: the code that calls them in bulk (under the cache lock,
//    the document writers, connect's request and server list, the
//    transport made by EqDAQdata's constructor) runs inside out_of_memory,
//    which turns that into a result.
// These three helpers are the only places that meet an exception.

// Runs `fn`; true when it ran out of memory (std::bad_alloc), after which
// what fn was filling is valid but incomplete.
template <typename F>
inline bool out_of_memory(F&& fn) noexcept {
  try {
    fn();
  } catch (const std::bad_alloc&) {
    return true;
  }
  return false;
}

template <typename V>
inline bool make_room(V& v, size_t n = 1) noexcept {
  if (v.capacity() - v.size() >= n) return true;
  size_t want = v.size() + n;
  // Doubling, as push_back grows, keeps appends amortised constant.
  if (want < 2 * v.capacity()) want = 2 * v.capacity();
  try {
    v.reserve(want);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// Appends `x`; false (and `v` unchanged) when memory ran out.
template <typename V, typename T>
inline bool append(V& v, T x) noexcept {
  if (!make_room(v)) return false;
  v.push_back(x);
  return true;
}

// Appends an entry made by new_channel_entry; when the list cannot grow the
// entry is freed and the result is false.
inline bool append_entry(std::vector<daq_channel_entry*>& list, daq_channel_entry* e) {
  if (append(list, e)) return true;
  free(e->name);
  free(e);
  return false;
}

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
  if (append(list, c)) return true;
  free(c);
  return false;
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
