// EqDAQdata: the stream client. The receiver thread takes events and slow
// data blocks from the stream transport into the record cache and keeps the
// server from overrunning the cache with pause / wait / resume messages; the
// application reads the cache through get_monitor.
#include "eq_daq_data.h"

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <new>

#include "af_diag.h"
#include "af_util.h"
#include "daq_server_util.h"
#include "eq_daq_flow.h"
#include "kor5_evutl.h"
#include "stream_port.h"

namespace {

// Indices of EqDAQdata::stats_, in the order of DAQ_stream_stats.
enum {
  ST_EVENTS,
  ST_SLOW,
  ST_BYTES,
  ST_READY,
  ST_PAUSE,
  ST_WAIT,
  ST_RESUME,
  ST_GROWTH,
  ST_EVICTED,
  ST_REFUSED,
  ST_REJECTED,
  ST_COUNT
};

struct EndStatusText {
  int code;
  const char* text;
};

const EndStatusText kEndStatusTexts[] = {
    {DAQ_END_FILES_NOT_FOUND, "File(s) not found"},
    {DAQ_END_BAD_FORMAT, "Bad file format"},
    {DAQ_END_BAD_TIME, "Incorrect point of time"},
    {DAQ_END_BAD_PARAM, "Invalid input parameter"},
    {DAQ_END_INTERNAL, "Internal error (Event ID jump?), try to extract by time"},
    {DAQ_END_CHAN_NOT_FOUND, "Channel(s) not found"},
    {DAQ_END_NOT_INIT, "Not initialized"},
    {DAQ_END_OF_DATA, "Time period out of one in the processed file (End of data)"},
    {DAQ_END_NOT_READY, "Some entry(ies) are still not ready"},
    {DAQ_END_NO_DATA, "No required data"},
    {DAQ_END_OK, "Ok"},
    {DAQ_END_BYTE_ORDER, "Stream in the other byte order (not converted)"},
};

const char* end_status_text(int code) {
  for (const EndStatusText& e : kEndStatusTexts)
    if (e.code == code) return e.text;
  return "Unknown";
}

// The signal handler must be the process's before the receiver can be
// signalled: a SIGABRT meeting the default action would end the process.
void install_abort_handler() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = all_handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the blocked receive must return
  sigaction(SIGABRT, &sa, nullptr);
}

// Sleeps `ms` milliseconds. A signal cuts the sleep short when the task is
// asked to stop (that is what stop_receiver's SIGABRT is for); any other
// interruption sleeps on for the rest.
void sleep_ms(DAQdata_task* task, long ms) {
  struct timespec req;
  req.tv_sec = ms / 1000;
  req.tv_nsec = (ms % 1000) * 1000000L;
  struct timespec rem;
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) {
    if (task->stop.load()) return;
    req = rem;
  }
}

// Copy holders (payload record and container) and result vectors, per
// thread: made ahead, outside the cache lock, so that get_monitor does not
// make them while the receiver may be waiting for the lock, and taken back
// by free_monitor_data, so that an application that reads records of
// scalars and short arrays and frees them makes no allocation per record.
// At most kMax holders, of at most kKeepBytes of payload each, and one
// vector (of room for at most 256 copies) are kept; the thread's end
// releases them. See the top of eq_data_cache.h.
class Spares {
 public:
  static const int kMax = 16;
  static const size_t kKeepBytes = 4096;
  Spares() = default;
  Spares(const Spares&) = delete;
  Spares& operator=(const Spares&) = delete;
  ~Spares() {
    for (int i = 0; i < n_; i++) af_util::release_payload(d_[i]);
    n_ = 0;
    delete vec_;
    vec_ = nullptr;
    gone_ = true;
  }
  // Makes up to kMax holders ready (fewer when memory runs out): enough for
  // a record of that many entries; more are made under the lock.
  void fill() {
    while (n_ < kMax && (d_[n_] = fresh()) != nullptr) n_++;
  }
  // A holder with a container in its initial state and no slow block; null
  // when memory ran out.
  EqData_dtype* take() { return n_ > 0 ? d_[--n_] : fresh(); }
  // Keeps a holder handed out before, emptied, when there is room; a
  // payload larger than kKeepBytes goes back to EqData's free list and the
  // holder is kept without it. False when the caller must release it.
  bool give(EqData_dtype* d) {
    if (gone_ || n_ >= kMax || d->data == nullptr || d->slblock != nullptr) return false;
    if (d->data->payload_bytes() > kKeepBytes)
      d->data->release_storage();
    else
      d->data->init();
    d_[n_++] = d;
    return true;
  }
  // An empty result vector; null when memory ran out.
  std::vector<EqData_dtype*>* take_vector() {
    std::vector<EqData_dtype*>* v = vec_;
    vec_ = nullptr;
    return v != nullptr ? v : new (std::nothrow) std::vector<EqData_dtype*>;
  }
  // Keeps an emptied vector when none is kept and it holds room for at most
  // a few hundred copies; false when the caller must delete it.
  bool give_vector(std::vector<EqData_dtype*>* v) {
    if (gone_ || vec_ != nullptr || v->capacity() > 256) return false;
    v->clear();
    vec_ = v;
    return true;
  }

 private:
  static EqData_dtype* fresh() {
    EqData* c = new (std::nothrow) EqData;
    if (c == nullptr) return nullptr;
    EqData_dtype* d = new (std::nothrow) EqData_dtype{nullptr, c, 0, 0};
    if (d == nullptr) delete c;
    return d;
  }

  EqData_dtype* d_[kMax];
  int n_ = 0;
  std::vector<EqData_dtype*>* vec_ = nullptr;
  // Set once destroyed: a release later in the thread's end frees instead.
  bool gone_ = false;
};

thread_local Spares t_spares;

