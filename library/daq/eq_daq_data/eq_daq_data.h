// EqDAQdata: receives the event stream that a negotiated reply names, in a
// receiver thread with flow control, into an event record cache, and serves
// channel data out of it to the application.
#ifndef EQ_DAQ_DATA_H
#define EQ_DAQ_DATA_H

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <vector>

#include "af_export.h"
#include "af_thread.h"
#include "daq_server_util_def.h"
#include "eq_data_cache.h"

class StreamPort;
class EqDAQdata;

// End-of-data status codes (end_data_status); texts by
// get_end_data_status_string().
enum {
  DAQ_END_FILES_NOT_FOUND = -10,
  DAQ_END_BAD_FORMAT = -9,
  DAQ_END_BAD_TIME = -8,
  DAQ_END_BAD_PARAM = -7,
  DAQ_END_INTERNAL = -6,
  DAQ_END_CHAN_NOT_FOUND = -5,
  DAQ_END_NOT_INIT = -4,
  DAQ_END_OF_DATA = -3,
  DAQ_END_NOT_READY = -2,
  DAQ_END_NO_DATA = -1,
  DAQ_END_OK = 0,
  // Set by the receiver itself, not sent by a server: the peer sends in the
  // other byte order, whose fields the system does not convert. Positive,
  // like the transport's codes (which stay below 100), because the stream
  // broke rather than the data ended.
  DAQ_END_BYTE_ORDER = 100,
};

// Compiled-in bound of the depth that set_reply computes from a reply's
// span (five events a second for about five and a half hours); the
// environment variable KOR5_DAQ_MAX_DEPTH overrides it.
#define DAQ_MAX_REPLY_DEPTH 100000

// get_monitor selection bits (share the word with the EQCACHE_FIND_* flags).
enum {
  DAQ_GET_FIRST = 1,
  DAQ_GET_LAST = 2,
  DAQ_GET_EXACT = 4,
  DAQ_GET_NEXT = 8,
  DAQ_GET_PREV = 16,
  DAQ_GET_REMOVE = 256,
};

// get_monitor result bits.
enum {
  DAQ_MON_DATA = 1,
  DAQ_MON_EMPTY = 2,
  DAQ_MON_NO_MORE = 4,
  DAQ_MON_FULL = 8,
  DAQ_MON_NO_RECEIVER = 16,
  DAQ_MON_END = 32,
  DAQ_MON_NOT_FOUND = 1024,
  DAQ_MON_FAILED = 2048,
};

// Receiver thread argument. `stop` is written by the application thread and
// read by the receiver; atomic so that neither keeps a stale copy.
typedef struct DAQdata_task {
  EqDAQdata* it;
  DAQEqEventStore* cache;
  StreamPort* dlink;
  daq_server_reply* reply;
  std::atomic<int> stop;
} DAQdata_task;

typedef struct DAQ_get_options {
  int evnum;
  time_stamp time;
  char chan[256];
  int access;
} DAQ_get_options;

// Counters for the life of one stream (reset by start_receiver). A
// snapshot: each field is read on its own, so a snapshot taken while the
// receiver runs may mix values of neighbouring moments.
typedef struct DAQ_stream_stats {
  uint64_t events;       // events handed to the cache (end markers not counted)
  uint64_t slow_blocks;  // slow data blocks handed to the cache
  uint64_t bytes;        // bytes of every message received, end marker included
  uint64_t ready_sent;   // flow-control messages sent successfully, by kind
  uint64_t pause_sent;
  uint64_t wait_sent;
  uint64_t resume_sent;
  uint64_t depth_growths;  // times the receiver raised the cache depth
  uint64_t evicted;        // records evicted by AddRecord or taken over to make room
  uint64_t refused;        // events or slow blocks the full cache could not take
  uint64_t max_records;    // largest number of records the cache held
  uint64_t rejected;       // events or slow blocks refused as malformed (nothing cached)
} DAQ_stream_stats;

// Thread body; `prm` is a DAQdata_task*. Ends with a null result.
AF_EXPORT void* receiver_thread(void* prm);
// Does nothing: lets SIGABRT interrupt a blocked receive.
AF_EXPORT void all_handler(int);

class AF_EXPORT EqDAQdata {
 public:
  // Depth 0 or less is refused: the cache keeps 50 and set_reply sizes it.
  // `inc` is the growth step the receiver adds when the application falls
  // behind (any value is stored). When memory for the transport runs out
  // (a line printed), connect() and start_receiver() fail.
  EqDAQdata(int dep, int inc);
  ~EqDAQdata();  // init(), then deletes the transport
  EqDAQdata(const EqDAQdata&) = delete;
  EqDAQdata& operator=(const EqDAQdata&) = delete;

