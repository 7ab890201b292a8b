// Event record cache (EqEventStore) and event ingestion (DAQEqEventStore).
//
// Times are compared on one scale: seconds as a double, timeup + timelow /
// 1e6, which orders stamps across second boundaries and keeps microseconds
// exact for any epoch time. The tolerance max_time_diff of FindRecord(time)
// is therefore in seconds (101 s unless SetTimeDiff changes it).
#include "eq_data_cache.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <functional>
#include <new>
#include <string_view>

#include "af_diag.h"
#include "af_util.h"
#include "kor5_evutl.h"

namespace {

constexpr int kSeenBit = EQCACHE_FIND_NOTSEEN;
// Spares kept for the ingestion: records, and entries whose container holds
// at most kSpareMaxPayload bytes (larger payload buffers go back to
// EqData's own free list, the entry is kept without them), so that they
// hold little memory.
// Records: as many as the cache's depth, and at least this many. An
// application that empties a full cache in one go gives every record back;
// with fewer kept, it freed the rest on its thread while the receiver
// allocated as many anew on its own, and at a depth of 1000 that churn
// cost a stream of scalar events a fifth of its rate on a pair of cores
// that are far apart.
constexpr size_t kMinSpareRecords = 256;
// Enough entries for a record of thousands of channels, so that a wide
// event reuses what the last one left; the payload bytes they hold are
// bounded as a whole too.
constexpr size_t kMaxSpareEntries = 4096;
constexpr size_t kSpareMaxPayload = 4096;
constexpr size_t kMaxSpareBytes = 1 << 20;
// Subchannels and name/value pairs converted per block.
constexpr int kMaxSub = 128;

double seconds(const time_stamp& t) {
  return static_cast<double>(t.timeup) + static_cast<double>(t.timelow) / 1e6;
}

// Index of the record whose distance `dist` (signed; only positive counts)
// is smallest; on equal distances the record stored first. -1 when none.
template <typename Dist>
int nearest_ahead(const RecordList& cache, Dist dist) {
  int best = -1;
  decltype(dist(nullptr)) best_d{};
  for (size_t i = 0; i < cache.size(); i++) {
    auto d = dist(cache[i]);
    if (d > 0 && (best < 0 || d < best_d)) {
      best_d = d;
      best = static_cast<int>(i);
    }
  }
  return best;
}

uint64_t time_of(const eq_data_cache_record* r) { return record_time_key(r); }
uint32_t evnum_of(const eq_data_cache_record* r) { return record_evnum_key(r); }

// The first-stored record with the smallest key among those the seen flag
// of `how` lets through, for a list in order by that key: the first one
// let through, unless its key is `start` (then every later key is too).
template <typename K, typename Key>
int first_in_order(const RecordList& cache, int how, K start, Key key) {
  const int skip = (how & EQCACHE_FIND_NOTSEEN) != 0 ? kSeenBit : 0;
  for (size_t i = 0; i < cache.size(); i++) {
    const eq_data_cache_record* r = cache[i];
    if ((r->flags & skip) != 0) continue;
    return key(r) != start ? static_cast<int>(i) : -1;
  }
  return -1;
}

// Index of the record whose key is best by `better` among those that the
// seen flag of `how` lets through; -1 when none. A key must beat the best so
// far, which starts at `start`: on equal keys the record stored first wins,
// and a record whose key is `start` itself is never taken. The seen test is
// chosen once, so the loop is one load and compare per record.
template <typename K, typename Key, typename Better>
int best_index(const RecordList& cache, int how, K start, Key key, Better better) {
  const int skip = (how & EQCACHE_FIND_NOTSEEN) != 0 ? kSeenBit : 0;
  const size_t n = cache.size();
  eq_data_cache_record* const* recs = cache.data();
  size_t best = n;
  K best_k = start;
  for (size_t i = 0; i < n; i++) {
    const eq_data_cache_record* r = recs[i];
    K k = key(r);
    if (better(k, best_k) && (r->flags & skip) == 0) {
      best_k = k;
      best = i;
    }
  }
  return best < n ? static_cast<int>(best) : -1;
}

using af_util::load;

// Copies at most `max` characters of `src` (which need not be terminated
// within `avail` bytes) into `dst`, NUL-terminated.
void copy_name(char* dst, size_t max, const char* src, size_t avail) {
  size_t n = strnlen(src, avail);
  if (n > max) n = max;
  memcpy(dst, src, n);
  dst[n] = '\0';
}

// True when `dst` holds what copy_name(dst, max, src, avail) would write.
bool same_name(const char* dst, size_t max, const char* src, size_t avail) {
  size_t n = strnlen(src, avail);
  if (n > max) n = max;
  return memcmp(dst, src, n) == 0 && dst[n] == '\0';
}

// Writes a, sep and b one after another into dst of `size` bytes, cut to
// size - 1 characters: the fixed name buffers of the ingestion.
void join(char* dst, size_t size, const char* a, const char* sep, const char* b) {
  size_t n = 0;
  for (const char* part : {a, sep, b}) {
    size_t l = strlen(part);
    if (l > size - 1 - n) l = size - 1 - n;
    memcpy(dst + n, part, l);
    n += l;
  }
  dst[n] = '\0';
}

}  // namespace

// ---------------------------------------------------------------- record list