// Copies one cache entry for the application; the copy shares nothing with
// the cache. When the record is removed right after (`leaving`), a
// container of more payload than a kept holder takes is handed over instead
// of copied: the cache would release it anyway, and the application gets
// the same bytes without a second pass over them under the lock (the entry
// keeps the holder's empty container). Returns false on success (also when
// the entry is passed over), true when the whole retrieval must fail.
bool copy_entry(eq_data_cache_entry* ent, bool leaving, std::vector<EqData_dtype*>* res,
                Spares* pm) {
  if (ent == nullptr) {
    af_diag_printf("Entry pointer NULL\n");
    return false;
  }
  EqData_dtype* src = ent->data;
  if (src == nullptr) {
    af_diag_printf("NULL pointer for channel: %s\n", ent->name);
    return false;
  }
  if (src->data != nullptr) {
    // A new container is in its initial state already; copy_from fills it.
    EqData_dtype* cp = pm->take();
    if (cp == nullptr) return true;
    if (!af_util::append(*res, cp)) {
      af_util::release_payload(cp);
      return true;
    }
    if (leaving && src->data->payload_bytes() > Spares::kKeepBytes)
      std::swap(cp->data, src->data);
    else
      cp->data->copy_from(src->data);
    cp->dtype = src->dtype;
    cp->devtype = src->devtype;
    return false;
  }
  if (src->slblock == nullptr) return false;
  int len = kor5_slow_block_get_length(src->slblock);
  // The cache holds data_length bytes of the block: a length beyond that
  // would read past the copy, so it counts as invalid too.
  if (len < 1 || static_cast<uint32_t>(len) > src->slblock->data_length) {
    af_diag_printf("Invalig length for slow data block: %d\n", len);
    return true;
  }
  void* blk = malloc(static_cast<size_t>(len));
  if (blk == nullptr) {
    af_diag_printf("Failed to malloc %d length for slow data block\n", len);
    return true;
  }
  memcpy(blk, src->slblock, static_cast<size_t>(len));
  EqData_dtype* cp = new (std::nothrow)
      EqData_dtype{static_cast<kor5_daq_slow_data_header*>(blk), nullptr, src->dtype, src->devtype};
  if (cp == nullptr || !af_util::append(*res, cp)) {
    af_util::release_payload(cp);
    if (cp == nullptr) free(blk);
    return true;
  }
  return false;
}

// What the locked part of a retrieval found.
enum class Took { kEmpty, kNotFound, kTaken, kCopied, kFailed };

// The entry of `rec` named `chan` in *ent (all entries, null, when `chan` is
// null); false when there is no record or no such entry.
bool find_wanted(DAQEqEventStore* cache, eq_data_cache_record* rec, char* chan,
                 eq_data_cache_entry** ent) AF_REQUIRES(cache->capability()) {
  *ent = nullptr;
  if (rec == nullptr) return false;
  if (chan == nullptr) return true;
  *ent = cache->FindChannel(rec, chan);
  return *ent != nullptr;
}

// Copies the entries of `rec` (only `ent` when not null) into *res; true
// when that failed. Running out of memory (a null `res` included) fails it.
// With `leaving` the record is about to go, so a large container is taken
// away rather than copied.
bool copy_entries(eq_data_cache_record* rec, eq_data_cache_entry* ent, bool leaving,
                  std::vector<EqData_dtype*>* res, Spares* pm) {
  bool failed = false;
  auto copy = [&] {
    if (ent != nullptr) {
      failed = copy_entry(ent, leaving, res, pm);
    } else {
      for (size_t i = 0; i < rec->entry.size() && !failed; i++)
        failed = copy_entry(rec->entry[i], leaving, res, pm);
    }
  };
  // The containers' copies report running out of memory by throwing.
  return res == nullptr || af_util::out_of_memory(copy) || failed;
}

// Copies what is wanted of `rec` (only the entry named `chan` when not null)
// into *res and marks the record seen. kNotFound when there is no record or
// no such entry: the record is then left as it was. A record that cannot
// be copied is marked all the same: left as it was, the same search would
// meet it again on every call and the records behind it could never be
// read.
Took copy_record(DAQEqEventStore* cache, eq_data_cache_record* rec, char* chan,
                 std::vector<EqData_dtype*>* res, Spares* pm) AF_REQUIRES(cache->capability()) {
  eq_data_cache_entry* ent = nullptr;
  if (!find_wanted(cache, rec, chan, &ent)) return Took::kNotFound;
  const bool failed = copy_entries(rec, ent, false, res, pm);
  cache->SetRecordSeen(true, rec);
  return failed ? Took::kFailed : Took::kCopied;
}

// Takes `rec` out of the cache, to be copied without the lock (only the
// entry named `chan`, in *ent, when not null) and given back as spares.
// kNotFound as for copy_record. It leaves the cache whether or not the copy
// succeeds, for the same reason a record that cannot be copied is marked.
Took take_record(DAQEqEventStore* cache, eq_data_cache_record* rec, char* chan,
                 eq_data_cache_entry** ent) AF_REQUIRES(cache->capability()) {
  if (!find_wanted(cache, rec, chan, ent)) return Took::kNotFound;
  return cache->TakeRecord(rec) ? Took::kNotFound : Took::kTaken;
}

}  // namespace

void all_handler(int) {}

// ---------------------------------------------------------------- lifecycle

EqDAQdata::EqDAQdata(int dep, int inc)
    : depth(0),
      must_swap(false),
      dlink(nullptr),
      thr_id(0),
      dtask(nullptr),
      spawned(0),
      spawned_live(false),
      done(false),
      end_data_status(DAQ_END_NO_DATA),
      full_wait_ms(50),
      max_records_(0) {
  // The reply's scalars have no value until cleaned; connect() reads them.
  clean_reply(&reply);
  for (std::atomic<uint64_t>& s : stats_) s.store(0, std::memory_order_relaxed);
  if (set_cache_depth(dep)) depth = -1;
  cache.SetInc(inc);
  // Without memory for the transport the object stays usable but cannot
  // stream: connect() and start_receiver() then fail.
  if (af_util::out_of_memory([&] { dlink = new (std::nothrow) StreamPort; }) || dlink == nullptr)
    af_diag_printf("EqDAQdata() ran out of memory for the transport\n");
}

