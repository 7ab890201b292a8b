// Event record cache (EqEventStore) and the ingestion of stream events into
// it (DAQEqEventStore). One bounded list of records in arrival order, one
// lock; searches are linear.
//
// Locking: mlock guards `cache` and every record, entry and payload in it.
// Operations documented "takes the lock" do so themselves; every other
// operation REQUIRES the caller to hold the lock (lock()/unlock()) across
// the whole sequence in which it uses the results. The lock is not
// recursive.
//
// Memory kept for reuse. At stream rate the receiver files an event while
// the application copies and removes another, so the path from stream to
// copy keeps four things instead of giving them back; each is here because
// a benchmark (bench_cache, bench_client) slows down measurably without it.
//  1. Spare records (EqEventStore::spare_records, at most the cache's depth
//     or 256, whichever is more, so that a cache emptied at once gives all
//     its records back): a record a removal took out of the cache, with its
//     entry list's room, is filled again by the ingestion, the spare given
//     back longest ago first. Records are otherwise plain new and delete;
//     this is the only layer that recycles them. A spare keeps its stale
//     entry list until it is filled again (make_record empties it): the
//     removal only reads the record, so the thread that fills it finds its
//     memory in its own processor cache, not changed by another's.
//  2. Spare entries (spare_entries): the container entries of removed
//     records, handed out oldest first as the records are, at most 4096 of
//     them, each holding at most 4 KiB of payload and 1 MiB together, so
//     that a new record is filled without allocating entries. A larger
//     payload is not kept here: its buffer goes to 4. and its entry is
//     kept empty. Slow-block entries are never kept.
//     Both spare lists belong to one cache, under its lock; CleanCache and
//     the destructor free them. The stream receiver converts events in a
//     store of its own, outside the cache lock, and moves the records in
//     (MoveFirstRecord); with each move the cache hands that store what
//     its next batch needs of the spare records and entries (HandSpares),
//     so the same spares go round between the two stores' lists.
//  3. Copy holders of get_monitor (eq_daq_data.cc, per thread): at most 16
//     holders with their containers, of at most 4 KiB of payload each (a
//     larger payload goes to 4. and its holder is kept empty), and one
//     result vector (room for at most 256 copies). get_monitor makes them
//     up before it takes the cache lock, so that a record of up to 16
//     entries is copied under the lock without making them (payload bytes
//     beyond what a kept container holds are allocated there: their sizes
//     are known only there), and free_monitor_data gives them back, so that
//     an application that frees what it reads allocates nothing per record
//     of scalars, and only the payload buffers (from 4.) for large ones. A
//     thread's holders go with the thread.
//  4. The payload buffer list of the containers (EqData, in the client
//     library; pool_stats/pool_trim): released buffers of 16 KiB to 16 MiB,
//     at most 64 buffers and 64 MiB for the whole process, under a lock of
//     its own, so that large waveforms and images are not mapped and
//     unmapped per event. The most recently released buffer goes out first
//     (it is the one still in the processor's caches), and a full list
//     frees its oldest buffers for new ones, so that it follows the stream
//     that runs now.
// Not memory for reuse but kept with it: the record list keeps the slots
// that removals at its front leave (RecordList), so that taking the oldest
// record moves no pointer; without it get_monitor at a depth of 10,000
// costs 12 times what it costs at a depth of 100.
//
// Out of memory: nothing here throws. Every allocation failure gives the
// result the operation documents (EQCACHE_ERROR_NEW from the ingestion,
// true from AddRecord) and leaves the cache consistent.
#ifndef EQ_DATA_CACHE_H
#define EQ_DATA_CACHE_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <exception>
#include <new>
#include <vector>

#include "af_export.h"
#include "af_thread.h"
#include "eq_client.h"
#include "kor5_event_layout.h"

// Search flags.
enum {
  EQCACHE_FIND_TIME = 512,
  EQCACHE_FIND_EVNUM = 1024,
  EQCACHE_FIND_NOTSEEN = 2048,
};

// Result codes.
enum {
  EQCACHE_OK = 0,
  EQCACHE_ERROR_EMPTY = -1,
  EQCACHE_ERROR_PARAM = -2,
  EQCACHE_ERROR_NEW = -3,
  EQCACHE_ERROR_WEIRED = -4,
};