bool RecordList::push_back(value_type r) {
  if (head_ > 0 && slots_.size() == slots_.capacity()) {
    // Moves the records to the front of the storage, dropping the room.
    slots_.erase(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  if (!af_util::append(slots_, r)) return true;
  if (size() > 1) count_pair(size() - 2, +1);
  publish();
  return false;
}

// ---------------------------------------------------------------- settings

EqEventStore::EqEventStore(int dpth) : depth(dpth), max_time_diff(101.0f), depthinc(1000) {
  pthread_mutex_init(&room_lock, nullptr);
  pthread_condattr_t ca;
  pthread_condattr_init(&ca);
  // Wait limits are intervals: a change of the wall clock must not stretch them.
  pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
  pthread_cond_init(&room_cond, &ca);
  pthread_condattr_destroy(&ca);
  // Room for the spares up front, so that keeping one allocates nothing
  // under the lock (beyond the least number of spare records, the list
  // grows as a vector does, seldom); should it fail, each keep is checked
  // on its own.
  (void)spare_records.reserve(kMinSpareRecords);
  (void)spare_entries.reserve(kMaxSpareEntries);
}

EqEventStore::~EqEventStore() {
  CleanCache();
  pthread_cond_destroy(&room_cond);
  pthread_mutex_destroy(&room_lock);
}

void EqEventStore::notify_room() {
  // Read-modify-writes of room_waiters are ordered one after the other: if
  // this one comes first, the waiter's (which acquires it) sees the change
  // made before it; if the waiter's comes first, this sees the waiter and
  // wakes it.
  if (room_waiters.fetch_add(0, std::memory_order_acq_rel) == 0) return;
  pthread_mutex_lock(&room_lock);
  pthread_cond_broadcast(&room_cond);
  pthread_mutex_unlock(&room_lock);
}

void EqEventStore::WakeWaiters() {
  pthread_mutex_lock(&room_lock);
  pthread_cond_broadcast(&room_cond);
  pthread_mutex_unlock(&room_lock);
}

bool EqEventStore::WaitWhileFull(long ms, const std::atomic<int>* cancel) {
  struct timespec end;
  clock_gettime(CLOCK_MONOTONIC, &end);
  if (ms < 0) ms = 0;
  end.tv_sec += ms / 1000;
  end.tv_nsec += (ms % 1000) * 1000000L;
  if (end.tv_nsec >= 1000000000L) {
    end.tv_sec++;
    end.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&room_lock);
  room_waiters.fetch_add(1, std::memory_order_acq_rel);
  bool room = false;
  for (;;) {
    room = PeekNRecords() != depth.load();
    if (room || (cancel != nullptr && cancel->load() != 0)) break;
    // Spurious wake-ups and signals only lead to another look.
    if (pthread_cond_timedwait(&room_cond, &room_lock, &end) == ETIMEDOUT) {
      room = PeekNRecords() != depth.load();
      break;
    }
  }
  room_waiters.fetch_sub(1, std::memory_order_relaxed);
  pthread_mutex_unlock(&room_lock);
  return room;
}

void EqEventStore::lock() { mlock.lock(); }

void EqEventStore::unlock() { mlock.unlock(); }

bool EqEventStore::SetDepth(int dpth) {
  if (dpth <= 0) return true;
  {
    Guard held(this);
    depth.store(dpth);
  }
  notify_room();
  return false;
}

int EqEventStore::GetDepth() { return depth.load(); }

int EqEventStore::GetInc() { return depthinc.load(); }

int EqEventStore::SetInc(int d) {
  depthinc.store(d);
  return d;
}

void EqEventStore::SetTimeDiff(float df) {
  Guard held(this);
  max_time_diff = df;
}

bool EqEventStore::IsFull() { return static_cast<int>(cache.size()) == depth.load(); }

bool EqEventStore::IsEmpty() { return cache.empty(); }

int EqEventStore::GetNRecords(bool how) {
  if (how) lock();
  int n = static_cast<int>(cache.size());
  if (how) unlock();
  return n;
}

// ---------------------------------------------------------------- adding, removing

void EqEventStore::free_entry(eq_data_cache_entry* ent) {
  if (ent == nullptr) return;
  af_util::release_payload(ent->data);
  delete ent;
}

void EqEventStore::release_record(eq_data_cache_record* rec) {
  clean_record(rec, false);
  delete rec;
}

int EqEventStore::remove_at(int pos) {
  eq_data_cache_record* rec = cache[pos];
  cache.erase(static_cast<size_t>(pos));
  keep_spare_record(rec);
  notify_room();
  return 0;
}

bool EqEventStore::TakeRecord(eq_data_cache_record* rec) {
  if (rec == nullptr) return true;
  for (size_t i = 0; i < cache.size(); i++) {
    if (cache[i] == rec) {
      cache.erase(i);
      notify_room();
      return false;
    }
  }
  return true;
}

void EqEventStore::KeepSpares(eq_data_cache_record* const* recs, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (recs[i] != nullptr) keep_spare_record(recs[i]);
}

void EqEventStore::keep_spare_record(eq_data_cache_record* rec) {
  for (eq_data_cache_entry* ent : rec->entry) keep_spare(ent);
  // A spare record keeps its stale entry list until make_record empties it:
  // the application that removes records then only reads them, so that
  // the receiver, which fills the spares again, finds their memory still
  // in its own cache rather than in the application's.
  if (spare_records.size() >= max_spare_records() || !spare_records.push_back(rec)) delete rec;
}

size_t EqEventStore::max_spare_records() const {
  return std::max(kMinSpareRecords, static_cast<size_t>(std::max(depth.load(), 0)));
}

void EqEventStore::keep_spare(eq_data_cache_entry* ent) {
  EqData_dtype* d = ent != nullptr ? ent->data : nullptr;
  if (d == nullptr || d->data == nullptr || d->slblock != nullptr ||
      spare_entries.size() >= kMaxSpareEntries) {
    free_entry(ent);
    return;
  }
  size_t bytes = d->data->payload_bytes();
  if (bytes > kSpareMaxPayload || spare_bytes + bytes > kMaxSpareBytes) {
    // The payload goes back to EqData's free list; the entry is kept
    // without it, so that a record of large arrays allocates no entries.
    d->data->release_storage();
    bytes = 0;
  }
  if (!spare_entries.push_back(SpareEntry{ent, static_cast<uint32_t>(bytes)})) {
    free_entry(ent);
    return;
  }
  spare_bytes += bytes;
}

eq_data_cache_record* EqEventStore::make_record() {
  eq_data_cache_record* rec;
  if (!spare_records.empty()) {
    rec = spare_records.front();
    spare_records.pop_front();
    hint_spare_records();
  } else {
    rec = new (std::nothrow) eq_data_cache_record;
    if (rec == nullptr) return nullptr;
  }
  rec->time = time_stamp{0, 0};
  rec->event_number = 0;
  rec->flags = 0;
  rec->entry.clear();
  return rec;
}

bool EqEventStore::AddRecord(eq_data_cache_record* rec) {
  if (rec == nullptr) return true;
  rec->flags = 0;
  if (static_cast<int>(cache.size()) < depth.load()) return cache.push_back(rec);
  int oldest = FindFirstIndx(EQCACHE_FIND_TIME);
  if (oldest < 0) return true;
  remove_at(oldest);
  // The removal left room: this append allocates nothing.
  return cache.push_back(rec);
}

bool EqEventStore::RemRecord(int pos, bool how) {
  if (how) lock();
  bool bad = pos < 0 || pos >= static_cast<int>(cache.size());
  if (!bad) remove_at(pos);
  if (how) unlock();
  return bad;
}

bool EqEventStore::RemRecord(eq_data_cache_record* rec, bool how) {
  if (rec == nullptr) return true;
  if (how) lock();
  bool bad = true;
  for (size_t i = 0; i < cache.size(); i++) {
    if (cache[i] == rec) {
      remove_at(static_cast<int>(i));
      bad = false;
      break;
    }
  }
  if (how) unlock();
  return bad;
}

bool EqEventStore::RemEntry(eq_data_cache_record* rec, eq_data_cache_entry* ent) {
  if (rec == nullptr || ent == nullptr) return true;
  auto it = std::find(rec->entry.begin(), rec->entry.end(), ent);
  if (it == rec->entry.end()) return true;
  rec->entry.erase(it);
  free_entry(ent);
  return false;
}

void EqEventStore::clean_record(eq_data_cache_record* rec, bool how) {
  if (rec == nullptr) return;
  if (how) lock();
  for (eq_data_cache_entry* ent : rec->entry) free_entry(ent);
  rec->entry.clear();
  if (how) unlock();
}

void EqEventStore::CleanCache() {
  {
    Guard held(this);
    for (eq_data_cache_record* rec : cache) release_record(rec);
    cache.clear();
    for (eq_data_cache_record* rec : spare_records) delete rec;
    spare_records.clear();
    for (const SpareEntry& s : spare_entries) free_entry(s.ent);
    spare_entries.clear();
    spare_bytes = 0;
  }
  notify_room();
}

bool EqEventStore::MoveFirstRecord(EqEventStore* from, size_t* entries) {
  if (from->cache.empty() || static_cast<int>(cache.size()) >= depth.load()) return true;
  eq_data_cache_record* rec = from->cache[0];
  // Below the depth AddRecord only appends: it evicts nothing.
  if (AddRecord(rec)) return true;
  from->cache.erase(0);
  if (entries != nullptr) *entries = rec->entry.size();
  return false;
}

void EqEventStore::HandSpares(EqEventStore* to, size_t records, size_t entries) {
  const size_t room = to->max_spare_records();
  for (; records > 0 && !spare_records.empty() && to->spare_records.size() < room; records--) {
    if (!to->spare_records.push_back(spare_records.front())) break;
    spare_records.pop_front();
  }
  for (; entries > 0 && !spare_entries.empty(); entries--) {
    const SpareEntry s = spare_entries.front();
    if (to->spare_entries.size() >= kMaxSpareEntries ||
        to->spare_bytes + s.bytes > kMaxSpareBytes || !to->spare_entries.push_back(s))
      break;
    spare_entries.pop_front();
    spare_bytes -= s.bytes;
    to->spare_bytes += s.bytes;
  }
}

// ---------------------------------------------------------------- seen marks

void EqEventStore::SetRecordSeen(bool seen, eq_data_cache_record* rec) {
  if (rec == nullptr) return;
  if (seen)
    rec->flags |= kSeenBit;
  else
    rec->flags &= ~kSeenBit;
}

void EqEventStore::ClenAllSeen() {
  for (eq_data_cache_record* rec : cache) rec->flags &= ~kSeenBit;
}

// ---------------------------------------------------------------- searches

int EqEventStore::FindFirstIndx(int how) {
  if ((how & EQCACHE_FIND_TIME) != 0) {
    if (cache.time_breaks() == 0) return first_in_order(cache, how, ~uint64_t{0}, time_of);
    return best_index(cache, how, ~uint64_t{0}, time_of, std::less<uint64_t>());
  }
  if ((how & EQCACHE_FIND_EVNUM) != 0) {
    if (cache.evnum_breaks() == 0) return first_in_order(cache, how, 0xFFFFFFFFu, evnum_of);
    return best_index(cache, how, 0xFFFFFFFFu, evnum_of, std::less<uint32_t>());
  }
  return -2;
}

eq_data_cache_record* EqEventStore::record_at(size_t i) { return cache[i]; }
void EqEventStore::unlink_keys(size_t i) { cache.unlink_keys(i); }
void EqEventStore::link_keys(size_t i) { cache.link_keys(i); }

eq_data_cache_record* EqEventStore::FindFirstRecord(int how) {
  int i = FindFirstIndx(how);
  return i >= 0 ? cache[i] : nullptr;
}

namespace {

#if defined(__x86_64__) && !defined(__PRFCHW__)
// Looked up once, when the library is loaded: false until then, which only
// makes the hints below the plain kind.
bool has_prefetchw() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __get_cpuid(0x80000001u, &a, &b, &c, &d) != 0 && (c & bit_PRFCHW) != 0;
}
const bool kHasPrefetchW = has_prefetchw();
#endif

// A hint to bring the line at `p` in to be written. The hint for reading
// brings a line that the other thread's core wrote last in shared, and the
// store that follows must then ask that core's cache a second time; on a
// pair of cores that are far apart that second trip, in program order, was
// most of what the receiver spent on a recycled record. The compiler makes
// the write form of the builtin only when it targets a processor known to
// have the instruction, so it is asked of the processor instead.
inline void prefetch_write(const void* p) {
#if defined(__x86_64__) && !defined(__PRFCHW__)
  if (kHasPrefetchW) {
    __asm__ volatile("prefetchw %0" : : "m"(*static_cast<const char*>(p)));
    return;
  }
#endif
  __builtin_prefetch(p, 1);
}

// The entries of a record that the hints follow; the rest are left to the
// reader.
constexpr size_t kPrefetchEntries = 4;

// The first two lines of a container, which hold what a scalar or a short
// array fills and a reader looks at first.
void prefetch_container(const EqData_dtype* d, int rw) {
  if (d == nullptr || d->data == nullptr) return;
  const char* c = reinterpret_cast<const char*>(d->data);
  if (rw) {
    prefetch_write(c);
    prefetch_write(c + 64);
  } else {
    __builtin_prefetch(c, 0);
    __builtin_prefetch(c + 64, 0);
  }
}

template <typename Each>
void each_entry(eq_data_cache_record* const* r, size_t n, Each each) {
  for (size_t i = 0; i < n; i++)
    for (size_t k = 0; k < std::min(kPrefetchEntries, r[i]->entry.size()); k++)
      if (const eq_data_cache_entry* e = r[i]->entry[k]) each(e);
}

}  // namespace

void EqEventStore::PrefetchRecords(eq_data_cache_record* const* r, size_t n) {
  // Each pass reads only lines the pass before asked for.
  for (size_t i = 0; i < n; i++) __builtin_prefetch(r[i]);
  for (size_t i = 0; i < n; i++) __builtin_prefetch(r[i]->entry.data());
  each_entry(r, n, [](const eq_data_cache_entry* e) {
    __builtin_prefetch(e->name);
    __builtin_prefetch(&e->data);
  });
  each_entry(r, n, [](const eq_data_cache_entry* e) {
    if (e->data != nullptr) __builtin_prefetch(e->data);
  });
  each_entry(r, n, [](const eq_data_cache_entry* e) { prefetch_container(e->data, 0); });
}

void EqEventStore::PrefetchAhead() {
  // A level's lines get two calls' time to come in: a miss to another
  // core's cache can take longer than a call.
  const size_t n = cache.size();
  eq_data_cache_record* const* r = cache.data();
  if (n > 6) __builtin_prefetch(r[6]);
  if (n > 5) __builtin_prefetch(r[5]->entry.data());
  if (n > 4)
    each_entry(r + 4, 1, [](const eq_data_cache_entry* e) {
      __builtin_prefetch(e->name);
      __builtin_prefetch(&e->data);
    });
  if (n > 3)
    each_entry(r + 3, 1, [](const eq_data_cache_entry* e) {
      if (e->data != nullptr) __builtin_prefetch(e->data);
    });
  if (n > 2)
    each_entry(r + 2, 1, [](const eq_data_cache_entry* e) { prefetch_container(e->data, 0); });
}

// How far ahead of the spare being filled the hints run: the first level
// of a spare's chain (its record, its entry) is asked for this many spares
// ahead, the next two levels at 5/8 and 1/4 of it, so that each pointer the
// hints follow came in with an earlier hint. Filling a scalar event on a
// far pair of cores takes long enough that 8 covers a miss to the other
// core; 4 was measurably short and 16 or 24 no better.
constexpr size_t kSpareLead = 8;
constexpr size_t kSpareLead2 = kSpareLead * 5 / 8;
constexpr size_t kSpareLead3 = kSpareLead / 4;

void EqEventStore::PrefetchSpares() {
  const size_t nr = std::min(kSpareLead, spare_records.size());
  const size_t ne = std::min(kSpareLead, spare_entries.size());
  for (size_t i = 0; i < nr; i++) prefetch_write(spare_records[i]);
  for (size_t i = 0; i < ne; i++) {
    prefetch_write(spare_entries[i].ent->name);
    __builtin_prefetch(&spare_entries[i].ent->data, 0);
  }
  for (size_t i = 0; i < nr; i++) prefetch_write(spare_records[i]->entry.data());
  for (size_t i = 0; i < ne; i++) prefetch_write(spare_entries[i].ent->data);
  for (size_t i = 0; i < ne; i++) prefetch_container(spare_entries[i].ent->data, 1);
}

void EqEventStore::hint_spare_records() {
  const size_t n = spare_records.size();
  if (n > kSpareLead) prefetch_write(spare_records[kSpareLead]);
  if (n > kSpareLead2) prefetch_write(spare_records[kSpareLead2]->entry.data());
}

void EqEventStore::hint_spare_entries() {
  const size_t n = spare_entries.size();
  if (n > kSpareLead) {
    prefetch_write(spare_entries[kSpareLead].ent->name);
    __builtin_prefetch(&spare_entries[kSpareLead].ent->data, 0);
  }
  if (n > kSpareLead2) prefetch_write(spare_entries[kSpareLead2].ent->data);
  if (n > kSpareLead3) prefetch_container(spare_entries[kSpareLead3].ent->data, 1);
}

int EqEventStore::FindLastIndx(int how) {
  if ((how & EQCACHE_FIND_TIME) != 0)
    return best_index(cache, how, uint64_t{0}, time_of, std::greater<uint64_t>());
  if ((how & EQCACHE_FIND_EVNUM) != 0)
    return best_index(cache, how, 0u, evnum_of, std::greater<uint32_t>());
  return -2;
}

eq_data_cache_record* EqEventStore::FindLastRecord(int how) {
  int i = FindLastIndx(how);
  return i >= 0 ? cache[i] : nullptr;
}

int EqEventStore::FindNextIndx(int ev) {
  const uint32_t e = static_cast<uint32_t>(ev);
  return nearest_ahead(cache, [e](const eq_data_cache_record* r) {
    return static_cast<int32_t>(r->event_number - e);
  });
}

eq_data_cache_record* EqEventStore::FindNextRecord(int ev) {
  int i = FindNextIndx(ev);
  return i >= 0 ? cache[i] : nullptr;
}

int EqEventStore::FindPrevIndx(int ev) {
  const uint32_t e = static_cast<uint32_t>(ev);
  return nearest_ahead(cache, [e](const eq_data_cache_record* r) {
    return static_cast<int32_t>(e - r->event_number);
  });
}

eq_data_cache_record* EqEventStore::FindPrevRecord(int ev) {
  int i = FindPrevIndx(ev);
  return i >= 0 ? cache[i] : nullptr;
}

int EqEventStore::FindNextIndx(time_stamp ts) {
  const double t = seconds(ts);
  return nearest_ahead(cache, [t](const eq_data_cache_record* r) {
    return static_cast<float>(seconds(r->time) - t);
  });
}

eq_data_cache_record* EqEventStore::FindNextRecord(time_stamp ts) {
  int i = FindNextIndx(ts);
  return i >= 0 ? cache[i] : nullptr;
}

int EqEventStore::FindPrevIndx(time_stamp ts) {
  const double t = seconds(ts);
  return nearest_ahead(cache, [t](const eq_data_cache_record* r) {
    return static_cast<float>(t - seconds(r->time));
  });
}

eq_data_cache_record* EqEventStore::FindPrevRecord(time_stamp ts) {
  int i = FindPrevIndx(ts);
  return i >= 0 ? cache[i] : nullptr;
}

eq_data_cache_record* EqEventStore::FindRecord(int evnum) {
  for (eq_data_cache_record* r : cache)
    if (r->event_number == static_cast<uint32_t>(evnum)) return r;
  return nullptr;
}

eq_data_cache_record* EqEventStore::FindRecord(time_stamp time) {
  double t = seconds(time);
  double tol = static_cast<double>(max_time_diff);
  for (eq_data_cache_record* r : cache)
    if (fabs(seconds(r->time) - t) <= tol) return r;
  return nullptr;
}

eq_data_cache_entry* EqEventStore::FindChannel(eq_data_cache_record* rec, char* name) {
  if (rec == nullptr || name == nullptr) return nullptr;
  for (eq_data_cache_entry* ent : rec->entry)
    if (ent != nullptr && strcmp(ent->name, name) == 0) return ent;
  return nullptr;
}

eq_data_cache_entry* EqEventStore::FindChannel(int evnum, char* name) {
  if (name == nullptr || name[0] == '\0') return nullptr;
  return FindChannel(FindRecord(evnum), name);
}

eq_data_cache_entry* EqEventStore::FindChannel(time_stamp time, char* name) {
  if (name == nullptr || name[0] == '\0') return nullptr;
  return FindChannel(FindRecord(time), name);
}

int EqEventStore::find_by_name(int where, char* name) {
  if (where < 0 || where >= static_cast<int>(cache.size())) return -2;
  return find_by_name(cache[where], name);
}

int EqEventStore::find_by_name(eq_data_cache_record* rec, char* name) {
  if (rec == nullptr || name == nullptr || name[0] == '\0') return -2;
  for (size_t i = 0; i < rec->entry.size(); i++)
    if (rec->entry[i] != nullptr && strcmp(rec->entry[i]->name, name) == 0)
      return static_cast<int>(i);
  return -1;
}

bool EqEventStore::get_first_time(time_stamp* tm) {
  eq_data_cache_record* r = FindFirstRecord(EQCACHE_FIND_TIME);
  if (r == nullptr) return true;
  if (tm != nullptr) *tm = r->time;
  return false;
}

bool EqEventStore::get_last_time(time_stamp* tm) {
  eq_data_cache_record* r = FindLastRecord(EQCACHE_FIND_TIME);
  if (r == nullptr) return true;
  if (tm != nullptr) *tm = r->time;
  return false;
}

bool EqEventStore::get_first_eventnum(int* evnum) {
  eq_data_cache_record* r = FindFirstRecord(EQCACHE_FIND_EVNUM);
  if (r == nullptr) return true;
  if (evnum != nullptr) *evnum = static_cast<int>(r->event_number);
  return false;
}

bool EqEventStore::get_last_eventnum(int* evnum) {
  eq_data_cache_record* r = FindLastRecord(EQCACHE_FIND_EVNUM);
  if (r == nullptr) return true;
  if (evnum != nullptr) *evnum = static_cast<int>(r->event_number);
  return false;
}

// ---------------------------------------------------------------- printing

void EqEventStore::PrintEntry(eq_data_cache_entry* entry) {
  if (entry == nullptr || entry->data == nullptr) return;
  af_diag_printf("Chan: %s Device: %d Dtype: %d type:", entry->name, entry->data->devtype,
                 entry->data->dtype);
  if (entry->data->data != nullptr)
    af_diag_printf("%d\n", entry->data->data->type());
  else
    af_diag_printf("not set\n");
}

void EqEventStore::PrintRecord(eq_data_cache_record* rec) {
  if (rec == nullptr) return;
  af_diag_printf("RECORD: Time:%d:%d Event#:%d Entries:%lu\n", static_cast<int>(rec->time.timeup),
                 static_cast<int>(rec->time.timelow), static_cast<int>(rec->event_number),
                 static_cast<unsigned long>(rec->entry.size()));
  if (rec->entry.empty()) {
    af_diag_printf("\n");
    return;
  }
  for (size_t i = 0; i < rec->entry.size(); i++) {
    af_diag_printf("Entry[%d]", static_cast<int>(i));
    PrintEntry(rec->entry[i]);
  }
}

void EqEventStore::PrintAll(bool how) {
  if (how) lock();
  af_diag_printf("DAQ CACHE\n");
  if (cache.empty()) af_diag_printf("\n");
  for (size_t i = 0; i < cache.size(); i++) {
    af_diag_printf("[%d]", static_cast<int>(i));
    PrintRecord(cache[i]);
  }
  if (how) unlock();
}

// ================================================================ ingestion

namespace {

const char kFullMsg[] =
    "daq_data_to_cache() !!!! Failed to find first record in FULL cache !!!!!\n";
const char kFullSlowMsg[] =
    "daq_data_to_cache(slow) !!!! Failed to find first record in FULL cache !!!!!\n";

// A new entry with a payload and an initialised container; null when memory
// ran out (nothing is left allocated then).
eq_data_cache_entry* new_entry(const char* name, int dtype, int devtype, bool container) {
  eq_data_cache_entry* ent = new (std::nothrow) eq_data_cache_entry;
  if (ent == nullptr) return nullptr;
  ent->data = new (std::nothrow) EqData_dtype{nullptr, nullptr, dtype, devtype};
  if (ent->data == nullptr) {
    delete ent;
    return nullptr;
  }
  if (container) {
    ent->data->data = new (std::nothrow) EqData;
    if (ent->data->data == nullptr) {
      delete ent->data;
      delete ent;
      return nullptr;
    }
    ent->data->data->init();
  }
  copy_name(ent->name, sizeof ent->name - 1, name, sizeof ent->name);
  return ent;
}

}  // namespace

eq_data_cache_entry* EqEventStore::make_entry(const char* name, int dtype, int devtype) {
  if (spare_entries.empty()) return new_entry(name, dtype, devtype, true);
  eq_data_cache_entry* ent = spare_entries.front().ent;
  spare_bytes -= spare_entries.front().bytes;
  spare_entries.pop_front();
  hint_spare_entries();
  // A spare mostly comes back to the channel it held: what is unchanged is
  // not written, so that its lines stay shared with the reader of the last
  // record it was part of instead of being taken back from it.
  if (ent->data->dtype != dtype) ent->data->dtype = dtype;
  if (ent->data->devtype != devtype) ent->data->devtype = devtype;
  ent->data->data->init();
  if (!same_name(ent->name, sizeof ent->name - 1, name, sizeof ent->name))
    copy_name(ent->name, sizeof ent->name - 1, name, sizeof ent->name);
  return ent;
}

namespace {

// Makes a found entry fit for a container: an entry from a taken-over
// record may lack its payload or be a slow-block entry (the empty name of a
// slow record matches a block with an empty channel name). False when
// memory ran out.
bool ensure_container(eq_data_cache_entry* ent) {
  if (ent->data == nullptr) {
    ent->data = new (std::nothrow) EqData_dtype{nullptr, nullptr, 0, 0};
    if (ent->data == nullptr) return false;
  }
  if (ent->data->data == nullptr) {
    ent->data->data = new (std::nothrow) EqData;
    if (ent->data->data == nullptr) return false;
    ent->data->data->init();
  }
  if (ent->data->slblock != nullptr) {
    free(ent->data->slblock);
    ent->data->slblock = nullptr;
  }
  return true;
}

// Time header of the spectrum elements of one event.
struct SpectTime {
  unsigned int sec;
  unsigned short msec;
  unsigned short status;
};

}  // namespace

// Entries of one record by name: an open-addressing table of the first
// entry of each name among the record's first `indexed` entries. Records of
// a few entries are scanned instead, which costs less than hashing. Entries
// appended to the record are taken in at the next lookup; a removal empties
// the table, to be rebuilt at the next lookup (a removal moves every later
// entry anyway).
class DAQEqEventStore::NameIndex {
 public:
  // The first entry named `name` in `v`, by a linear scan.
  static eq_data_cache_entry* scan(const std::vector<eq_data_cache_entry*>& v, const char* name) {
    for (eq_data_cache_entry* ent : v)
      if (ent != nullptr && strcmp(ent->name, name) == 0) return ent;
    return nullptr;
  }

  void reset(const eq_data_cache_record* rec) {
    rec_ = rec;
    clear();
  }
  void clear() {
    if (count_ > 0) std::fill(slots_.begin(), slots_.end(), Slot{0, nullptr});
    count_ = 0;
    indexed_ = 0;
  }
  eq_data_cache_entry* find(const eq_data_cache_record* rec, const char* name) {
    if (rec != rec_) reset(rec);
    const std::vector<eq_data_cache_entry*>& v = rec->entry;
    if (v.size() <= kScanMax) return scan(v, name);
    for (; indexed_ < v.size(); indexed_++) {
      if (v[indexed_] != nullptr && !insert_first(v[indexed_])) {
        // Out of memory for the table: this record is scanned instead.
        clear();
        rec_ = nullptr;
        return scan(v, name);
      }
    }
    const uint32_t h = hash(name);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.ent == nullptr) return nullptr;
      if (s.hash == h && strcmp(s.ent->name, name) == 0) return s.ent;
    }
  }

 private:
  static constexpr size_t kScanMax = 8;
  struct Slot {
    uint32_t hash;
    eq_data_cache_entry* ent;
  };

  static uint32_t hash(const char* s) {
    return static_cast<uint32_t>(std::hash<std::string_view>()(std::string_view(s)));
  }

  // Keeps an entry already there under the same name: the first one wins.
  // False when the table could not grow (out of memory).
  bool insert_first(eq_data_cache_entry* ent) {
    if ((count_ + 1) * 2 > slots_.size() && !grow()) return false;
    const uint32_t h = hash(ent->name);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.ent == nullptr) {
        s = Slot{h, ent};
        count_++;
        return true;
      }
      if (s.hash == h && strcmp(s.ent->name, ent->name) == 0) return true;
    }
  }

  bool grow() {
    const size_t n = slots_.empty() ? 64 : slots_.size() * 2;
    std::vector<Slot> old;
    if (!af_util::make_room(old, n)) return false;
    old.resize(n, Slot{0, nullptr});  // within the room made: allocates nothing
    old.swap(slots_);
    mask_ = n - 1;
    for (const Slot& s : old) {
      if (s.ent == nullptr) continue;
      for (size_t i = s.hash & mask_;; i = (i + 1) & mask_) {
        if (slots_[i].ent == nullptr) {
          slots_[i] = s;
          break;
        }
      }
    }
    return true;
  }

  const eq_data_cache_record* rec_ = nullptr;
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t count_ = 0;
  size_t indexed_ = 0;  // rec_->entry[0, indexed_) are in the table
};

