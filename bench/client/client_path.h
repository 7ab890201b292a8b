// The client path of the stream benchmarks, shared by the programs that
// measure what an application does with the records: a feeder that serves
// one event shape on loopback and obeys flow control, and a round that
// drains the stream through EqDAQdata with get_monitor.
#ifndef AF_BENCH_CLIENT_PATH_H
#define AF_BENCH_CLIENT_PATH_H

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_report.h"
#include "client/event_shapes.h"
#include "daq_server_util.h"
#include "eq_daq_data.h"
#include "host_probe.h"
#include "stream/raw_tcp.h"
#include "stream_port.h"

namespace afbench {

const size_t kBatchBytes = 64 * 1024;  // small frames go out this many bytes at a time
const double kRoundLimitS = 60.0;

// The core an environment variable names, -1 when it is unset, -2 when it
// is not a core number (which no process may run on). The client rounds
// can place their three threads (AFBENCH_RX_CPU: the receiver,
// AFBENCH_MAIN_CPU: the application, AFBENCH_FEED_CPU: the server), so
// that a pair of cores near or far from each other can be compared;
// host/core_round_trip's probe tells which pairs are which.
inline int pinned_core(const char* var) {
  const char* v = getenv(var);
  if (v == nullptr || *v == '\0') return -1;
  char* end = nullptr;
  const long core = strtol(v, &end, 10);
  return *end == '\0' && core >= 0 && core < CPU_SETSIZE ? static_cast<int>(core) : -2;
}

// The first of the three that names a core this process may not run on,
// or null when they all may be used.
inline const char* unusable_pin() {
  const std::vector<int> allowed = allowed_cores();
  for (const char* var : {"AFBENCH_RX_CPU", "AFBENCH_MAIN_CPU", "AFBENCH_FEED_CPU"}) {
    const int core = pinned_core(var);
    if (core != -1 && std::find(allowed.begin(), allowed.end(), core) == allowed.end()) return var;
  }
  return nullptr;
}

struct StreamCase {
  Shape shape;
  bool handshake;
  int events;  // per round
  int depth;   // cache depth and growth step of the client
  int inc;
  double goal;  // ratio ours / limit
  bool bytes;   // report payload bytes/s (else events/s)
  // Events per second the server holds itself to (0: as fast as it can),
  // as a server that reads its files from disk does.
  double pace = 0.0;
};

// One prepared event shape: the frame, its payload, a batch of copies.
struct Frames {
  std::vector<char> frame;
  size_t payload = 0;
  int per_batch = 1;
  std::vector<char> batch;
  std::vector<char> end;

  Frames(Shape s, bool handshake) {
    frame = afbench::build_event(s, &payload);
    if (!handshake && frame.size() < kBatchBytes)
      per_batch = static_cast<int>(kBatchBytes / frame.size());
    batch.resize(frame.size() * static_cast<size_t>(per_batch));
    for (int i = 0; i < per_batch; i++)
      memcpy(batch.data() + frame.size() * static_cast<size_t>(i), frame.data(), frame.size());
    end = afbench::build_end_event();
  }
  // Stamps `k` frames of the batch with event numbers from `ev` on.
  size_t stamp(uint32_t ev, int k) {
    for (int i = 0; i < k; i++)
      afbench::stamp_event(batch.data() + frame.size() * static_cast<size_t>(i),
                           ev + static_cast<uint32_t>(i));
    return frame.size() * static_cast<size_t>(k);
  }
};

// --------------------------------------------------------------- raw limit

// Seconds for `n` events over plain sockets (the stream area's limits);
// < 0 on failure.
inline double raw_round(Frames& f, int n, bool handshake) {
  if (handshake) return rawtcp::pingpong_seconds(f.frame, KOR5_CLIENT_MSG_SIZE, n);
  return rawtcp::push_seconds(f.frame, n);
}

// ------------------------------------------------------------ client path

// The stream server: sends `n` stamped events and the end event, obeying
// pause / wait / resume; in handshake mode one event per READY.
class Feeder {
 public:
  Feeder(Frames* f, int n, bool handshake, double pace = 0.0)
      : f_(f), n_(n), handshake_(handshake), pace_(pace) {}
  bool listen() { return srv_.Listen(nullptr, 0) == 0; }
  int port() const { return srv_.port(); }
  void start() {
    th_ = std::thread([this] { run(); });
  }
  void join() {
    if (th_.joinable()) th_.join();
  }
  bool failed() const { return !why_.empty(); }
  const std::string& why() const { return why_; }