// Payload of one entry: a container, or a slow-block copy.
typedef struct EqData_dtype {
  kor5_daq_slow_data_header* slblock;  // owned (malloc), slow entries only
  EqData* data;                        // owned (new), null for slow entries
  int dtype;
  int devtype;
} EqData_dtype;

typedef struct eq_data_cache_entry {
  char name[256];
  EqData_dtype* data;  // owned
} eq_data_cache_entry;

// While a record is in a cache, its time and event number change only
// through the cache (the ingestion's takeover): the cache keeps count of
// how its records are ordered by them.
typedef struct eq_data_cache_record {
  time_stamp time;
  uint32_t event_number;
  int flags;                                // EQCACHE_FIND_NOTSEEN bit = seen
  std::vector<eq_data_cache_entry*> entry;  // owned
} eq_data_cache_record;

// A record's (timeup, timelow) as one number, ordered as the pair is,
// timeup first; and its event number.
inline uint64_t record_time_key(const eq_data_cache_record* r) {
  return (static_cast<uint64_t>(r->time.timeup) << 32) | r->time.timelow;
}
inline uint32_t record_evnum_key(const eq_data_cache_record* r) { return r->event_number; }

// The records of a cache in arrival order: a vector of pointers with room
// kept in front, so that removing a record moves the pointers on its
// shorter side only. Taking the oldest record, the common case, moves
// none; a plain vector moved every other pointer each time, which at a
// depth of thousands cost more than the search.
//
// It also counts the neighbours that are out of order by time and by event
// number. Records mostly arrive in order, and while none is out of order
// the oldest record is the first one, found without a pass; the count
// falls back to zero as the records out of order leave.
class RecordList {
 public:
  typedef eq_data_cache_record* value_type;

  // Neighbours (i, i + 1) whose keys decrease, by time and by number.
  size_t time_breaks() const { return time_breaks_; }
  size_t evnum_breaks() const { return evnum_breaks_; }
  // Before and after a change of the keys of record i in place: the pairs
  // it is part of leave the counts, then come back with the new keys.
  void unlink_keys(size_t i) { count_around(i, -1); }
  void link_keys(size_t i) { count_around(i, +1); }

  size_t size() const { return slots_.size() - head_; }
  bool empty() const { return slots_.size() == head_; }
  value_type* data() { return slots_.data() + head_; }
  const value_type* data() const { return slots_.data() + head_; }
  value_type* begin() { return data(); }
  value_type* end() { return slots_.data() + slots_.size(); }
  value_type& operator[](size_t i) { return slots_[head_ + i]; }
  const value_type& operator[](size_t i) const { return slots_[head_ + i]; }

  // The number of records as of the last change, readable by any thread
  // without the lock.
  size_t published_size() const { return published_.load(std::memory_order_relaxed); }

  // False on success; true (the list unchanged) when memory ran out.
  bool push_back(value_type r);
  void erase(size_t i) {
    count_around(i, -1);
    if (i > 0 && i + 1 < size()) count_pair(i - 1, i + 1, +1);
    value_type* p = data();
    if (i < size() / 2) {
      if (i > 0) memmove(p + 1, p, i * sizeof *p);
      head_++;
      if (empty()) clear();
    } else {
      slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(head_ + i));
    }
    publish();
  }
  void clear() {
    slots_.clear();
    head_ = 0;
    time_breaks_ = 0;
    evnum_breaks_ = 0;
    publish();
  }

 private:
  // Adds `d` to the counts for the pair (a, b), a before b.
  void count_pair(size_t a, size_t b, int d) {
    const value_type x = (*this)[a], y = (*this)[b];
    if (record_time_key(x) > record_time_key(y)) time_breaks_ += static_cast<size_t>(d);
    if (record_evnum_key(x) > record_evnum_key(y)) evnum_breaks_ += static_cast<size_t>(d);
  }
  void count_pair(size_t a, int d) { count_pair(a, a + 1, d); }
  void count_around(size_t i, int d) {
    if (i > 0) count_pair(i - 1, d);
    if (i + 1 < size()) count_pair(i, d);
  }

  void publish() { published_.store(size(), std::memory_order_relaxed); }

  std::vector<value_type> slots_;
  size_t head_ = 0;
  size_t time_breaks_ = 0;
  size_t evnum_breaks_ = 0;
  std::atomic<size_t> published_{0};
};