EqDAQdata::~EqDAQdata() {
  init();
  delete dlink;
}

void EqDAQdata::init() {
  stop_receiver();
  af_mutex_lock held(&mlock);
  cache.CleanCache();
  clean_reply(&reply);
}

void EqDAQdata::clear_monitor() { init(); }

bool EqDAQdata::set_cache_depth(int dep) {
  bool refused = cache.SetDepth(dep);
  if (!refused) depth = dep;
  return refused;
}

int EqDAQdata::max_reply_depth() {
  const char* s = getenv("KOR5_DAQ_MAX_DEPTH");
  if (s == nullptr || *s == '\0') return DAQ_MAX_REPLY_DEPTH;
  char* end = nullptr;
  errno = 0;
  long v = strtol(s, &end, 10);
  if (errno != 0 || *end != '\0' || v < 1 || v > INT_MAX) return DAQ_MAX_REPLY_DEPTH;
  return static_cast<int>(v);
}

bool EqDAQdata::set_reply(daq_server_reply* rep) {
  bool failed = copy_reply(&reply, rep);
  if (depth > 0) return failed;
  // Room for five events a second over the span, and one percent more. The
  // span is taken in 64 bits and the result clamped, so that no pair of
  // times can overflow an int.
  int64_t span = static_cast<int64_t>(reply.stat.t_stop_sec) - reply.stat.t_start_sec;
  float room = static_cast<float>(span) * 5.0f;
  double want = static_cast<double>(room) * 1.01;
  int n = 0;
  if (want >= static_cast<double>(INT_MAX))
    n = INT_MAX;
  else if (want > 0.0)
    n = static_cast<int>(want);
  // The span is the server's word: a lying one would let it fill the
  // client's memory with records.
  const int cap = max_reply_depth();
  if (n > cap) {
    af_diag_printf(
        "set_reply() cache depth %d for the reply's span capped at %d "
        "(KOR5_DAQ_MAX_DEPTH)\n",
        n, cap);
    n = cap;
  }
  if (n > 0 && set_cache_depth(n)) failed = true;
  return failed;
}

bool EqDAQdata::connect() {
  if (reply.port == 0 || reply.host[0] == '\0' || dlink == nullptr) return true;
  dlink->SetNoDelay();
  dlink->set_own_cnt(false);
  if (dlink->Connect(reply.host, reply.port) != 0) return true;
  must_swap = dlink->get_swap();
  return false;
}

void EqDAQdata::reap_ended_thread() {
  af_mutex_lock held(&mlock);
  if (spawned_live) {
    // The thread has cleared thr_id as its last act under the lock; the
    // join returns as soon as it has left its body.
    pthread_join(spawned, nullptr);
    spawned_live = false;
  }
  free(dtask);
  dtask = nullptr;
}

bool EqDAQdata::start_receiver(bool block) {
  {
    af_mutex_lock held(&mlock);
    if (thr_id.load() != 0) {
      af_diag_printf("Receiving thread is already running\n");
      return true;
    }
  }
  // A receiver that ended by itself is joined and its task freed before a
  // new one takes its place.
  reap_ended_thread();
  if (spawn_receiver()) return true;
  if (block) {
    while (thr_id.load() != 0) {
      struct timespec ts = {0, 10 * 1000000L};
      nanosleep(&ts, nullptr);
    }
    reap_ended_thread();
  }
  return false;
}

bool EqDAQdata::spawn_receiver() {
  af_mutex_lock held(&mlock);
  if (dlink == nullptr) return true;
  DAQdata_task* task = static_cast<DAQdata_task*>(malloc(sizeof(DAQdata_task)));
  if (task == nullptr) return true;
  task->it = this;
  task->cache = &cache;
  task->dlink = dlink;
  task->reply = &reply;
  new (&task->stop) std::atomic<int>(0);
  dtask = task;
  for (std::atomic<uint64_t>& s : stats_) s.store(0, std::memory_order_relaxed);
  max_records_.store(0, std::memory_order_relaxed);
  install_abort_handler();
  pthread_t id;
  if (pthread_create(&id, nullptr, receiver_thread, task) != 0) {
    af_diag_printf("Failed to start receiver_thread()\n");
    free(task);
    dtask = nullptr;
    return true;
  }
  thr_id.store(id);
  spawned = id;
  spawned_live = true;
  // The thread clears thr_id under this lock, so not before the return.
  return false;
}

void EqDAQdata::stop_receiver() {
  pthread_t id = thr_id.load();
  if (id != 0) {
    if (dtask != nullptr) dtask->stop.store(1);
    // A paused receiver waits on the cache, which no signal ends.
    cache.WakeWaiters();
    // A signal that lands just before the thread enters its wait is not
    // lost for good: every wait of the thread is bounded and the stop flag
    // is read after each one.
    pthread_kill(id, SIGABRT);
    int r = pthread_join(id, nullptr);
    if (r == 0) {
      af_mutex_lock held(&mlock);
      thr_id.store(0);
      spawned_live = false;
      free(dtask);
      dtask = nullptr;
    } else {
      af_diag_printf("Failed to join thread: %d\n", static_cast<int>(id));
    }
  } else {
    reap_ended_thread();
  }
}

bool EqDAQdata::if_thread_is_over() { return thr_id.load() == 0; }
DAQEqEventStore* EqDAQdata::get_cache() { return &cache; }
int EqDAQdata::get_number_of_entries() { return cache.GetNRecords(true); }
int EqDAQdata::get_end_data_status() { return end_data_status.load(); }
void EqDAQdata::set_end_data_status(int st) { end_data_status.store(st); }
const char* EqDAQdata::get_end_data_status_string() {
  return end_status_text(end_data_status.load());
}
void EqDAQdata::set_done(bool d) { done.store(d); }
bool EqDAQdata::get_done() { return done.load(); }
void EqDAQdata::set_swap(bool sw) { must_swap = sw; }
bool EqDAQdata::get_swap() { return must_swap; }
void EqDAQdata::set_full_wait_ms(long ms) { full_wait_ms.store(ms < 0 ? 0 : ms); }
long EqDAQdata::get_full_wait_ms() { return full_wait_ms.load(); }
void EqDAQdata::lock() { mlock.lock(); }
void EqDAQdata::unlock() { mlock.unlock(); }