// Without the index (out of memory at construction) every lookup scans.
DAQEqEventStore::DAQEqEventStore() : EqEventStore(50), names(new (std::nothrow) NameIndex) {}

DAQEqEventStore::~DAQEqEventStore() { delete names; }

eq_data_cache_entry* DAQEqEventStore::find_entry(eq_data_cache_record* rec, const char* name) {
  return names != nullptr ? names->find(rec, name) : NameIndex::scan(rec->entry, name);
}

void DAQEqEventStore::drop_entry(eq_data_cache_record* rec, eq_data_cache_entry* ent) {
  if (names != nullptr) names->clear();
  RemEntry(rec, ent);
}

// Context of one channel block while it is converted.
struct DAQEqEventStore::Block {
  eq_data_cache_record* rec;
  const kor5_eventheader* evhd;
  kor5_serv_block_head_2010* sbh;
  kor5_serv_block_subhead_2010* sub;
  int32_t ldata;
  char name[256];
  int32_t btype;
  int32_t devtype;
  int32_t error;
};

eq_data_cache_record* DAQEqEventStore::take_record(int how, const char* full_msg, bool* fresh,
                                                   int* rc) {
  if (!IsFull()) {
    eq_data_cache_record* rec = make_record();
    if (rec == nullptr) {
      *rc = EQCACHE_ERROR_NEW;
      return nullptr;
    }
    *fresh = true;
    return rec;
  }
  const int at = FindFirstIndx(how);
  if (at < 0) {
    af_diag_printf("%s", full_msg);
    *rc = EQCACHE_ERROR_WEIRED;
    return nullptr;
  }
  eq_data_cache_record* rec = record_at(static_cast<size_t>(at));
  taken_at = static_cast<size_t>(at);
  unlink_keys(taken_at);
  rec->time = time_stamp{0, 0};
  rec->event_number = 0;
  rec->flags &= ~kSeenBit;
  *fresh = false;
  return rec;
}