// Spare records or entries, handed out in the order they were given back.
// The other thread read a spare last when it gave it back; the longer ago
// that was, the less the two threads' caches contend for its lines when
// the ingestion fills it again (bench: host/record_handoff). A vector with
// room kept in front: taking the first moves nothing, and the room is
// given back to the end when the vector would otherwise have to grow.
template <typename T>
class SpareQueue {
 public:
  size_t size() const { return v_.size() - head_; }
  bool empty() const { return v_.size() == head_; }
  // The i-th in line; i < size().
  T& operator[](size_t i) { return v_[head_ + i]; }
  T& front() { return v_[head_]; }
  T* begin() { return v_.data() + head_; }
  T* end() { return v_.data() + v_.size(); }
  void pop_front() {
    if (++head_ == v_.size()) clear();
  }
  void clear() {
    v_.clear();
    head_ = 0;
  }
  // Room for n in all, so that as many appends allocate nothing; false when
  // memory ran out.
  bool reserve(size_t n) noexcept {
    try {
      v_.reserve(n);
    } catch (const std::exception&) {
      return false;
    }
    return true;
  }
  // False (and the queue unchanged) when memory ran out. The room in front
  // is taken back once it is half of the vector, so that each element is
  // moved a bounded number of times; otherwise the vector doubles.
  bool push_back(T x) noexcept {
    if (v_.size() == v_.capacity()) {
      if (head_ > 0 && 2 * head_ >= v_.size()) {
        v_.erase(v_.begin(), v_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
      } else if (!reserve(v_.empty() ? 16 : 2 * v_.size())) {
        return false;
      }
    }
    v_.push_back(x);
    return true;
  }

 private:
  std::vector<T> v_;
  size_t head_ = 0;
};

class AF_EXPORT EqEventStore {
 public:
  explicit EqEventStore(int dpth);
  ~EqEventStore();  // CleanCache()
  EqEventStore(const EqEventStore&) = delete;
  EqEventStore& operator=(const EqEventStore&) = delete;

  void lock() AF_ACQUIRE(mlock);
  void unlock() AF_RELEASE(mlock);
  // Holds the cache lock for the rest of its scope.
  class AF_SCOPED_CAPABILITY Guard {
   public:
    explicit Guard(EqEventStore* c) AF_ACQUIRE(c->mlock) : c_(c) { c_->lock(); }
    ~Guard() AF_RELEASE() { c_->unlock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    EqEventStore* c_;
  };
  // The lock, named for the annotations of callers' own functions that
  // require it; lock() and Guard are the ways to take it.
  const af_mutex& capability() const AF_RETURN_CAPABILITY(mlock) { return mlock; }

  // Refuses 0 or less (true, unchanged); otherwise sets it under the lock.
  bool SetDepth(int dpth);
  int GetDepth();
  int GetInc();
  int SetInc(int d);
  // Tolerance of FindRecord(time_stamp), in seconds (101 after
  // construction); takes the lock. Every time search measures stamps on one
  // scale, seconds as a double: timeup + timelow / 1e6.
  void SetTimeDiff(float df);
  bool IsFull() AF_REQUIRES(mlock);  // count == depth
  bool IsEmpty() AF_REQUIRES(mlock);
  // how: take the lock (else REQUIRES it; not checked: conditional).
  int GetNRecords(bool how) AF_NO_THREAD_SAFETY_ANALYSIS;
  // The number of records without taking the lock, from any thread: the
  // count as it was at some moment of the call, as GetNRecords(true) gives
  // it, but without making the other thread wait. For a look that decides
  // whether the lock is worth taking, or a count that is only compared.
  int PeekNRecords() const AF_NO_THREAD_SAFETY_ANALYSIS {
    return static_cast<int>(cache.published_size());
  }