  // Stops the receiver, then empties the cache and the reply copy. done and
  // the end-of-data status keep their values.
  void init();
  void clear_monitor();  // init()
  // True when the cache refuses `dep` (0 or less); else `dep` is the depth.
  bool set_cache_depth(int dep);
  // Deep-copies `rep`; sizes the cache from its statistics span when the
  // constructor's depth was refused, at most max_reply_depth() records
  // (a line is printed when that bound cuts the depth). True on failure.
  // Not while the receiver runs.
  bool set_reply(daq_server_reply* rep);
  // The most records set_reply sizes the cache for: KOR5_DAQ_MAX_DEPTH
  // (a positive decimal number) from the environment, else
  // DAQ_MAX_REPLY_DEPTH.
  static int max_reply_depth();
  // Connects the transport to the reply's host and port. True on failure,
  // and true without touching the transport for port 0, an empty host or
  // no transport.
  bool connect();
  // Starts the receiver thread; with `block` waits until it has ended.
  // True on failure (already running, no memory or no transport, thread not
  // created).
  bool start_receiver(bool block);
  // Stops and joins the receiver thread; returns after it disconnected.
  // Returns within the transport's receive bound even when the thread is
  // blocked in the receive.
  void stop_receiver();
  // True when no receiver thread runs.
  bool if_thread_is_over();
  // The embedded cache (take its lock before using its searches).
  DAQEqEventStore* get_cache();
  int get_number_of_entries();  // records in the cache, under its lock
  int get_end_data_status();
  void set_end_data_status(int st);
  // Text of the end-of-data status; "Unknown" for codes without one.
  const char* get_end_data_status_string();
  void set_done(bool d);
  bool get_done();
  void set_swap(bool sw);
  bool get_swap();
  void lock() AF_ACQUIRE(mlock);  // the object lock (not the cache lock)
  void unlock() AF_RELEASE(mlock);
  void reset_thr_id();  // thr_id := 0 under the object lock

  // --- retrieval (application thread; never while holding the cache lock)
  // Selects a record by `how`, copies all its entries (or the one named
  // `chan`) into *out (caller owns the vector, the copies, their containers
  // (delete) and slow blocks (free); see free_monitor_data), then marks it
  // seen or, with DAQ_GET_REMOVE in `rem`, removes it; *rc then receives the
  // record (a mere token once removed). Returns DAQ_MON_* bits.
  int get_monitor(int evnum, time_stamp* tm, std::vector<EqData_dtype*>** out, char* chan, int how,
                  int rem, eq_data_cache_record** rc);
  // Option-record form; null `op`: take the oldest record by time out.
  int get_monitor(std::vector<EqData_dtype*>** out, DAQ_get_options* op,
                  eq_data_cache_record** rec);
  // Fill level into *ent (may be null): 2 empty, 1 + 8 full (writes the
  // configured depth), 1 otherwise (+16, +32).
  int get_monitor(int* ent);
  // Last (how not 0) or first time / event number; true when the cache is
  // empty.
  bool get_monitor(time_stamp* tm, int how);
  bool get_monitor(int* ev_num, int how);
  // Prints a record; takes no lock.
  void print_record(eq_data_cache_record* rec);

  // Releases what get_monitor handed out: every copy, its container and
  // slow block, and the vector. Null is fine.
  static void free_monitor_data(std::vector<EqData_dtype*>* v);

  // The longest pause of a paused receiver between two wait messages while
  // the cache stays full, in milliseconds (50 unless changed; 0 or more).
  // A removal by the application ends the pause at once, so the resume
  // does not wait for it. Any thread, at any time.
  void set_full_wait_ms(long ms);
  long get_full_wait_ms();

  // Stream counters (a snapshot) and their printout to standard output.
  DAQ_stream_stats get_stream_stats();
  void print_stream_stats();

 private:
  friend void* receiver_thread(void* prm);
  // The receiver thread's loop and state (eq_daq_data.cc).
  class Receiver;

  // Receiver thread only: counter updates (relaxed).
  void count_stat(int which, uint64_t n = 1);
  void note_records(int n);
  // Application thread: under the object lock, makes the task and starts
  // the receiver; true when it could not.
  bool spawn_receiver();
  // Application thread: joins a receiver that ended by itself and frees its
  // task. REQUIRES: thr_id is 0.
  void reap_ended_thread();
  int state_bits();  // DAQ_MON_NO_RECEIVER and DAQ_MON_END as they are now
  // get_monitor's bits when it found nothing: the cache `empty`, or no
  // record or entry that matched the search `how`.
  int missing_bits(bool empty, int how);
  // The record get_monitor's evnum, tm (null: none) and how select.
  eq_data_cache_record* select_record(int evnum, const time_stamp* tm, int how)
      AF_REQUIRES(cache.capability());

  // Application thread only.
  int depth;
  bool must_swap;
  DAQEqEventStore cache;  // has its own lock
  // Application thread only, except that the receiver reads it through the
  // task while it runs (init empties it only after stop_receiver).
  daq_server_reply reply;
  StreamPort* dlink;  // owned; used by the receiver while it runs
  // Guarded by mlock for writes: thr_id, dtask, spawned, spawned_live.
  // thr_id is read without it (atomic); the receiver clears it at its end.
  std::atomic<pthread_t> thr_id;
  af_mutex mlock;
  // Read without mlock by stop_receiver, while no receiver can change it.
  DAQdata_task* dtask;
  // The last thread created and not yet joined: a receiver that ended by
  // itself has cleared thr_id but still needs a join.
  pthread_t spawned AF_GUARDED_BY(mlock);
  bool spawned_live AF_GUARDED_BY(mlock);
  // Written by the receiver, read by the application.
  std::atomic<bool> done;
  std::atomic<int> end_data_status;
  // Read by the receiver, written by any thread.
  std::atomic<long> full_wait_ms;
  // Relaxed counters, written by the receiver, read by the application:
  // apart from what the application reads on every call (done), which
  // would otherwise be taken away from it by every count.
  alignas(64) std::atomic<uint64_t> stats_[11];
  std::atomic<uint64_t> max_records_;
};

#endif