int DAQEqEventStore::finish_record(eq_data_cache_record* rec, bool fresh, int rc) {
  if (!fresh) {
    link_keys(taken_at);
    return rc;
  }
  if (rc == EQCACHE_OK) {
    if (!AddRecord(rec)) return EQCACHE_OK;
    // Refused: nothing could be evicted (a depth of 0), or there was room
    // and the list of records could not grow.
    const bool room = GetNRecords(false) < GetDepth() || FindFirstIndx(EQCACHE_FIND_TIME) >= 0;
    rc = room ? EQCACHE_ERROR_NEW : EQCACHE_ERROR_WEIRED;
  }
  clean_record(rec, false);
  delete rec;
  return rc;
}

int DAQEqEventStore::daq_data_to_cache(kor5_eventheader* evhd, char* buf, int how) {
  if (evhd == nullptr) return EQCACHE_ERROR_PARAM;
  return daq_data_to_cache(evhd, buf, how, evhd->event_length);
}

int DAQEqEventStore::daq_data_to_cache(kor5_eventheader* evhd, char* buf, int how, size_t avail) {
  if (evhd == nullptr) return EQCACHE_ERROR_PARAM;
  bool fresh = false;
  int rc = EQCACHE_OK;
  eq_data_cache_record* rec = take_record(how, kFullMsg, &fresh, &rc);
  if (rec == nullptr) return rc;
  rec->time = evhd->event_time;
  rec->event_number = evhd->event_number;
  if (evhd->event_type != KOR5_EV_HB) {
    af_diag_printf("Uknonwn Event Type\n");
    return finish_record(rec, fresh, EQCACHE_OK);
  }
  const size_t evlen = std::min<size_t>(evhd->event_length, avail);
  int walked = EQCACHE_OK;
  // Runs at once, under the lock this function requires.
  auto walk = [&]() AF_NO_THREAD_SAFETY_ANALYSIS { walked = walk_event(rec, evhd, buf, evlen); };
  if (af_util::out_of_memory(walk)) walked = EQCACHE_ERROR_NEW;
  return finish_record(rec, fresh, walked);
}