  // False on success; the cache owns `rec` then. Evicts the oldest by time
  // when full. True for null, when nothing can be evicted, or when the list
  // of records cannot grow (out of memory): the caller keeps `rec`, and the
  // cache is as it was.
  bool AddRecord(eq_data_cache_record* rec) AF_REQUIRES(mlock);
  // how: take the lock (else REQUIRES it; not checked: conditional).
  bool RemRecord(int pos, bool how) AF_NO_THREAD_SAFETY_ANALYSIS;
  bool RemRecord(eq_data_cache_record* rec, bool how) AF_NO_THREAD_SAFETY_ANALYSIS;
  bool RemEntry(eq_data_cache_record* rec, eq_data_cache_entry* ent) AF_REQUIRES(mlock);
  void CleanCache();  // takes the lock

  // For a reader that takes many records at once and reads them without
  // holding the lock, so that the receiver is not kept waiting meanwhile.
  // TakeRecord removes `rec` as RemRecord does (false; true for null or a
  // record not in the cache) but hands it to the caller, who must give it
  // back with KeepSpares: that makes it and its entries the spares
  // RemRecord would have made of them, or frees them. REQUIRES: the lock.
  bool TakeRecord(eq_data_cache_record* rec) AF_REQUIRES(mlock);
  void KeepSpares(eq_data_cache_record* const* recs, size_t n) AF_REQUIRES(mlock);

  // For a stream receiver that fills records in a store of its own, outside
  // this cache's lock, and moves them in. REQUIRES: the locks of this cache
  // and of `from`. Moves the first-stored record of `from` to the end of
  // this cache, as AddRecord adds a record to a cache with room; its
  // number of entries goes to *entries (null: not). False on success; true,
  // with the record left first in `from`, when `from` is empty, this cache
  // is full (a move never evicts) or its list cannot grow (out of memory).
  bool MoveFirstRecord(EqEventStore* from, size_t* entries) AF_REQUIRES(mlock, from->mlock);
  // REQUIRES: the locks of this cache and of `to`. Hands up to `records`
  // spare records and `entries` spare entries (see the top of this file)
  // to `to`, as far as its bounds for them allow.
  void HandSpares(EqEventStore* to, size_t records, size_t entries) AF_REQUIRES(mlock, to->mlock);

  // REQUIRES: the cache lock. Sets or clears the seen mark of `rec` (null:
  // nothing), a record of this cache.
  void SetRecordSeen(bool seen, eq_data_cache_record* rec) AF_REQUIRES(mlock);
  // REQUIRES: the cache lock. Clears the seen mark of every record.
  void ClenAllSeen() AF_REQUIRES(mlock);

