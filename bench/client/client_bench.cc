// The whole client path on loopback, each figure next to its limit measured
// in the same run:
//  - push streams of three event shapes, drained by the application with
//    get_monitor (oldest by time, with removal), against raw TCP carrying
//    the same frames to a buffered reader;
//  - the scalar push stream sent at a pace the application keeps up with,
//    against that pace (its flow messages are what counts);
//  - a handshake stream of scalar events against a raw ping-pong of the
//    event and READY sizes;
//  - get_monitor's copy-out of one record of each shape against memcpy of
//    the same payload pieces;
//  - the bare hand-over of records between two threads (no goal), which
//    shows what the cores the run got allow the scalar stream.
// The server side is StreamPortServer in a thread of its own that sends the
// frames made once by the event builder, obeys pause / resume and, in
// handshake mode, waits for each READY. Raw and client rounds alternate so
// that a noisy neighbour hits both; the medians are reported.
#include <sched.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_report.h"
#include "client/client_path.h"
#include "client/event_shapes.h"
#include "daq_server_util.h"
#include "eq_daq_data.h"
#include "host_probe.h"
#include "stream/raw_tcp.h"
#include "stream_port.h"

namespace {

using afbench::client_round;
using afbench::ClientRound;
using afbench::Frames;
using afbench::kRoundLimitS;
using afbench::raw_round;
using afbench::Shape;
using afbench::StreamCase;

const int kRounds = 5;

void BM_Stream(benchmark::State& st, StreamCase c) {
  Frames f(c.shape, c.handshake);
  std::vector<double> ours, limit;
  DAQ_stream_stats last{};
  for (auto _ : st) {
    for (int r = 0; r < kRounds; r++) {
      // A paced stream's limit is its pace: no client takes more of it.
      double raw = c.pace > 0.0 ? c.events / c.pace : raw_round(f, c.events, c.handshake);
      ClientRound cr = client_round(f, c);
      if (raw <= 0.0) {
        st.SkipWithError("raw loopback round failed");
        return;
      }
      if (cr.seconds <= 0.0) {
        st.SkipWithError(("client round failed: " + cr.why).c_str());
        return;
      }
      double unit = c.bytes ? static_cast<double>(f.payload) : 1.0;
      limit.push_back(unit * c.events / raw);
      ours.push_back(unit * c.events / cr.seconds);
      last = cr.stats;
    }
  }
  afbench::report_rate(st, afbench::median(ours), afbench::median(limit), c.goal,
                       c.bytes ? "payload B/s" : "events/s");
  st.counters["pauses"] = static_cast<double>(last.pause_sent);
  st.counters["waits"] = static_cast<double>(last.wait_sent);
  st.counters["most_held"] = static_cast<double>(last.max_records);
}

// ---------------------------------------------------------------- copy-out

struct CopyCase {
  Shape shape;
  int calls;  // per round
  double goal;
};

void BM_CopyOut(benchmark::State& st, CopyCase c) {
  size_t payload = 0;
  std::vector<char> ev = afbench::build_event(c.shape, &payload);
  afbench::stamp_event(ev.data(), 1);
  EqDAQdata d(8, 0);
  DAQEqEventStore* cache = d.get_cache();
  cache->lock();
  cache->daq_data_to_cache(reinterpret_cast<kor5_eventheader*>(ev.data()), nullptr, 0);
  cache->unlock();

  // The pieces memcpy moves: the payload of each channel block.
  std::vector<std::pair<const char*, size_t>> pieces;
  {
    const char* p = ev.data() + KOR5_EVHEAD_SIZE + KOR5_SVRHEAD_SIZE;
    int ch = afbench::shape_channels(c.shape);
    size_t each = payload / static_cast<size_t>(ch);
    for (int i = 0; i < ch; i++) {
      kor5_serv_block_subhead_2010 sh;
      memcpy(&sh, p, sizeof sh);
      pieces.push_back({p + sh.ldata - static_cast<int32_t>(each), each});
      p += sh.ldata;
    }
  }
  std::vector<std::vector<char>> dst;
  for (auto& pc : pieces) dst.emplace_back(pc.second);

  const int how = DAQ_GET_FIRST + EQCACHE_FIND_TIME;
  std::vector<EqData_dtype*>* out = nullptr;
  if ((d.get_monitor(0, nullptr, &out, nullptr, how, 0, nullptr) & DAQ_MON_DATA) == 0 ||
      out == nullptr || static_cast<int>(out->size()) != afbench::shape_channels(c.shape)) {
    EqDAQdata::free_monitor_data(out);
    st.SkipWithError("the record did not come out whole");
    return;
  }
  EqDAQdata::free_monitor_data(out);

  std::vector<double> ours, limit;
  for (auto _ : st) {
    for (int r = 0; r < kRounds; r++) {
      double t0 = afbench::now_s();
      for (int i = 0; i < c.calls; i++) {
        for (size_t k = 0; k < pieces.size(); k++)
          memcpy(dst[k].data(), pieces[k].first, pieces[k].second);
        benchmark::ClobberMemory();
      }
      double t1 = afbench::now_s();
      for (int i = 0; i < c.calls; i++) {
        out = nullptr;
        d.get_monitor(0, nullptr, &out, nullptr, how, 0, nullptr);
        EqDAQdata::free_monitor_data(out);
      }
      double t2 = afbench::now_s();
      double bytes = static_cast<double>(payload) * c.calls;
      limit.push_back(bytes / (t1 - t0));
      ours.push_back(bytes / (t2 - t1));
    }
  }
  afbench::report_rate(st, afbench::median(ours), afbench::median(limit), c.goal, "payload B/s");
}

// ------------------------------------------------------------ cache depth

// get_monitor (oldest by time, removed) on a cache held near `depth`
// records of the scalar shape, against the best the machine does for
// taking the oldest of a stream's records: popping the front of a
// std::deque of them (records that arrive in time order). Calls are timed
// in batches of about a tenth of the depth; the records they take are put
// back untimed, so a batch starts at depth + batch records. No goal: what
// must hold is that the cost does not grow with the depth
// (client/get_monitor_oldest); the ratio shows what the hand-out costs.
void BM_Depth(benchmark::State& st, int depth) {
  size_t payload = 0;
  std::vector<char> ev = afbench::build_event(afbench::kScalar, &payload);
  const int batch = std::max(1, depth / 10);
  EqDAQdata d(depth + batch, 0);
  DAQEqEventStore* cache = d.get_cache();
  uint32_t next = 1;
  auto refill = [&](int n) {
    cache->lock();
    for (int i = 0; i < n; i++) {
      afbench::stamp_event(ev.data(), next++);
      cache->daq_data_to_cache(reinterpret_cast<kor5_eventheader*>(ev.data()), nullptr, 0);
    }
    cache->unlock();
  };
  refill(depth);
  // The limit's records are reached through pointers, as the cache's are.
  std::vector<eq_data_cache_record*> recs;
  std::deque<eq_data_cache_record*> queue;
  for (int i = 0; i < depth + batch; i++) {
    auto* r = new eq_data_cache_record;
    // The same keys as the cache's records: stamp_event's times.
    uint32_t ev = static_cast<uint32_t>(i + 1);
    r->time = time_stamp{1700000000u + ev / 1000000u, ev % 1000000u};
    r->event_number = ev;
    r->flags = 0;
    recs.push_back(r);
    queue.push_back(r);
  }
  const int calls = std::max(20000, 2000000 / depth) / batch * batch;
  std::vector<double> ours, limit;
  bool whole = true;
  for (auto _ : st) {
    for (int r = 0; r < kRounds; r++) {
      double popped = 0.0;
      eq_data_cache_record* taken[1024];
      for (int done = 0; done < calls; done += batch) {
        double a = afbench::now_s();
        for (int i = 0; i < batch; i++) {
          taken[i % 1024] = queue.front();
          queue.pop_front();
          benchmark::DoNotOptimize(taken[i % 1024]->time);
        }
        popped += afbench::now_s() - a;
        for (int i = 0; i < batch; i++) queue.push_back(recs[(done + i) % recs.size()]);
      }
      benchmark::ClobberMemory();
      double spent = 0.0;
      for (int done = 0; done < calls; done += batch) {
        refill(batch);
        double a = afbench::now_s();
        for (int i = 0; i < batch; i++) {
          std::vector<EqData_dtype*>* out = nullptr;
          if ((d.get_monitor(&out, nullptr, nullptr) & DAQ_MON_DATA) == 0) whole = false;
          EqDAQdata::free_monitor_data(out);
        }
        spent += afbench::now_s() - a;
      }
      limit.push_back(popped * 1e9 / calls);
      ours.push_back(spent * 1e9 / calls);
    }
  }
  for (eq_data_cache_record* r : recs) delete r;
  if (!whole || d.get_number_of_entries() != depth) {
    st.SkipWithError("the cache did not hold its depth");
    return;
  }
  afbench::report_cost(st, afbench::median(ours), afbench::median(limit), 0.0, "ns per call");
}

// get_monitor (oldest by time, removed) on a cache held near 10,000 scalar
// records against the same on one held near 100: the cost of a take must
// not grow with the backlog. Each side is refilled untimed between batches
// of a tenth of its depth; rounds alternate, medians.
void BM_OldestDeep(benchmark::State& st, int deep) {
  const int shallow = 100;
  size_t payload = 0;
  std::vector<char> ev = afbench::build_event(afbench::kScalar, &payload);
  struct Side {
    int depth;
    int batch;
    std::unique_ptr<EqDAQdata> d;
    uint32_t next = 1;
  };
  Side sides[2] = {{deep, deep / 10, nullptr}, {shallow, shallow / 10, nullptr}};
  auto refill = [&](Side& x, int n) {
    DAQEqEventStore* cache = x.d->get_cache();
    cache->lock();
    for (int i = 0; i < n; i++) {
      afbench::stamp_event(ev.data(), x.next++);
      cache->daq_data_to_cache(reinterpret_cast<kor5_eventheader*>(ev.data()), nullptr, 0);
    }
    cache->unlock();
  };
  for (Side& x : sides) {
    x.d.reset(new EqDAQdata(x.depth + x.batch, 0));
    refill(x, x.depth);
  }
  const int calls = 20000;
  bool whole = true;
  std::vector<double> ns[2];
  for (auto _ : st) {
    for (int r = 0; r < kRounds; r++) {
      for (int k = 0; k < 2; k++) {
        Side& x = sides[k];
        double spent = 0.0;
        for (int done = 0; done < calls; done += x.batch) {
          refill(x, x.batch);
          double a = afbench::now_s();
          for (int i = 0; i < x.batch; i++) {
            std::vector<EqData_dtype*>* out = nullptr;
            if ((x.d->get_monitor(&out, nullptr, nullptr) & DAQ_MON_DATA) == 0) whole = false;
            EqDAQdata::free_monitor_data(out);
          }
          spent += afbench::now_s() - a;
        }
        ns[k].push_back(spent * 1e9 / calls);
      }
    }
  }
  for (Side& x : sides)
    if (x.d->get_number_of_entries() != x.depth) whole = false;
  if (!whole) return st.SkipWithError("a cache did not hold its depth");
  afbench::report_cost(st, afbench::median(ns[0]), afbench::median(ns[1]), 2.0,
                       "ns per call (deep / 100 records)");
}

// ---------------------------------------------------------------- hand-over

// The bare hand-over of records from one thread to another, as the cache
// does it between the receiver and the application, without the stream,
// the conversion or get_monitor's copies: records made as the scalar
// shape's are (record, entry list, entry, payload record, container) are
// filled by one thread in batches of 64 and put on a queue under a lock;
// the other takes them one at a time, reads the name and the value and
// gives the record back. A given-back record is filled again oldest first,
// as the cache's spares go round, or newest first. No goal: it shows what
// the cores the run got allow for the hand-over itself, so that a slow
// client/push/scalar is told from a slow placement (host/core_round_trip
// gives the pair's latency). The threads are placed as the client
// round's receiver and application are (AFBENCH_RX_CPU, AFBENCH_MAIN_CPU,
// else wherever the host runs them).
double handoff_round(bool oldest_first, long events) {
  const size_t depth = 1000, batch = 64;
  std::vector<eq_data_cache_record*> all;
  for (size_t i = 0; i < depth + 256; i++) {
    auto* r = new eq_data_cache_record{};
    auto* e = new eq_data_cache_entry{};
    e->data = new EqData_dtype{nullptr, new EqData, 0, 0};
    r->entry.push_back(e);
    all.push_back(r);
  }
  std::mutex mu;
  std::deque<eq_data_cache_record*> filed, spare(all.begin(), all.end());
  double sum = 0.0;
  const double t0 = afbench::now_s();
  std::thread rx([&] {
    afbench::pin_this_thread(afbench::pinned_core("AFBENCH_RX_CPU"));
    eq_data_cache_record* b[batch];
    for (long ev = 0; ev < events;) {
      size_t n = 0;
      {
        std::lock_guard<std::mutex> g(mu);
        const size_t room = depth > filed.size() ? depth - filed.size() : 0;
        n = std::min({room, batch, spare.size(), static_cast<size_t>(events - ev)});
        for (size_t i = 0; i < n; i++) {
          if (oldest_first) {
            b[i] = spare.front();
            spare.pop_front();
          } else {
            b[i] = spare.back();
            spare.pop_back();
          }
        }
      }
      if (n == 0) {
        sched_yield();
        continue;
      }
      for (size_t i = 0; i < n; i++, ev++) {
        b[i]->time = time_stamp{1700000000u, static_cast<uint32_t>(ev % 1000000)};
        b[i]->event_number = static_cast<uint32_t>(ev);
        eq_data_cache_entry* e = b[i]->entry[0];
        memcpy(e->name, "BPM.X", 6);
        e->data->dtype = 1;
        e->data->data->set_float(static_cast<float>(ev));
      }
      std::lock_guard<std::mutex> g(mu);
      filed.insert(filed.end(), b, b + n);
    }
  });
  std::thread app([&] {
    afbench::pin_this_thread(afbench::pinned_core("AFBENCH_MAIN_CPU"));
    char name[sizeof(eq_data_cache_entry::name)];
    for (long got = 0; got < events;) {
      std::unique_lock<std::mutex> g(mu);
      if (filed.empty()) {
        g.unlock();
        sched_yield();
        continue;
      }
      eq_data_cache_record* r = filed.front();
      filed.pop_front();
      const eq_data_cache_entry* e = r->entry[0];
      strcpy(name, e->name);
      sum += e->data->data->get_float() + r->event_number + name[0];
      spare.push_back(r);
      got++;
    }
  });
  rx.join();
  app.join();
  const double seconds = afbench::now_s() - t0;
  benchmark::DoNotOptimize(sum);
  for (eq_data_cache_record* r : all) {
    for (eq_data_cache_entry* e : r->entry) EqEventStore::free_entry(e);
    delete r;
  }
  return static_cast<double>(events) / seconds;
}

// host/record_handoff: ours oldest first, shown against newest first,
// rounds alternating; the spread is that of the rounds' ratios.
void BM_Handoff(benchmark::State& st) {
  // Placed as the client rounds are, or not run, as they are not.
  if (const char* var = afbench::unusable_pin()) {
    st.SkipWithError((std::string(var) + " names a core this process may not run on").c_str());
    return;
  }
  std::vector<double> newest, oldest, ratio;
  for (auto _ : st)
    for (int r = 0; r < kRounds; r++) {
      oldest.push_back(handoff_round(true, 1000000));
      newest.push_back(handoff_round(false, 1000000));
      ratio.push_back(oldest.back() / newest.back());
    }
  afbench::report_rate(st, afbench::median(oldest), afbench::median(newest), 0.0,
                       "records/s handed over (oldest first / newest first)");
  st.counters["spread_min"] = *std::min_element(ratio.begin(), ratio.end());
  st.counters["spread_max"] = *std::max_element(ratio.begin(), ratio.end());
}

void register_all() {
  afbench::register_core_round_trip();
  benchmark::RegisterBenchmark("host/record_handoff", BM_Handoff)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  const StreamCase streams[] = {
      {afbench::kScalar, false, 200000, 1000, 1000, 0.35, false},
      {afbench::kWaveform, false, 3000, 64, 64, 0.6, true},
      {afbench::kImage, false, 200, 16, 16, 0.6, true},
  };
  for (const StreamCase& c : streams) {
    std::string name = std::string("client/push/") + afbench::shape_name(c.shape);
    afbench::register_once(name, BM_Stream, c);
  }
  // The scalar stream at a quarter of a million events a second, which the
  // application keeps up with: the flow control must send nothing.
  StreamCase paced = {afbench::kScalar, false, 50000, 1000, 1000, 0.0, false, 250000.0};
  afbench::register_once("client/push_paced/scalar", BM_Stream, paced);
  StreamCase hs = {afbench::kScalar, true, 20000, 1000, 1000, 0.8, false};
  afbench::register_once("client/handshake/scalar", BM_Stream, hs);
  const CopyCase copies[] = {
      {afbench::kScalar, 200000, 0.0},
      {afbench::kWaveform, 4000, 0.5},
      {afbench::kImage, 300, 0.5},
  };
  for (const CopyCase& c : copies) {
    std::string name = std::string("client/copy_out/") + afbench::shape_name(c.shape);
    afbench::register_once(name, BM_CopyOut, c);
  }
  for (int depth : {50, 500, 5000}) {
    std::string name = "client/get_monitor_depth/" + std::to_string(depth);
    afbench::register_once(name, BM_Depth, depth);
  }
  afbench::register_once("client/get_monitor_oldest/10000_vs_100", BM_OldestDeep, 10000);
}

}  // namespace

int main(int argc, char** argv) { return afbench::run(argc, argv, register_all); }