// Walks the channel blocks. Every block must lie inside the first `evlen`
// bytes of the event: the walk ends at the first block whose subheader or
// payload would pass the end, or whose ldata is smaller than its
// subheader, so a lying count or length cannot take it out of the buffer.
int DAQEqEventStore::walk_event(eq_data_cache_record* rec, const kor5_eventheader* evhd, char* buf,
                                size_t evlen) {
  if (evlen < KOR5_EVHEAD_SIZE) return EQCACHE_OK;
  char* sb = buf != nullptr
                 ? buf
                 : reinterpret_cast<char*>(const_cast<kor5_eventheader*>(evhd)) + KOR5_EVHEAD_SIZE;
  const size_t room = evlen - KOR5_EVHEAD_SIZE;
  if (room < KOR5_SVRHEAD_SIZE) return EQCACHE_OK;
  const int32_t nchan = load<int32_t>(sb + offsetof(kor5_serv_block_head_2010, nchan));
  size_t pos = KOR5_SVRHEAD_SIZE;
  // One allocation for the entry list of a new record: no more blocks than
  // fit in the event, whatever nchan claims. Only a hint: should it fail,
  // each append below is checked on its own.
  if (nchan > 0 && rec->entry.empty())
    (void)af_util::make_room(
        rec->entry, std::min<size_t>(static_cast<size_t>(nchan), (room - pos) / KOR5_SUBHEAD_SIZE));
  // The record may be one taken over, its entries kept from an older event.
  if (names != nullptr) names->reset(rec);
  Block b;
  b.rec = rec;
  b.evhd = evhd;
  b.sbh = reinterpret_cast<kor5_serv_block_head_2010*>(sb);
  for (int32_t i = 0; i < nchan; i++) {
    if (room - pos < KOR5_SUBHEAD_SIZE) break;
    char* p = sb + pos;
    int32_t ldata = load<int32_t>(p + offsetof(kor5_serv_block_subhead_2010, ldata));
    if (ldata < KOR5_SUBHEAD_SIZE || static_cast<size_t>(ldata) > room - pos) break;
    b.sub = reinterpret_cast<kor5_serv_block_subhead_2010*>(p);
    b.ldata = ldata;
    copy_name(b.name, sizeof b.name - 1, p, sizeof b.name);
    kor5_split_type_word(load<int32_t>(p + offsetof(kor5_serv_block_subhead_2010, dtype)), &b.btype,
                         &b.devtype);
    b.error = load<int32_t>(p + offsetof(kor5_serv_block_subhead_2010, error));
    int rc = convert_block(&b);
    if (rc != EQCACHE_OK) return rc;
    pos += static_cast<size_t>(ldata);
  }
  return EQCACHE_OK;
}