  // The searches. None takes the lock.
  // REQUIRES: the cache lock, held from the search until the caller is done
  // with what it returned. An index is a position in the list, valid until
  // the next change of the cache; a returned record or entry is the
  // cache's (never free it; RemRecord/RemEntry do) and stays valid only as
  // long as the lock is held: once released, the receiver may evict,
  // reuse or refill it.
  //
  // The record with the smallest (First) or largest (Last) key, the key
  // chosen by EQCACHE_FIND_TIME or else EQCACHE_FIND_EVNUM in `how`;
  // EQCACHE_FIND_NOTSEEN passes over records marked seen. On equal keys
  // the record stored first. -1 (null) when no record qualifies, -2 (null)
  // when `how` names neither key.
  int FindFirstIndx(int how) AF_REQUIRES(mlock);
  eq_data_cache_record* FindFirstRecord(int how) AF_REQUIRES(mlock);
  // Hints, with no effect on the cache. When the receiver runs on another
  // core, each record, entry and container header that one side reads or
  // writes after the other did is a cache miss, and a chain of them taken
  // one after another is what both sides mostly wait for. These start the
  // misses of many records together, a level of the chain at a time.
  // PrefetchRecords: records `r[0, n)`, for a reader about to read them
  // (records it took out of a cache, or holds the lock of).
  // PrefetchSpares: the first few spare records and entries, for writing,
  // when a batch of records is about to be made of them; from there on,
  // each spare the store takes hints the ones behind it in line, a level
  // of their chain the nearer they are, so that the hints run ahead of the
  // filling instead of all at once (a burst of many leaves some undone).
  // PrefetchAhead: for a reader that takes the oldest record one call at a
  // time, the next few records in arrival order, each a level deeper the
  // nearer it is to being taken, so that every pointer followed was brought
  // in by the call before.
  static void PrefetchRecords(eq_data_cache_record* const* r, size_t n);
  void PrefetchAhead() AF_REQUIRES(mlock);
  void PrefetchSpares() AF_REQUIRES(mlock);
  int FindLastIndx(int how) AF_REQUIRES(mlock);
  eq_data_cache_record* FindLastRecord(int how) AF_REQUIRES(mlock);
  // The record nearest after (Next) or before (Prev) event number `ev` or
  // stamp `ts`, never one equal to it; on equal distances the record
  // stored first. -1 (null) when there is none.
  int FindNextIndx(int ev) AF_REQUIRES(mlock);
  eq_data_cache_record* FindNextRecord(int ev) AF_REQUIRES(mlock);
  int FindPrevIndx(int ev) AF_REQUIRES(mlock);
  eq_data_cache_record* FindPrevRecord(int ev) AF_REQUIRES(mlock);
  int FindNextIndx(time_stamp ts) AF_REQUIRES(mlock);
  eq_data_cache_record* FindNextRecord(time_stamp ts) AF_REQUIRES(mlock);
  int FindPrevIndx(time_stamp ts) AF_REQUIRES(mlock);
  eq_data_cache_record* FindPrevRecord(time_stamp ts) AF_REQUIRES(mlock);
  // The first-stored record with event number `evnum`, or within
  // SetTimeDiff's tolerance of `time`; null when none.
  eq_data_cache_record* FindRecord(int evnum) AF_REQUIRES(mlock);
  eq_data_cache_record* FindRecord(time_stamp time) AF_REQUIRES(mlock);
  // The first entry named `name` of `rec` (a record of this cache), or of
  // the record FindRecord gives; null when there is none, or for a null or
  // empty name.
  eq_data_cache_entry* FindChannel(eq_data_cache_record* rec, char* name);
  eq_data_cache_entry* FindChannel(int evnum, char* name) AF_REQUIRES(mlock);
  eq_data_cache_entry* FindChannel(time_stamp time, char* name) AF_REQUIRES(mlock);

  // REQUIRES: the cache lock. The key of the record FindFirstRecord or
  // FindLastRecord gives, by time or by event number, copied to *tm or
  // *evnum (null: not copied). False on success, true for an empty cache.
  bool get_first_time(time_stamp* tm) AF_REQUIRES(mlock);
  bool get_last_time(time_stamp* tm) AF_REQUIRES(mlock);
  bool get_first_eventnum(int* evnum) AF_REQUIRES(mlock);
  bool get_last_eventnum(int* evnum) AF_REQUIRES(mlock);

  void PrintEntry(eq_data_cache_entry* entry);
  void PrintRecord(eq_data_cache_record* rec);
  void PrintAll(bool how) AF_NO_THREAD_SAFETY_ANALYSIS;  // how: take the lock

  // Releases an entry with its payload (container, slow block). Null is fine.
  static void free_entry(eq_data_cache_entry* ent);

  // For a paused stream receiver. Waits at most `ms` milliseconds while the
  // cache holds exactly as many records as its depth, without holding the
  // cache lock: a removal, a depth change or CleanCache end the wait at
  // once, as does a non-zero *cancel (null: none) once WakeWaiters() has
  // been called after setting it. True when the cache was no longer full.
  // Takes neither the cache lock nor requires it.
  bool WaitWhileFull(long ms, const std::atomic<int>* cancel);
  // Ends every WaitWhileFull now, so that it looks at its cancel flag.
  void WakeWaiters();

 protected:
  // The cache lock (not recursive), on a cache line of its own: a thread
  // that waits for it reads that line over and over, and the holder's
  // writes to anything beside it would each have to take the line back.
  alignas(64) af_mutex mlock;
  char mlock_line_rest_[64 - sizeof(af_mutex) % 64];