 private:
  // Reads client messages: waits while paused or awaiting the READY of
  // `awaited`, else takes only what is there. False when the stream must
  // end.
  bool read_messages(uint32_t awaited, bool* paused, double deadline) {
    bool awaiting = handshake_;
    for (;;) {
      int timeout = (*paused || awaiting) ? 100 : 0;
      kor5_eventheader h;
      int r = srv_.Receive(&h, timeout);
      if (r == SP_NOTHING) {
        if (timeout == 0) return true;
        if (afbench::now_s() > deadline) {
          why_ = "no READY or resume from the client";
          return false;
        }
        continue;
      }
      if (r != 0) {
        why_ = "client message failed: " + std::to_string(r);
        return false;
      }
      int32_t num = static_cast<int32_t>(h.event_number);
      if (num == -1) {
        *paused = true;  // pause or wait
      } else if (num == -2) {
        why_ = "the client ended the stream";
        return false;
      } else {
        *paused = false;  // resume, or a READY
        if (h.event_number == awaited) awaiting = false;
      }
      // In handshake mode the READY is the cue for the next event; a pause
      // that follows it is read while waiting for the next READY.
      if (handshake_ && !awaiting && !*paused) return true;
    }
  }

  void run() {
    const int core = pinned_core("AFBENCH_FEED_CPU");
    if (core >= 0 && pin_this_thread(core)) {
      // Accepting nothing, the client sees the connection refused or reset.
      why_ = "could not pin the server to core " + std::to_string(core);
      srv_.Close();
      return;
    }
    if (srv_.Accept(5000) != 0) {
      why_ = "no client";
      return;
    }
    const double start = afbench::now_s();
    double deadline = start + kRoundLimitS;
    bool paused = false;
    uint32_t ev = 1;
    for (int sent = 0; sent < n_;) {
      if (!paused) {
        if (pace_ > 0.0) wait_until(start + sent / pace_);
        int k = std::min(f_->per_batch, n_ - sent);
        size_t len = f_->stamp(ev, k);
        int r = srv_.SendFrames(f_->batch.data(), len);
        if (r != 0) {
          why_ = "send failed: " + std::to_string(r);
          return;
        }
        ev += static_cast<uint32_t>(k);
        sent += k;
      }
      if (!read_messages(ev - 1, &paused, deadline)) return;
    }
    if (srv_.Send(f_->end.data(), f_->end.size()) != 0) {
      why_ = "end event not sent";
      return;
    }
    // The client closes after the end event; wait for that, bounded in
    // time. Closing first, with its pause and resume messages unread, would
    // reset the connection and throw away the events it has not read yet.
    double until = afbench::now_s() + kRoundLimitS;
    while (afbench::now_s() < until) {
      kor5_eventheader h;
      int r = srv_.Receive(&h, 100);
      if (r != 0 && r != SP_NOTHING) break;
    }
    srv_.CloseClient();
  }

  // Sleeps until `t` (the now_s() scale), however often a signal wakes it.
  static void wait_until(double t) {
    for (double left = t - afbench::now_s(); left > 0.0; left = t - afbench::now_s()) {
      struct timespec ts = {static_cast<time_t>(left),
                            static_cast<long>((left - static_cast<long>(left)) * 1e9)};
      nanosleep(&ts, nullptr);
    }
  }