int DAQEqEventStore::convert_block(Block* b) {
  const int kind = get_data_structure_type(b->btype);
  eq_data_cache_entry* ent = nullptr;
  if (b->btype != KOR5_UPD_BLOCK_2010) {
    ent = find_entry(b->rec, b->name);
    if (kind < 0) {
      // Unknown type: what the record held under this name goes too.
      if (ent != nullptr) drop_entry(b->rec, ent);
      return EQCACHE_OK;
    }
    if (ent != nullptr) {
      if (!ensure_container(ent)) {
        af_diag_printf("daq_data_to_cache() Failed to allocate EqData_dtype\n");
        return EQCACHE_ERROR_NEW;
      }
      ent->data->dtype = b->btype;
      ent->data->devtype = b->devtype;
    } else {
      ent = make_entry(b->name, b->btype, b->devtype);
      if (ent == nullptr || !af_util::append(b->rec->entry, ent)) {
        free_entry(ent);
        af_diag_printf("daq_data_to_cache() Failed to allocate EqData_dtype\n");
        return EQCACHE_ERROR_NEW;
      }
    }
    ent->data->data->time(static_cast<time_t>(b->evhd->event_time.timeup),
                          b->evhd->event_time.timelow);
    ent->data->data->mpnum(b->evhd->event_number);
  } else if (kind < 0) {
    return EQCACHE_OK;
  }

  switch (kind) {
    case KOR5_DATA_EQDATA:
      return convert_eqdata(b, ent);
    case KOR5_DATA_IMAGE_EXT:
      convert_image(b, ent);
      return EQCACHE_OK;
    case KOR5_DATA_NAMVAL:
      convert_namval(b, ent);
      return EQCACHE_OK;
    case KOR5_DATA_SPECTRUM:
      if (b->btype == KOR5_BLOCK_IMG_ROI2 || b->btype == KOR5_BLOCK_IMG_ROI3)
        convert_roi(b, ent);
      else
        convert_spectrum(b, ent);
      return EQCACHE_OK;
    case KOR5_DATA_GSPECTRUM:
      convert_gspectrum(b, ent);
      return EQCACHE_OK;
    case KOR5_DATA_SLOW:
      return convert_update(b);
    default:
      return EQCACHE_OK;
  }
}