  // REQUIRE the lock. Records and container entries for the ingestion:
  // from the spares that removals left, or new. A record has
  // time 0, number 0, flags 0 and no entries; an entry has `name`, a
  // payload with the type codes and an initialised container. Null when
  // memory ran out.
  eq_data_cache_record* make_record() AF_REQUIRES(mlock);
  eq_data_cache_entry* make_entry(const char* name, int dtype, int devtype) AF_REQUIRES(mlock);
  void clean_record(eq_data_cache_record* rec, bool how) AF_NO_THREAD_SAFETY_ANALYSIS;
  // REQUIRE the lock: the record at position i, and its keys out of and
  // back into the order counts around a change of them in place.
  eq_data_cache_record* record_at(size_t i) AF_REQUIRES(mlock);
  void unlink_keys(size_t i) AF_REQUIRES(mlock);
  void link_keys(size_t i) AF_REQUIRES(mlock);
  // REQUIRES: the cache lock. The position of the first entry named `name`
  // in the record at position `where`, or in `rec`; -1 when the record has
  // none, -2 for a position out of range, a null record or a null or
  // empty name.
  int find_by_name(int where, char* name) AF_REQUIRES(mlock);
  int find_by_name(eq_data_cache_record* rec, char* name);

 private:
  void release_record(eq_data_cache_record* rec) AF_REQUIRES(mlock);
  // An entry of a removed record: kept as a spare (emptied of a payload
  // beyond the spares' bounds) or freed.
  void keep_spare(eq_data_cache_entry* ent) AF_REQUIRES(mlock);
  void keep_spare_record(eq_data_cache_record* rec) AF_REQUIRES(mlock);
  // The rolling hints of PrefetchSpares, as a record or an entry is taken.
  void hint_spare_records() AF_REQUIRES(mlock);
  void hint_spare_entries() AF_REQUIRES(mlock);
  // How many spare records this store keeps (see the top of this file).
  size_t max_spare_records() const;
  int remove_at(int pos) AF_REQUIRES(mlock);
  // After a change that may have made room: wakes a WaitWhileFull, if any.
  void notify_room();

  // Written under mlock (SetDepth) or by the constructor, read without it
  // (GetDepth, IsFull, by either thread): atomic.
  std::atomic<int> depth;
  // Guarded by mlock: cache and everything it owns, max_time_diff.
  RecordList cache AF_GUARDED_BY(mlock);
  float max_time_diff AF_GUARDED_BY(mlock);
  // Stored for the stream receiver, read and written by either thread.
  std::atomic<int> depthinc;
  // Guarded by mlock: the spare records and entries (see the top of this
  // file). CleanCache frees them.
  struct SpareEntry {
    eq_data_cache_entry* ent;
    uint32_t bytes;  // its container's payload bytes
  };
  SpareQueue<eq_data_cache_record*> spare_records AF_GUARDED_BY(mlock);
  SpareQueue<SpareEntry> spare_entries AF_GUARDED_BY(mlock);
  size_t spare_bytes AF_GUARDED_BY(mlock) = 0;  // the sum of their bytes
  // Guarded by room_lock: the waits on room_cond. room_waiters counts the
  // threads inside WaitWhileFull, so that a removal with nobody waiting
  // costs no lock; the remover updates it (by nothing) after the change it
  // announces, the waiter before it looks at the count.
  pthread_mutex_t room_lock;
  pthread_cond_t room_cond;
  std::atomic<int> room_waiters{0};
};

class AF_EXPORT DAQEqEventStore : public EqEventStore {
 public:
  DAQEqEventStore();  // depth 50
  ~DAQEqEventStore();