void EqDAQdata::reset_thr_id() {
  af_mutex_lock held(&mlock);
  thr_id.store(0);
}

// ---------------------------------------------------------------- counters

void EqDAQdata::count_stat(int which, uint64_t n) {
  if (which >= 0 && which < ST_COUNT) stats_[which].fetch_add(n, std::memory_order_relaxed);
}

void EqDAQdata::note_records(int n) {
  // Only the receiver writes it, so a load and a store do.
  if (n > 0 && static_cast<uint64_t>(n) > max_records_.load(std::memory_order_relaxed))
    max_records_.store(static_cast<uint64_t>(n), std::memory_order_relaxed);
}

DAQ_stream_stats EqDAQdata::get_stream_stats() {
  DAQ_stream_stats s;
  s.events = stats_[ST_EVENTS].load(std::memory_order_relaxed);
  s.slow_blocks = stats_[ST_SLOW].load(std::memory_order_relaxed);
  s.bytes = stats_[ST_BYTES].load(std::memory_order_relaxed);
  s.ready_sent = stats_[ST_READY].load(std::memory_order_relaxed);
  s.pause_sent = stats_[ST_PAUSE].load(std::memory_order_relaxed);
  s.wait_sent = stats_[ST_WAIT].load(std::memory_order_relaxed);
  s.resume_sent = stats_[ST_RESUME].load(std::memory_order_relaxed);
  s.depth_growths = stats_[ST_GROWTH].load(std::memory_order_relaxed);
  s.evicted = stats_[ST_EVICTED].load(std::memory_order_relaxed);
  s.refused = stats_[ST_REFUSED].load(std::memory_order_relaxed);
  s.max_records = max_records_.load(std::memory_order_relaxed);
  s.rejected = stats_[ST_REJECTED].load(std::memory_order_relaxed);
  return s;
}

void EqDAQdata::print_stream_stats() {
  DAQ_stream_stats s = get_stream_stats();
  af_diag_printf("Stream statistics:\n");
  af_diag_printf("  events received:     %llu\n", static_cast<unsigned long long>(s.events));
  af_diag_printf("  slow blocks:         %llu\n", static_cast<unsigned long long>(s.slow_blocks));
  af_diag_printf("  bytes received:      %llu\n", static_cast<unsigned long long>(s.bytes));
  af_diag_printf("  READY sent:          %llu\n", static_cast<unsigned long long>(s.ready_sent));
  af_diag_printf("  pause sent:          %llu\n", static_cast<unsigned long long>(s.pause_sent));
  af_diag_printf("  wait sent:           %llu\n", static_cast<unsigned long long>(s.wait_sent));
  af_diag_printf("  resume sent:         %llu\n", static_cast<unsigned long long>(s.resume_sent));
  af_diag_printf("  depth growths:       %llu\n", static_cast<unsigned long long>(s.depth_growths));
  af_diag_printf("  records evicted:     %llu\n", static_cast<unsigned long long>(s.evicted));
  af_diag_printf("  refused (full):      %llu\n", static_cast<unsigned long long>(s.refused));
  af_diag_printf("  refused (malformed): %llu\n", static_cast<unsigned long long>(s.rejected));
  af_diag_printf("  most records held:   %llu\n", static_cast<unsigned long long>(s.max_records));
}

// ---------------------------------------------------------------- receiver

namespace {

// The send failures the transport names: the line printed after the code,
// and whether the stream goes on. Any other code is fatal.
struct SendFailure {
  int code;
  const char* text;
  bool passing;
};

const SendFailure kSendFailures[] = {
    {SP_ERR_LOST, "SendEvent() connection lost\n", false},
    {SP_TIMEOUT, "SendEvent() Timeout\n", true},
    {SP_EAGAIN, "SendEvent() Resource temporarily unavailable\n", true},
};

}  // namespace

eq_daq_flow::Sent eq_daq_flow::report_send_failure(int r) {
  af_diag_printf("SendEvent() Failed to send event return: %d\n", r);
  for (const SendFailure& f : kSendFailures) {
    if (f.code != r) continue;
    af_diag_printf("%s", f.text);
    return f.passing ? Sent::kPassing : Sent::kFailed;
  }
  af_diag_printf("SendEvent() Other errors: %d\n", r);
  return Sent::kFailed;
}