int DAQEqEventStore::convert_eqdata(Block* b, eq_data_cache_entry* ent) {
  EqData* out = nullptr;
  int r = kor5_daq_to_eqdata(nullptr, b->sbh, b->sub, &out, 1);
  if (r != 0) {
    af_diag_printf("kor5_daq_to_eqdata() failed !!!  error:%d\n", r);
    delete out;
    return EQCACHE_ERROR_PARAM;
  }
  ent->data->data->copy_from(out);
  delete out;
  return EQCACHE_OK;
}

void DAQEqEventStore::convert_image(Block* b, eq_data_cache_entry* ent) {
  kor5_image_ext_frame_head fh;
  int nframes = 0;
  unsigned char* data = nullptr;
  if (get_image_ext_params(b->sub, &fh, &nframes, &data)) {
    af_diag_printf(
        "daq_data_to_cache() Failed to get image_ext parameters for %s skipping error: %d\n",
        b->name, 1);
    drop_entry(b->rec, ent);
    return;
  }
  IMH hdr;
  static_assert(sizeof hdr == sizeof fh, "IMH and the frame header are one layout");
  memcpy(&hdr, &fh, sizeof hdr);
  EqData* c = ent->data->data;
  c->set_image(data, fh.length, &hdr);
  c->set_image_comm(b->name);
}

void DAQEqEventStore::convert_namval(Block* b, eq_data_cache_entry* ent) {
  const char* pl = reinterpret_cast<const char*>(b->sub) + KOR5_SUBHEAD_SIZE;
  size_t len = static_cast<size_t>(b->ldata) - KOR5_SUBHEAD_SIZE;
  if (len < KOR5_NAMVAL_HEAD_SIZE) {
    af_diag_printf("daq_data_to_cache() name/value block of %s too short, skipping\n", b->name);
    drop_entry(b->rec, ent);
    return;
  }
  // The count is bounded by the pairs the block holds, not only by the cap.
  int32_t ndata = load<int32_t>(pl + offsetof(kor5_name_value_block, ndata));
  size_t held = (len - KOR5_NAMVAL_HEAD_SIZE) / sizeof(kor5_name_value_channel);
  int n = ndata < 0 ? 0 : ndata;
  if (n > kMaxSub) n = kMaxSub;
  if (static_cast<size_t>(n) > held) n = static_cast<int>(held);
  EqData* c = ent->data->data;
  c->set_type(DATA_A_USTR);
  c->length(n);
  const uint32_t ev = b->evhd->event_number;
  const time_t tm = static_cast<time_t>(b->evhd->event_time.timeup);
  for (int k = 0; k < n; k++) {
    const char* pair = pl + KOR5_NAMVAL_HEAD_SIZE + k * sizeof(kor5_name_value_channel);
    char pname[81];
    copy_name(pname, 80, pair, 80);
    float value = load<float>(pair + offsetof(kor5_name_value_channel, value));
    char text[255];
    join(text, sizeof text, b->name, ":", pname[0] != '\0' ? pname : "UNKNOWN");
    c->set(static_cast<int>(ev), value, static_cast<float>(b->error), tm, text, k);
  }
}

namespace {

SpectTime spect_time(const kor5_eventheader* evhd) {
  return SpectTime{evhd->event_time.timeup,
                   static_cast<unsigned short>(evhd->event_time.timelow / 1000),
                   static_cast<unsigned short>(evhd->event_number & 0xFFFFu)};
}

}  // namespace

void DAQEqEventStore::convert_spectrum(Block* b, eq_data_cache_entry* ent) {
  const int n = get_channel_number(b->btype, nullptr);
  float start = 0, inc = 0, group_inc = 0;
  int points = 0, groups = 0;
  kor5_spect_statistics_2010* stat = nullptr;
  if (get_spect_params_for_data_type_2010(b->sub, &start, &inc, nullptr, &points, &groups,
                                          &group_inc, &stat, 0)) {
    af_diag_printf("daq_data_to_cache() Failed to get spectrum parameters for %s skipping\n",
                   b->name);
    drop_entry(b->rec, ent);
    return;
  }
  char comment[80];
  join(comment, sizeof comment, b->name, "", "");
  float* data = get_pointer_to_data_2010(b->sub, 0);
  if (data == nullptr) {
    af_diag_printf("daq_data_to_cache() Failed to obtain pointer to data for %s !!!skipping\n",
                   comment);
    drop_entry(b->rec, ent);
    return;
  }
  const SpectTime st = spect_time(b->evhd);
  SPECTRUM s{};
  s.comment.comment_len = static_cast<unsigned int>(strlen(comment) + 1);
  s.comment.comment_val = comment;
  s.tm = static_cast<time_t>(st.sec);
  s.s_start = start;
  s.s_inc = inc;
  s.status = b->evhd->event_number;
  s.d_spect_array.d_spect_array_len = static_cast<unsigned int>(n > 0 ? n * points : 0);
  s.d_spect_array.d_spect_array_val = data;
  EqData* c = ent->data->data;
  c->set_type(DATA_A_TS_SPECTRUM);
  c->length(1);
  c->set_ts_spect(st.sec, st.msec, st.status, &s, 0);
}

void DAQEqEventStore::convert_roi(Block* b, eq_data_cache_entry* ent) {
  int n = get_channel_number(b->btype, nullptr);
  if (n > kMaxSub) {
    af_diag_printf("daq_data_to_cache() WARNING not all subchannels will be put !!!\n");
    n = kMaxSub;
  }
  if (n < 0) n = 0;
  const SpectTime st = spect_time(b->evhd);
  EqData* c = ent->data->data;
  c->set_type(DATA_A_TS_SPECTRUM);
  c->length(n);
  for (int k = 0; k < n; k++) {
    char sname[80];
    join(sname, sizeof sname, b->name, "_", get_chan_name(b->btype, k));
    float start = 0, inc = 0, group_inc = 0;
    int points = 0, groups = 0;
    kor5_spect_statistics_2010* stat = nullptr;
    if (get_spect_params_for_data_type_2010(b->sub, &start, &inc, nullptr, &points, &groups,
                                            &group_inc, &stat, k)) {
      af_diag_printf("daq_data_to_cache() Failed to get spectrum parameters for %s skipping\n",
                     b->name);
      drop_entry(b->rec, ent);
      return;
    }
    float* data = nullptr;
    if (points != 0) {
      data = get_pointer_to_data_2010(b->sub, k);
      if (data == nullptr) {
        af_diag_printf("daq_data_to_cache() Failed to obtain pointer to data for %s !!!skipping\n",
                       sname);
        continue;
      }
    }
    SPECTRUM s{};
    s.comment.comment_len = static_cast<unsigned int>(strlen(sname) + 1);
    s.comment.comment_val = sname;
    s.tm = static_cast<time_t>(st.sec);
    s.s_start = start;
    s.s_inc = inc;
    s.status = b->evhd->event_number;
    s.d_spect_array.d_spect_array_len = static_cast<unsigned int>(points);
    s.d_spect_array.d_spect_array_val = data;
    c->set_ts_spect(st.sec, st.msec, st.status, &s, k);
  }
}