  // REQUIRES: the cache lock. One event: `buf`, when not null, is where the
  // server block header starts (else right after the event header). The
  // walk is bounded by the header's event_length: the event_length bytes
  // from evhd, or the event_length - 36 bytes from buf, must be readable.
  // The server block header and every block must lie inside them; the
  // first block that does not (or whose ldata is below 268) ends the walk,
  // and the blocks before it stay converted. 0, or EQCACHE_ERROR_PARAM
  // (null header, or a plain-data block the utility library cannot
  // convert: the event is given up), EQCACHE_ERROR_NEW, EQCACHE_ERROR_WEIRED
  // (full and nothing to take over by `how`).
  int daq_data_to_cache(kor5_eventheader* evhd, char* buf, int how) AF_REQUIRES(mlock);
  // The same for an event of which only `avail` bytes are known to be
  // readable (counted like event_length: from evhd, or 36 + the bytes from
  // buf), as the frame that carried it gives them: the walk is bounded by
  // the smaller of avail and event_length, so a header that claims more
  // than its frame holds cannot take the walk out of the frame.
  int daq_data_to_cache(kor5_eventheader* evhd, char* buf, int how, size_t avail)
      AF_REQUIRES(mlock);
  // REQUIRES: the cache lock. One slow data block; its data_length bytes
  // (at least its 12-byte header) must be readable and are copied whole.
  // A block that the utility library finds invalid (kor5_slow_block_get_length
  // below 1: shorter than its header, or more entries than its length
  // holds) is refused with a message and EQCACHE_ERROR_PARAM: nobody could
  // copy it out again.
  int daq_data_to_cache(kor5_daq_slow_data_header* slhd, int how) AF_REQUIRES(mlock);
  // The same for a block of which only `avail` bytes are readable (its
  // frame): a block whose data_length claims more is refused with a message
  // and EQCACHE_ERROR_PARAM, before anything reads past the frame.
  int daq_data_to_cache(kor5_daq_slow_data_header* slhd, int how, size_t avail) AF_REQUIRES(mlock);
  // REQUIRES: the cache lock. An empty record for a channel-entry list.
  int daq_data_to_cache(std::vector<kor5_channel_entry_long*>* res, int how) AF_REQUIRES(mlock);

 private:
  // All REQUIRE the cache lock, as their callers above do.
  struct Block;
  class NameIndex;
  // The entries of the record being filled, by name ("the first entry of
  // that name", as FindChannel gives it), so that an event of thousands of
  // channels does not scan the record once per block. Reset at the start
  // of each event's walk; drop_entry keeps it true. Guarded by the lock.
  NameIndex* names AF_GUARDED_BY(mlock);
  eq_data_cache_entry* find_entry(eq_data_cache_record* rec, const char* name) AF_REQUIRES(mlock);
  void drop_entry(eq_data_cache_record* rec, eq_data_cache_entry* ent) AF_REQUIRES(mlock);
  // A new record (*fresh true), or the one FindFirstRecord(how) gives when
  // the cache is full (emptied of time, number and seen bit; *fresh false).
  // Null with *rc set when there is none (message printed) or no memory.
  eq_data_cache_record* take_record(int how, const char* full_msg, bool* fresh, int* rc)
      AF_REQUIRES(mlock);
  // Appends a fresh record when rc is EQCACHE_OK, else releases it; a
  // taken-over record stays where it is. Returns the call's result.
  int finish_record(eq_data_cache_record* rec, bool fresh, int rc) AF_REQUIRES(mlock);
  // Where take_record found the record it took over; its keys are out of
  // the order counts until finish_record puts them back.
  size_t taken_at AF_GUARDED_BY(mlock) = 0;
  int walk_event(eq_data_cache_record* rec, const kor5_eventheader* evhd, char* buf, size_t evlen)
      AF_REQUIRES(mlock);
  int convert_block(Block* b) AF_REQUIRES(mlock);
  int convert_eqdata(Block* b, eq_data_cache_entry* ent) AF_REQUIRES(mlock);
  void convert_image(Block* b, eq_data_cache_entry* ent) AF_REQUIRES(mlock);
  void convert_namval(Block* b, eq_data_cache_entry* ent) AF_REQUIRES(mlock);
  void convert_spectrum(Block* b, eq_data_cache_entry* ent) AF_REQUIRES(mlock);
  void convert_roi(Block* b, eq_data_cache_entry* ent) AF_REQUIRES(mlock);
  void convert_gspectrum(Block* b, eq_data_cache_entry* ent) AF_REQUIRES(mlock);
  int convert_update(Block* b) AF_REQUIRES(mlock);
};

#endif