namespace {

using eq_daq_flow::Sent;

// What became of one message in the cache.
struct Filed {
  int records;    // records held after it
  bool evicted;   // it took the place of an older record
  bool refused;   // the cache was full and could not take it
  bool rejected;  // malformed: nothing of it was cached
};

// What filing one message or a batch of them did, summed.
struct FiledCounts {
  int most_records = 0;
  uint64_t evicted = 0, refused = 0, rejected = 0;
  void add(const Filed& f) {
    most_records = std::max(most_records, f.records);
    evicted += f.evicted;
    refused += f.refused;
    rejected += f.rejected;
  }
};

// The length of the frame that carries a message: the transport frames by
// the length word at offset 4, read in the peer's byte order.
size_t frame_length(const void* msg, bool swap) {
  return af_util::load_u32(static_cast<const char*>(msg) + 4, swap);
}

// What filing a message with result `rc` did to a cache that held
// `before` records (`full` of them) and holds `after` now.
Filed filed_as(int rc, int before, bool full, int after) {
  return Filed{after, rc == EQCACHE_OK && (full || after <= before), rc == EQCACHE_ERROR_WEIRED,
               rc == EQCACHE_ERROR_PARAM};
}

// Hands one message of `len` bytes to the cache. `ev` or `sl` is the
// message.
Filed file_message(DAQEqEventStore* cache, kor5_eventheader* ev, kor5_daq_slow_data_header* sl,
                   size_t len) AF_REQUIRES(cache->capability()) {
  const int before = cache->GetNRecords(false);
  const bool full = cache->IsFull();
  const int r = ev != nullptr ? cache->daq_data_to_cache(ev, nullptr, 0, len)
                              : cache->daq_data_to_cache(sl, 0, len);
  return filed_as(r, before, full, cache->GetNRecords(false));
}

// The same under the cache lock.
Filed ingest(DAQdata_task* task, kor5_eventheader* ev, kor5_daq_slow_data_header* sl, size_t len) {
  EqEventStore::Guard held(task->cache);
  return file_message(task->cache, ev, sl, len);
}

// Events of a push stream converted outside the cache lock and moved in
// under one hold of it, at most. As many as the cache keeps spare records
// (eq_data_cache.h): the removals between two batches then hand the next
// one a spare for each of its records (more per batch measured slower).
const int kMaxBatch = 64;

// A message the transport handed out: an event, a slow block, or neither
// (a frame of another kind).
struct Msg {
  kor5_eventheader* ev;
  kor5_daq_slow_data_header* sl;
};

// One event of a batch and what converting it gave.
struct Staged {
  kor5_eventheader* ev;
  int rc;  // daq_data_to_cache's result in the staging store
};

// Where the receiver is. Receiving and paused last until a stop, the end of
// the stream or a fatal send failure; ending sends the end message; closed
// leaves the loop.
enum class RxState { kReceiving, kPaused, kEnding, kClosed };

// Counter index for a message that is not counted (the end message).
const int kNotCounted = -1;

void init_working_header(kor5_eventheader* h) {
  memset(h, 0, sizeof *h);
  h->pattern = KOR5_CLIENT_PATTERN;
  h->event_length = KOR5_CLIENT_MSG_SIZE;
  h->event_number = 0xFFFFFFFFu;
  h->event_type = KOR5_EV_HB;
}

// SIGIO, SIGINT and SIGTERM are left to the application's threads. SIGABRT
// must reach this one: it is how stop_receiver ends a blocked receive.
void set_receiver_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGIO);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  sigemptyset(&set);
  sigaddset(&set, SIGABRT);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  install_abort_handler();
}

}  // namespace

// The receiver thread's loop: one function per state, each returning the
// state of the next pass. Everything here belongs to the receiver thread.
class EqDAQdata::Receiver {
 public:
  explicit Receiver(DAQdata_task* task)
      : task_(task),
        it_(task->it),
        cache_(task->cache),
        link_(task->dlink),
        comm_mode_(task->reply->request.comm_mode) {
    init_working_header(&hdr_);
    held_number_ = hdr_.event_number;
    // Never full: it is emptied into the cache after every batch.
    staging_.SetDepth(kMaxBatch);
  }

  // Runs the states until the stream is closed, then disconnects and marks
  // the object done and the thread over.
  void run() {
    RxState state = RxState::kReceiving;
    while (state != RxState::kClosed) state = step(state);
    link_->Disconnect();
    it_->set_done(true);
    it_->reset_thr_id();
  }

 private:
  RxState step(RxState state) {
    switch (state) {
      case RxState::kReceiving:
        return stop_asked() ? RxState::kClosed : receiving();
      case RxState::kPaused:
        return stop_asked() ? RxState::kClosed : paused();
      case RxState::kEnding:
        return ending();
      case RxState::kClosed:
        break;
    }
    return RxState::kClosed;
  }

  bool stop_asked() const { return task_->stop.load() != 0; }

  // Takes one message from the transport (or the first one a batch left
  // queued) into the cache, then pauses the server if that filled the
  // cache. An event of a push stream takes the events the transport holds
  // behind it along (take_events).
  RxState receiving() {
    const int depth = cache_->GetDepth();
    Msg m;
    const bool queued = unqueue(&m);
    if (!queued) {
      const int r = link_->ReceiveEvent(nullptr, -1, -1, -1);
      if (r == SP_NOTHING || r == SP_NOTHING_INTR) {
        sleep_ms(task_, 10);
        return RxState::kReceiving;
      }
      if (r != 0) {
        it_->set_end_data_status(r);
        return RxState::kEnding;
      }
      m = Msg{link_->get_event_header(), link_->get_slow_data_header()};
    }
    if ((m.ev != nullptr || m.sl != nullptr) && link_->get_swap()) {
      refuse_byte_order(m.ev != nullptr ? static_cast<void*>(m.ev) : m.sl);
      return RxState::kClosed;
    }
    if (!queued && m.ev != nullptr && batchable(m.ev) && depth - cache_->PeekNRecords() > 0)
      return take_events(m.ev, depth);
    if (m.ev != nullptr) {
      const RxState next = take_event(m.ev);
      if (next != RxState::kReceiving) return next;
    } else if (m.sl != nullptr) {
      take_slow_block(m.sl);
    } else {
      af_diag_printf("Unknown message from StreamPort ... ignoring\n");
    }
    return pause_when_full(depth);
  }

  // The server waits: a record removed (or a grown depth) resumes it, a
  // cache that stays full is told so with a wait message now and then.
  RxState paused() {
    const int depth = cache_->GetDepth();
    if (cache_->GetNRecords(true) != depth) return resume();
    return wait_while_full(depth);
  }

  RxState ending() {
    hdr_.event_number = 0xFFFFFFFEu;  // -2
    hdr_.num_svr_block = 0;
    send(kNotCounted);
    sleep_ms(task_, 500);
    return RxState::kClosed;
  }

  // Every field of the frame would be read byte-reversed: its lengths as
  // gigabytes, its end marker as noise. Nothing of it is converted, so the
  // stream ends here, without an end message the peer could not read
  // either.
  void refuse_byte_order(const void* msg) {
    it_->count_stat(ST_BYTES, frame_length(msg, true));
    af_diag_printf(
        "receiver_thread() the peer sends in the other byte order, which is not converted: "
        "stream ended\n");
    it_->set_end_data_status(DAQ_END_BYTE_ORDER);
  }