void DAQEqEventStore::convert_gspectrum(Block* b, eq_data_cache_entry* ent) {
  int n = get_channel_number(b->btype, b->sub);
  if (n > kMaxSub) n = kMaxSub;
  // The array is as long as what is converted: a lying count must not make
  // the container hold millions of empty spectra.
  EqData* c = ent->data->data;
  c->set_type(DATA_A_TS_GSPECTRUM);
  c->length(n);
  const SpectTime st = spect_time(b->evhd);
  char comment[80];
  join(comment, sizeof comment, b->name, "", "");
  for (int k = 0; k < n; k++) {
    GSPECTRUM g{};
    kor5_spect_statistics_2010* stat = nullptr;
    if (get_spect_params_for_data_type_2010(b->sub, &g.s_start, &g.s_inc, nullptr, &g.group_size,
                                            &g.groups, &g.group_inc, &stat, k)) {
      af_diag_printf("daq_data_to_cache() Failed to get spectrum parameters for %s skipping\n",
                     b->name);
      drop_entry(b->rec, ent);
      return;
    }
    float* data = get_pointer_to_data_2010(b->sub, k);
    if (data == nullptr) {
      af_diag_printf("daq_data_to_cache() Failed to obtain pointer to data for %s !!!skipping\n",
                     comment);
      drop_entry(b->rec, ent);
      return;
    }
    g.comment.comment_len = static_cast<unsigned int>(strlen(comment) + 1);
    g.comment.comment_val = comment;
    g.id = static_cast<int>(b->evhd->event_number);
    g.tm = static_cast<time_t>(st.sec);
    g.status = b->evhd->event_number;
    g.d_gspect_array.d_gspect_array_len = static_cast<unsigned int>(g.groups * g.group_size);
    g.d_gspect_array.d_gspect_array_val = data;
    if (stat != nullptr) {
      // The 32 statistics words go bit for bit over 24 floats and 8 ints.
      static_assert(sizeof g.statistics + sizeof g.timing_param == sizeof stat[k].val,
                    "statistics layout");
      g.stat_mask = stat[k].mask;
      memcpy(g.statistics, stat[k].val, sizeof g.statistics);
      memcpy(g.timing_param, stat[k].val + 24, sizeof g.timing_param);
    }
    c->set_ts_gspect(st.sec, st.msec, st.status, &g, k);
  }
}

int DAQEqEventStore::convert_update(Block* b) {
  int n = get_number_of_upd_channels_2010(b->sub);
  if (n == 0) {
    af_diag_printf("daq_data_to_cache() Failed to get number of UPD channels\n");
    return EQCACHE_OK;
  }
  const uint32_t ev = b->evhd->event_number;
  for (int i = 0; i < n; i++) {
    char* uname = nullptr;
    int status = 0;
    time_t tm = 0;
    float value = 0;
    if (get_update_params(b->sub, i, &uname, &status, &tm, &value)) {
      af_diag_printf("daq_data_to_cache() Failed to get parameters for UPD index:%d\n", i);
      continue;
    }
    char name[256];
    copy_name(name, sizeof name - 1, uname, sizeof name);
    eq_data_cache_entry* ue = find_entry(b->rec, name);
    if (ue == nullptr) {
      ue = make_entry(name, b->btype, b->devtype);
      if (ue == nullptr || !af_util::append(b->rec->entry, ue)) {
        free_entry(ue);
        af_diag_printf("daq_data_to_cache() Failed to allocate EqData_dtype for UPD\n");
        return EQCACHE_ERROR_NEW;
      }
    } else if (!ensure_container(ue)) {
      af_diag_printf("daq_data_to_cache() Failed to allocate EqData_dtype for UPD\n");
      return EQCACHE_ERROR_NEW;
    }
    ue->data->dtype = b->btype;
    ue->data->devtype = b->devtype;
    EqData* c = ue->data->data;
    c->init();
    c->set(static_cast<int>(ev), value, static_cast<float>(status), tm, name, 0);
  }
  return EQCACHE_OK;
}

int DAQEqEventStore::daq_data_to_cache(kor5_daq_slow_data_header* slhd, int how) {
  if (slhd == nullptr) return EQCACHE_ERROR_PARAM;
  // The header is readable whatever data_length claims; a claim below it
  // is refused as invalid.
  size_t len = std::max<size_t>(slhd->data_length, sizeof(kor5_daq_slow_data_header));
  return daq_data_to_cache(slhd, how, len);
}

int DAQEqEventStore::daq_data_to_cache(kor5_daq_slow_data_header* slhd, int how, size_t avail) {
  if (slhd == nullptr) return EQCACHE_ERROR_PARAM;
  // The utility library reads the block up to its data_length: one that
  // claims more than its frame holds cannot be handed to it, nor copied.
  if (avail < sizeof(kor5_daq_slow_data_header) || slhd->data_length > avail) {
    af_diag_printf(
        "daq_data_to_cache(slow) block of %u bytes in a frame of %zu refused\n",
        static_cast<unsigned>(avail >= sizeof(kor5_daq_slow_data_header) ? slhd->data_length : 0),
        avail);
    return EQCACHE_ERROR_PARAM;
  }
  // A block that the utility library finds invalid (shorter than its
  // header, or more entries than its length holds) could never be copied
  // out again: cached, it would fail every retrieval that meets it.
  if (kor5_slow_block_get_length(slhd) < 1) {
    af_diag_printf("daq_data_to_cache(slow) invalid block (%u bytes, %u entries) refused\n",
                   static_cast<unsigned>(slhd->data_length),
                   static_cast<unsigned>(slhd->channels_number));
    return EQCACHE_ERROR_PARAM;
  }
  bool fresh = false;
  int rc = EQCACHE_OK;
  eq_data_cache_record* rec = take_record(how, kFullSlowMsg, &fresh, &rc);
  if (rec == nullptr) return rc;
  if (!fresh) clean_record(rec, false);
  rec->time.timeup = kor5_slow_block_get_first_time_s(slhd);
  rec->time.timelow = kor5_slow_block_get_first_time_us(slhd);
  rec->event_number = kor5_slow_block_get_first_evid(slhd);
  eq_data_cache_entry* ent = new_entry("", KOR5_UPD_BLOCK_2010, KOR5_UPD_BLOCK_2010, false);
  if (ent == nullptr) return finish_record(rec, fresh, EQCACHE_ERROR_NEW);
  size_t len = slhd->data_length;
  ent->data->slblock = static_cast<kor5_daq_slow_data_header*>(malloc(len));
  if (ent->data->slblock == nullptr) {
    free_entry(ent);
    return finish_record(rec, fresh, EQCACHE_ERROR_NEW);
  }
  memcpy(ent->data->slblock, slhd, len);
  if (!af_util::append(rec->entry, ent)) {
    free_entry(ent);
    return finish_record(rec, fresh, EQCACHE_ERROR_NEW);
  }
  return finish_record(rec, fresh, EQCACHE_OK);
}

int DAQEqEventStore::daq_data_to_cache(std::vector<kor5_channel_entry_long*>* res, int how) {
  if (res == nullptr) return EQCACHE_ERROR_PARAM;
  if (res->empty()) {
    af_diag_printf("daq_data_to_cache() no channels on imput\n");
    return EQCACHE_ERROR_EMPTY;
  }
  bool fresh = false;
  int rc = EQCACHE_OK;
  eq_data_cache_record* rec = take_record(how, kFullMsg, &fresh, &rc);
  if (rec == nullptr) return rc;
  return finish_record(rec, fresh, EQCACHE_OK);
}