  Frames* f_;
  int n_;
  bool handshake_;
  double pace_;
  StreamPortServer srv_;
  std::thread th_;
  std::string why_;
};

// What the application does when the cache is empty: by default it yields
// its core and looks again, as an application that wants each record at
// once does (an empty look takes no lock). AFBENCH_IDLE_US=N sleeps N us
// instead; a sleeping application pays its own wake-ups, which on a
// virtual machine cost the handshake stream about a sixth of its rate.
inline void idle_wait() {
  static const long us = getenv("AFBENCH_IDLE_US") != nullptr ? atol(getenv("AFBENCH_IDLE_US")) : 0;
  if (us <= 0) {
    sched_yield();
    return;
  }
  struct timespec ts = {0, us * 1000L};
  nanosleep(&ts, nullptr);
}

struct ClientRound {
  double seconds = -1.0;
  DAQ_stream_stats stats{};
  std::string why;
};

// `n` events through EqDAQdata, drained by the application with
// get_monitor(out, nullptr, nullptr) and freed.
// `on_record`, when given, sees each record before it is freed; false
// from it ends the round as failed.
inline ClientRound client_round(
    Frames& f, const StreamCase& c,
    const std::function<bool(std::vector<EqData_dtype*>*)>& on_record = nullptr) {
  ClientRound res;
  if (const char* var = unusable_pin()) {
    res.why = std::string(var) + " names a core this process may not run on";
    return res;
  }
  // The receiver takes the affinity of the thread that starts it; the
  // application's own is put back once it runs, and after the round, for
  // the raw rounds.
  cpu_set_t own;
  if (pthread_getaffinity_np(pthread_self(), sizeof own, &own) != 0) {
    res.why = "affinity unknown";
    return res;
  }
  struct Restore {
    const cpu_set_t* set;
    void now() const { pthread_setaffinity_np(pthread_self(), sizeof *set, set); }
    ~Restore() { now(); }
  } restore{&own};
  const int rx_core = pinned_core("AFBENCH_RX_CPU");
  const int main_core = pinned_core("AFBENCH_MAIN_CPU");
  Feeder feed(&f, c.events, c.handshake, c.pace);
  if (!feed.listen()) {
    res.why = "listen failed";
    return res;
  }
  // AFBENCH_DEPTH / AFBENCH_INC override the case's depth and growth step.
  const char* dep = getenv("AFBENCH_DEPTH");
  const char* inc = getenv("AFBENCH_INC");
  EqDAQdata d(dep != nullptr ? atoi(dep) : c.depth, inc != nullptr ? atoi(inc) : c.inc);
  daq_server_reply rep;
  clean_reply(&rep);
  rep.port = feed.port();
  snprintf(rep.host, sizeof rep.host, "127.0.0.1");
  rep.request.comm_mode = c.handshake ? KOR5_DAQ_COMM_HNDS : KOR5_DAQ_COMM_PUSH;
  bool bad = d.set_reply(&rep);
  clean_reply(&rep);
  feed.start();
  if (bad || d.connect()) {
    res.why = "client could not connect";
    feed.join();
    if (feed.failed()) res.why += "; server: " + feed.why();
    return res;
  }
  const int channels = afbench::shape_channels(c.shape);
  double t0 = afbench::now_s();
  if ((rx_core >= 0 && pin_this_thread(rx_core)) || d.start_receiver(false)) {
    res.why = "receiver not started";
    feed.join();
    return res;
  }
  restore.now();
  if (main_core >= 0 && pin_this_thread(main_core)) {
    res.why = "could not pin the application";
    d.init();
    feed.join();
    return res;
  }
  // AFBENCH_PRELOAD=1: the application starts only once the receiver has
  // filed the whole round (give AFBENCH_DEPTH room for it), and the round
  // is timed from then: the cost of reading records that no other thread
  // is writing at the same time.
  if (getenv("AFBENCH_PRELOAD") != nullptr) {
    int held = 0;
    while (held < c.events && afbench::now_s() - t0 < kRoundLimitS) {
      if (d.get_monitor(&held) & DAQ_MON_FULL) break;  // the depth holds less
      usleep(1000);
    }
    t0 = afbench::now_s();
  }
  int got = 0;
  while (got < c.events) {
    std::vector<EqData_dtype*>* out = nullptr;
    int r = d.get_monitor(&out, nullptr, nullptr);
    if (r & DAQ_MON_DATA) {
      bool whole = out != nullptr && static_cast<int>(out->size()) == channels &&
                   (*out)[0] != nullptr && (*out)[0]->data != nullptr;
      const bool handled = !whole || !on_record || on_record(out);
      EqDAQdata::free_monitor_data(out);
      if (!whole) {
        res.why = "a record came out incomplete";
        break;
      }
      if (!handled) {
        res.why = "the record handler failed";
        break;
      }
      got++;
    } else if (r & DAQ_MON_NO_MORE) {
      res.why = "the stream ended early, status " + std::to_string(d.get_end_data_status()) + " (" +
                d.get_end_data_status_string() + ")";
      break;
    } else if (afbench::now_s() - t0 > kRoundLimitS) {
      res.why = "timed out";
      break;
    } else {
      idle_wait();
    }
  }
  double t1 = afbench::now_s();
  res.stats = d.get_stream_stats();
  d.init();
  feed.join();
  if (feed.failed() && got < c.events) res.why += "; server: " + feed.why();
  if (got == c.events) res.seconds = t1 - t0;
  return res;
}

}  // namespace afbench

#endif