  // Files an event; a negative event number is the server's end marker and
  // closes the stream with it as the status. In handshake mode the event's
  // own header goes back as READY.
  RxState take_event(kor5_eventheader* ev) {
    const size_t len = frame_length(ev, false);
    it_->count_stat(ST_BYTES, len);
    if (static_cast<int32_t>(ev->event_number) < 0) {
      it_->set_end_data_status(static_cast<int32_t>(ev->event_number));
      return RxState::kClosed;
    }
    count_filed(ingest(task_, ev, nullptr, len));
    it_->count_stat(ST_EVENTS);
    hdr_ = *ev;
    hdr_.event_length = KOR5_CLIENT_MSG_SIZE;
    if (comm_mode_ != KOR5_DAQ_COMM_HNDS) return RxState::kReceiving;
    af_diag_printf("We have to send 'READY' flag\n");
    return send(ST_READY) == Sent::kFailed ? RxState::kEnding : RxState::kReceiving;
  }

  // An event that may share a hold of the cache lock with its neighbours:
  // one of a push stream (in handshake mode each waits for its READY), not
  // the end marker.
  bool batchable(const kor5_eventheader* ev) const {
    return comm_mode_ != KOR5_DAQ_COMM_HNDS && static_cast<int32_t>(ev->event_number) >= 0;
  }

  // Files `first` and the events the transport holds complete behind it
  // with the records, counters and flow messages of filing them one at a
  // time, holding the cache lock only to move their records in: they are
  // converted in the staging store, whose records are what a cache with
  // room makes of the same events. Each event adds at most one record and
  // only the application removes any: while the records held before plus
  // those filed stay below the depth, the fullness check after each event
  // but the last would find room, as it would if the application took
  // nothing in between, and the cache has room for each. The batch is
  // bounded there (the count read now is never below the one the move
  // meets); the check after its last event is made as after any message.
  // A depth changed meanwhile moves nothing: the events are queued, to be
  // filed one at a time like any message. So is the first message behind
  // them that is not such an event.
  RxState take_events(kor5_eventheader* first, int depth) {
    const int limit = std::min(kMaxBatch, depth - cache_->PeekNRecords());
    Staged st[kMaxBatch];
    Msg after{nullptr, nullptr};
    bool other = false;
    const int n = stage(first, limit, st, &after, &other);
    Filed filed[kMaxBatch];
    bool moved = false;
    {
      EqEventStore::Guard held(cache_);
      if (cache_->GetDepth() == depth) {
        move_in(st, n, filed);
        moved = true;
      }
    }
    if (!moved) unstage(st, n);
    if (other) enqueue(after);
    if (!moved) return RxState::kReceiving;
    // The batch's counts go out at once: each update is a write to a line
    // that the application reads.
    FiledCounts all;
    uint64_t bytes = 0;
    for (int i = 0; i < n; i++) {
      bytes += frame_length(st[i].ev, false);
      all.add(filed[i]);
    }
    it_->count_stat(ST_BYTES, bytes);
    count_filed(all);
    it_->count_stat(ST_EVENTS, static_cast<uint64_t>(n));
    hdr_ = *st[n - 1].ev;
    hdr_.event_length = KOR5_CLIENT_MSG_SIZE;
    return pause_when_full(depth);
  }

  // Converts `first` and up to limit - 1 more events the transport holds
  // complete into the staging store; the number converted. A message of
  // another kind that ends the batch goes to *after (*other set).
  int stage(kor5_eventheader* first, int limit, Staged* st, Msg* after, bool* other) {
    EqEventStore::Guard held(&staging_);
    staging_.PrefetchSpares();
    int n = 0;
    for (kor5_eventheader* ev = first; ev != nullptr;) {
      st[n].ev = ev;
      st[n++].rc = staging_.daq_data_to_cache(ev, nullptr, 0, frame_length(ev, false));
      ev = nullptr;
      if (n >= limit || link_->ReceiveBuffered() != 0) break;
      *after = Msg{link_->get_event_header(), link_->get_slow_data_header()};
      if (after->ev != nullptr && batchable(after->ev))
        ev = after->ev;
      else
        *other = true;
    }
    return n;
  }

  // Moves the staged records into the cache in order, with what filing
  // each event gave, and hands the cache's spares to the staging store for
  // the next batch. A record the cache cannot take (out of memory for its
  // list) is released, as the cache releases a record it cannot add.
  void move_in(Staged* st, int n, Filed* filed) AF_REQUIRES(cache_->capability()) {
    EqEventStore::Guard held(&staging_);
    size_t records = 0, entries = 0;
    for (int i = 0; i < n; i++) {
      const int before = cache_->GetNRecords(false);
      const bool full = cache_->IsFull();
      int rc = st[i].rc;
      size_t e = 0;
      if (rc == EQCACHE_OK && cache_->MoveFirstRecord(&staging_, &e)) {
        staging_.RemRecord(0, false);
        rc = EQCACHE_ERROR_NEW;
      } else if (rc == EQCACHE_OK) {
        records++;
        entries += e;
      }
      filed[i] = filed_as(rc, before, full, cache_->GetNRecords(false));
    }
    // Enough for a whole next batch, not only as many as this one took:
    // a reader that gives records back many at a time would otherwise
    // overflow the cache's spares while the staging store runs short, and
    // the receiver would allocate what the reader frees.
    const size_t per_record = records > 0 ? std::max<size_t>(1, entries / records) : 1;
    cache_->HandSpares(&staging_, kMaxBatch, kMaxBatch * per_record);
  }

  // Undoes a batch that was not moved in: its records go back to the
  // staging store's spares, its events to the queue.
  void unstage(const Staged* st, int n) {
    {
      EqEventStore::Guard held(&staging_);
      while (staging_.GetNRecords(false) > 0) staging_.RemRecord(0, false);
    }
    for (int i = 0; i < n; i++) enqueue(Msg{st[i].ev, nullptr});
  }

  // The queue of messages the transport handed out that are still to be
  // filed, in order; they stay valid until the next ReceiveEvent, which
  // waits until the queue is empty.
  void enqueue(const Msg& m) { queue_[queued_++] = m; }
  bool unqueue(Msg* m) {
    if (next_queued_ == queued_) return false;
    *m = queue_[next_queued_++];
    if (next_queued_ == queued_) next_queued_ = queued_ = 0;
    return true;
  }

  void take_slow_block(kor5_daq_slow_data_header* sl) {
    const size_t len = frame_length(sl, false);
    it_->count_stat(ST_BYTES, len);
    count_filed(ingest(task_, nullptr, sl, len));
    it_->count_stat(ST_SLOW);
  }

  // Fullness check against the depth read before the message. The count is
  // read without the lock: it is the same number, and the application is
  // not kept waiting for it once per event.
  RxState pause_when_full(int depth) {
    if (cache_->PeekNRecords() != depth) return RxState::kReceiving;
    held_number_ = hdr_.event_number;
    hdr_.event_number = 0xFFFFFFFFu;
    hdr_.tmask = 0;
    hdr_.status = 0;
    hdr_.num_svr_block = 0;
    switch (send(ST_PAUSE)) {
      case Sent::kSent:
        return RxState::kPaused;
      case Sent::kLinkDown:
        room_for_the_rest();
        return RxState::kReceiving;
      case Sent::kFailed:
        return RxState::kEnding;
      case Sent::kPassing:
        break;
    }
    return RxState::kReceiving;
  }

  RxState resume() {
    hdr_.event_number = held_number_;
    switch (send(ST_RESUME)) {
      case Sent::kSent:
        return RxState::kReceiving;
      case Sent::kLinkDown:
        // Nobody to resume: read on what the server sent before it went.
        return RxState::kReceiving;
      case Sent::kFailed:
        return RxState::kEnding;
      case Sent::kPassing:
        break;
    }
    return RxState::kPaused;
  }

  // Grows the cache by its step and tells the server to wait on, then waits
  // until the next wait message at the latest; the application's removal of
  // a record (or the growth just made) ends the wait at once, so that the
  // resume goes out as soon as there is room.
  RxState wait_while_full(int depth) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    // Growth in 64 bits: a depth near INT_MAX stays there.
    int64_t grown = static_cast<int64_t>(depth) + cache_->GetInc();
    if (grown > INT_MAX) grown = INT_MAX;
    if (!cache_->SetDepth(static_cast<int>(grown)) && grown > depth) it_->count_stat(ST_GROWTH);
    hdr_.event_number = 0xFFFFFFFFu;
    hdr_.event_time.timeup = static_cast<uint32_t>(now.tv_sec);
    hdr_.event_time.timelow = static_cast<uint32_t>(now.tv_usec);
    switch (send(ST_WAIT)) {
      case Sent::kLinkDown:
        room_for_the_rest();
        return RxState::kReceiving;
      case Sent::kFailed:
        return RxState::kEnding;
      case Sent::kSent:
      case Sent::kPassing:
        break;
    }
    cache_->WaitWhileFull(it_->full_wait_ms.load(), &task_->stop);
    return RxState::kPaused;
  }

  // Once the link is down nothing more can come: what the peer sent before
  // it went, at most what the socket held, is all there is. The cache takes
  // it past its depth, a record at a time, rather than refuse it or wait for
  // room that a caller waiting for the end would never make; the receive
  // then reports the lost link and the thread ends.
  void room_for_the_rest() {
    const int dep = cache_->GetDepth();
    if (cache_->PeekNRecords() >= dep && dep < INT_MAX && !cache_->SetDepth(dep + 1))
      it_->count_stat(ST_GROWTH);
  }

  void count_filed(const Filed& f) {
    FiledCounts one;
    one.add(f);
    count_filed(one);
  }
  void count_filed(const FiledCounts& c) {
    it_->note_records(c.most_records);
    if (c.evicted > 0) it_->count_stat(ST_EVICTED, c.evicted);
    if (c.refused > 0) it_->count_stat(ST_REFUSED, c.refused);
    if (c.rejected > 0) it_->count_stat(ST_REJECTED, c.rejected);
  }

  // Sends the working header as a 40-byte flow message (header and tail in
  // one call) and, once sent, counts it under `counter`. Nothing is sent
  // while the link is down; a failure is printed with what its code means.
  Sent send(int counter) {
    if (!link_->IsLinkActive()) return Sent::kLinkDown;
    kor5_eventtail tail;
    tail.event_length = KOR5_CLIENT_MSG_SIZE;
    struct iovec iov[2];
    iov[0].iov_base = &hdr_;
    iov[0].iov_len = sizeof hdr_;
    iov[1].iov_base = &tail;
    iov[1].iov_len = sizeof tail;
    const int r = link_->SendEvent(iov, 2, SendEvent_NOACK);
    if (r != 0) return eq_daq_flow::report_send_failure(r);
    if (counter != kNotCounted) it_->count_stat(counter);
    return Sent::kSent;
  }

  DAQdata_task* const task_;
  EqDAQdata* const it_;
  DAQEqEventStore* const cache_;
  StreamPort* const link_;
  const int comm_mode_;
  kor5_eventheader hdr_;  // the working header of every flow message
  uint32_t held_number_;  // the event number a pause holds for the resume
  // Where a batch converts its events, outside the cache lock (only this
  // thread takes its lock).
  DAQEqEventStore staging_;
  // Messages taken from the transport but not yet filed (unqueue).
  Msg queue_[kMaxBatch + 1];
  int queued_ = 0;
  int next_queued_ = 0;
};

void* receiver_thread(void* prm) {
  set_receiver_signals();
  EqDAQdata::Receiver receiver(static_cast<DAQdata_task*>(prm));
  receiver.run();
  return nullptr;
}

// ---------------------------------------------------------------- retrieval

int EqDAQdata::state_bits() {
  int bits = 0;
  if (thr_id.load() == 0) bits += DAQ_MON_NO_RECEIVER;
  if (done.load()) bits += DAQ_MON_END;
  return bits;
}

eq_data_cache_record* EqDAQdata::select_record(int evnum, const time_stamp* tm, int how) {
  if (how & DAQ_GET_FIRST) return cache.FindFirstRecord(how);
  if (how & DAQ_GET_LAST) return cache.FindLastRecord(how);
  if (how & DAQ_GET_EXACT)
    return evnum != 0 ? cache.FindRecord(evnum) : (tm ? cache.FindRecord(*tm) : nullptr);
  if (how & DAQ_GET_NEXT)
    return evnum != 0 ? cache.FindNextRecord(evnum) : (tm ? cache.FindNextRecord(*tm) : nullptr);
  if (how & DAQ_GET_PREV)
    return evnum != 0 ? cache.FindPrevRecord(evnum) : (tm ? cache.FindPrevRecord(*tm) : nullptr);
  if (evnum != 0) return cache.FindRecord(evnum);
  if (tm != nullptr) return cache.FindRecord(*tm);
  return cache.FindFirstRecord(EQCACHE_FIND_TIME);
}

int EqDAQdata::missing_bits(bool empty, int how) {
  const bool running = thr_id.load() != 0;
  int r;
  if (empty)
    r = running ? DAQ_MON_EMPTY : DAQ_MON_NO_MORE;  // NO_RECEIVER comes with the state bits
  else if (!running && (how & EQCACHE_FIND_NOTSEEN))
    r = DAQ_MON_NO_MORE;
  else
    r = DAQ_MON_NOT_FOUND;
  return r | state_bits();
}

int EqDAQdata::get_monitor(int evnum, time_stamp* tm, std::vector<EqData_dtype*>** out, char* chan,
                           int how, int rem, eq_data_cache_record** rc) {
  // An application polling an empty cache would otherwise take the lock
  // the receiver needs for every event it files, once per poll.
  if (cache.PeekNRecords() == 0) return missing_bits(true, how);
  // The result vector and the copy holders are made before the lock is
  // taken; the lock is then held for the search and the removal, or the
  // search, the copying and the seen mark. A record that is removed is
  // copied without the lock, which the receiver then has meanwhile, and
  // given back as spares under a second, short hold.
  Spares& pm = t_spares;
  std::unique_ptr<std::vector<EqData_dtype*>> res(pm.take_vector());
  if (res != nullptr) (void)af_util::make_room(*res, Spares::kMax);
  pm.fill();
  char* named = chan != nullptr && chan[0] != '\0' ? chan : nullptr;
  const bool leaving = (rem & DAQ_GET_REMOVE) != 0;
  eq_data_cache_record* rec = nullptr;
  eq_data_cache_entry* ent = nullptr;
  Took took = Took::kEmpty;
  {
    EqEventStore::Guard held(&cache);
    if (!cache.IsEmpty()) {
      rec = select_record(evnum, tm, how);
      took = leaving ? take_record(&cache, rec, named, &ent)
                     : copy_record(&cache, rec, named, res.get(), &pm);
      cache.PrefetchAhead();
    }
  }
  if (took == Took::kTaken) {
    const bool failed = copy_entries(rec, ent, true, res.get(), &pm);
    EqEventStore::Guard held(&cache);
    cache.KeepSpares(&rec, 1);
    took = failed ? Took::kFailed : Took::kCopied;
  }
  if (took == Took::kEmpty || took == Took::kNotFound)
    return missing_bits(took == Took::kEmpty, how);
  if (took == Took::kFailed) {
    af_diag_printf("+++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++ bad res\n");
    free_monitor_data(res.release());
    af_diag_printf("+++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++ delete res\n");
    return DAQ_MON_FAILED | state_bits();
  }
  if (out != nullptr)
    *out = res.release();
  else
    free_monitor_data(res.release());
  if (rc != nullptr) *rc = rec;
  return DAQ_MON_DATA | state_bits();
}

int EqDAQdata::get_monitor(std::vector<EqData_dtype*>** out, DAQ_get_options* op,
                           eq_data_cache_record** rec) {
  if (op == nullptr)
    return get_monitor(0, nullptr, out, nullptr, DAQ_GET_FIRST + EQCACHE_FIND_TIME, DAQ_GET_REMOVE,
                       rec);
  char* chan = op->chan[0] != '\0' ? op->chan : nullptr;
  return get_monitor(op->evnum, &op->time, out, chan, op->access, op->access, rec);
}

int EqDAQdata::get_monitor(int* ent) {
  int res;
  {
    EqEventStore::Guard held(&cache);
    if (cache.IsEmpty()) {
      if (ent) *ent = 0;
      res = DAQ_MON_EMPTY;
    } else if (cache.IsFull()) {
      if (ent) *ent = depth;
      res = DAQ_MON_DATA + DAQ_MON_FULL;
    } else {
      if (ent) *ent = cache.GetNRecords(false);
      res = DAQ_MON_DATA;
    }
  }
  return res | state_bits();
}

bool EqDAQdata::get_monitor(time_stamp* tm, int how) {
  EqEventStore::Guard held(&cache);
  return how != 0 ? cache.get_last_time(tm) : cache.get_first_time(tm);
}

bool EqDAQdata::get_monitor(int* ev_num, int how) {
  EqEventStore::Guard held(&cache);
  return how != 0 ? cache.get_last_eventnum(ev_num) : cache.get_first_eventnum(ev_num);
}

void EqDAQdata::print_record(eq_data_cache_record* rec) { cache.PrintRecord(rec); }

void EqDAQdata::free_monitor_data(std::vector<EqData_dtype*>* v) {
  if (v == nullptr) return;
  Spares& pm = t_spares;
  for (EqData_dtype* d : *v)
    if (d == nullptr || !pm.give(d)) af_util::release_payload(d);
  if (!pm.give_vector(v)) delete v;
}
