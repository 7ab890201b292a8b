// Ingestion (daq_data_to_cache under the cache lock, into a bounded cache)
// against memcpy of the same payload bytes, and the cache's oldest-record
// cycle against one linear pass over as many records.
//
// ingest/takeover/<shape>: the cache is full (depth 50) and every event
//   refills the oldest record in place (EQCACHE_FIND_TIME), so the
//   containers of the record are reused.
// ingest/evict/<shape>: the depth is one below the record count, so every
//   event builds a new record and AddRecord evicts the oldest: containers
//   are made and destroyed at stream rate (the large payload buffers come
//   back from EqData's free list).
// The limit copies each channel's payload bytes from the event into a ring
//   of 50 slots of the same sizes: the bytes a cache of that depth must move,
//   to the places it moves them to, with nothing else.
// Events are made once by Kor5EventBuilder and re-stamped with a growing
// event number and time; rounds of ours and the limit alternate, medians.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "bench_report.h"
#include "eq_data_cache.h"
#include "kor5_evutl.h"

namespace {

constexpr int kRounds = 7;
constexpr int kDepth = 50;

enum Shape { kScalar, kWaveform, kImage };

const char* shape_name(Shape s) {
  return s == kScalar ? "scalar" : s == kWaveform ? "waveform_16x4096" : "image_2x1MiB";
}

struct Event {
  std::vector<char> bytes;
  // Where each channel's payload bytes sit in the event, and how many.
  std::vector<std::pair<size_t, size_t>> pieces;
  size_t payload = 0;
};

Event build(Shape s) {
  Kor5EventBuilder b;
  b.begin(1, time_stamp{1700000000u, 0});
  Event e;
  if (s == kScalar) {
    b.add_scalar("BPM.X", 1.25f);
  } else if (s == kWaveform) {
    std::vector<float> v(4096);
    for (int i = 0; i < 4096; i++) v[i] = 0.001f * static_cast<float>(i);
    for (int c = 0; c < 16; c++) {
      char name[32];
      snprintf(name, sizeof name, "ADC.WF%02d", c);
      b.add_float_waveform(name, v.data(), 4096);
    }
  } else {
    kor5_image_ext_frame_head fh{};
    fh.width = 1024;
    fh.height = 1024;
    fh.bpp = 1;
    fh.ebitpp = 8;
    fh.length = 1 << 20;
    std::vector<unsigned char> px(1 << 20);
    for (size_t i = 0; i < px.size(); i++) px[i] = static_cast<unsigned char>(i * 7);
    b.add_image("CAM1", fh, px.data());
    b.add_image("CAM2", fh, px.data());
  }
  e.bytes = b.finish();
  e.payload = b.payload_bytes();
  // Payload bytes of a block are its last bytes (the builder pads nothing
  // for these shapes).
  int nchan = s == kScalar ? 1 : s == kWaveform ? 16 : 2;
  size_t each = e.payload / static_cast<size_t>(nchan);
  size_t pos = KOR5_EVHEAD_SIZE + KOR5_SVRHEAD_SIZE;
  for (int i = 0; i < nchan; i++) {
    kor5_serv_block_subhead_2010 sh;
    memcpy(&sh, e.bytes.data() + pos, sizeof sh);
    e.pieces.push_back({pos + static_cast<size_t>(sh.ldata) - each, each});
    pos += static_cast<size_t>(sh.ldata);
  }
  return e;
}

void stamp(std::vector<char>* ev, uint32_t n) {
  auto* h = reinterpret_cast<kor5_eventheader*>(ev->data());
  h->event_number = n;
  h->event_time.timeup = 1700000000u + n / 1000;
  h->event_time.timelow = (n % 1000) * 1000;
}

struct IngestCase {
  Shape shape;
  bool evict;
  int events;  // per round
  double goal;
};

void BM_Ingest(benchmark::State& st, IngestCase c) {
  Event e = build(c.shape);
  DAQEqEventStore cache;
  uint32_t n = 0;
  auto one = [&](int how) {
    stamp(&e.bytes, ++n);
    cache.lock();
    int rc =
        cache.daq_data_to_cache(reinterpret_cast<kor5_eventheader*>(e.bytes.data()), nullptr, how);
    cache.unlock();
    return rc;
  };
  // Fill the cache, and one more for the evicting variant.
  cache.SetDepth(kDepth + (c.evict ? 1 : 0));
  for (int i = 0; i < kDepth + (c.evict ? 1 : 0); i++) {
    if (one(0) != 0) {
      st.SkipWithError("filling the cache failed");
      return;
    }
  }
  if (c.evict) cache.SetDepth(kDepth);  // count 51, depth 50: not full, evicts
  const int how = c.evict ? 0 : EQCACHE_FIND_TIME;

  std::vector<std::vector<char>> ring(static_cast<size_t>(kDepth) * e.pieces.size());
  for (size_t i = 0; i < ring.size(); i++) ring[i].resize(e.pieces[i % e.pieces.size()].second);

  std::vector<double> ours, limit, events;
  for (auto _ : st) {
    for (int r = 0; r < kRounds; r++) {
      double t0 = afbench::now_s();
      size_t slot = 0;
      for (int i = 0; i < c.events; i++) {
        for (const auto& pc : e.pieces) {
          memcpy(ring[slot].data(), e.bytes.data() + pc.first, pc.second);
          slot = (slot + 1) % ring.size();
        }
        benchmark::ClobberMemory();
      }
      double t1 = afbench::now_s();
      for (int i = 0; i < c.events; i++) {
        if (one(how) != 0) {
          st.SkipWithError("ingestion failed");
          return;
        }
      }
      double t2 = afbench::now_s();
      double bytes = static_cast<double>(e.payload) * c.events;
      limit.push_back(bytes / (t1 - t0));
      ours.push_back(bytes / (t2 - t1));
      events.push_back(c.events / (t2 - t1));
    }
  }
  if (cache.GetNRecords(true) != kDepth + (c.evict ? 1 : 0)) {
    st.SkipWithError("the cache did not stay bounded");
    return;
  }
  if (c.shape == kScalar) {
    // Four payload bytes per event: the rate of calls is the figure, shown
    // next to memcpy without a goal.
    afbench::report_rate(st, afbench::median(ours), afbench::median(limit), 0.0, "payload B/s");
  } else {
    afbench::report_rate(st, afbench::median(ours), afbench::median(limit), c.goal, "payload B/s");
  }
  st.counters["events_per_s"] = afbench::median(events);
  st.counters["payload_bytes"] = static_cast<double>(e.payload);
}

// ---------------------------------------------------------------- cache cycle

// The cycle of a full cache whose oldest record goes for a new one: the
// search, the removal (the tail of the pointer vector moves down) and the
// append. The limit is one pass over the same number of records reading the
// same key, the least any search of an unindexed list must do.
void BM_Cycle(benchmark::State& st, int depth) {
  EqEventStore cache(depth);
  cache.lock();
  for (int i = 0; i < depth; i++) {
    auto* r = new eq_data_cache_record;
    r->time = time_stamp{1000u + static_cast<uint32_t>(i), 0};
    r->event_number = static_cast<uint32_t>(i);
    r->flags = 0;
    cache.AddRecord(r);
  }
  cache.unlock();
  std::vector<eq_data_cache_record*> recs;
  for (int i = 0; i < depth; i++) {
    auto* r = new eq_data_cache_record;
    r->time = time_stamp{1000u + static_cast<uint32_t>(i), 0};
    r->event_number = 0;
    r->flags = 0;
    recs.push_back(r);
  }
  const int cycles = std::max(2000, 2000000 / depth);
  uint32_t t = 1000u + static_cast<uint32_t>(depth);
  std::vector<double> ours, limit;
  for (auto _ : st) {
    for (int r = 0; r < kRounds; r++) {
      double t0 = afbench::now_s();
      for (int i = 0; i < cycles; i++) {
        time_stamp best{0xFFFFFFFFu, 0xFFFFFFFFu};
        int at = -1;
        for (int k = 0; k < depth; k++) {
          const time_stamp& x = recs[k]->time;
          if (x.timeup < best.timeup || (x.timeup == best.timeup && x.timelow < best.timelow)) {
            best = x;
            at = k;
          }
        }
        benchmark::DoNotOptimize(at);
        benchmark::ClobberMemory();
      }
      double t1 = afbench::now_s();
      cache.lock();
      for (int i = 0; i < cycles; i++) {
        eq_data_cache_record* old = cache.FindFirstRecord(EQCACHE_FIND_TIME);
        cache.RemRecord(old, false);
        auto* nr = new eq_data_cache_record;
        nr->time = time_stamp{t++, 0};
        nr->event_number = t;
        nr->flags = 0;
        cache.AddRecord(nr);
      }
      cache.unlock();
      double t2 = afbench::now_s();
      limit.push_back((t1 - t0) * 1e9 / cycles);
      ours.push_back((t2 - t1) * 1e9 / cycles);
    }
  }
  for (eq_data_cache_record* r : recs) delete r;
  afbench::report_cost(st, afbench::median(ours), afbench::median(limit), 0.0, "ns per cycle");
}

// ---------------------------------------------------------------- per channel

// An event of `nchan` scalar channels with distinct names.
std::vector<char> many_channels(int nchan) {
  Kor5EventBuilder b;
  b.begin(1, time_stamp{1700000000u, 0});
  for (int c = 0; c < nchan; c++) {
    char name[32];
    snprintf(name, sizeof name, "SR.BPM%05d.X", c);
    b.add_scalar(name, 0.5f * static_cast<float>(c));
  }
  return b.finish();
}

// Cost of ingestion per channel of a wide event (4096 scalar channels)
// against that of a narrow one (16), filed as the stream receiver files
// them: each event into a new record of a cache with room, the oldest
// record then removed (untimed) as the application would. The cost per
// channel must not grow with the channels of the event. Rounds of the two
// alternate; medians.
void BM_PerChannel(benchmark::State& st, int wide) {
  const int narrow = 16;
  const int held = 4;
  struct Side {
    std::vector<char> ev;
    DAQEqEventStore cache;
    uint32_t n = 0;
  };
  Side w, s;
  w.ev = many_channels(wide);
  s.ev = many_channels(narrow);
  // Seconds spent filing one event, or a negative number on failure.
  auto one = [](Side& x) {
    stamp(&x.ev, ++x.n);
    double t0 = afbench::now_s();
    x.cache.lock();
    int rc = x.cache.daq_data_to_cache(reinterpret_cast<kor5_eventheader*>(x.ev.data()), nullptr, 0);
    x.cache.unlock();
    double t = afbench::now_s() - t0;
    x.cache.lock();
    if (x.cache.GetNRecords(false) > held) x.cache.RemRecord(x.cache.FindFirstIndx(EQCACHE_FIND_TIME), false);
    x.cache.unlock();
    return rc == 0 ? t : -1.0;
  };
  for (Side* x : {&w, &s}) {
    x->cache.SetDepth(held + 1);
    for (int i = 0; i < held; i++) one(*x);
  }
  // About as many channels per round on either side.
  const int wide_events = 40;
  const int narrow_events = wide_events * wide / narrow;
  std::vector<double> ours, limit;
  for (auto _ : st) {
    for (int r = 0; r < kRounds; r++) {
      double ts = 0.0, tw = 0.0;
      for (int i = 0; i < narrow_events; i++) {
        double t = one(s);
        if (t < 0) return st.SkipWithError("ingestion failed");
        ts += t;
      }
      for (int i = 0; i < wide_events; i++) {
        double t = one(w);
        if (t < 0) return st.SkipWithError("ingestion failed");
        tw += t;
      }
      limit.push_back(ts * 1e9 / (static_cast<double>(narrow_events) * narrow));
      ours.push_back(tw * 1e9 / (static_cast<double>(wide_events) * wide));
    }
  }
  for (Side* x : {&w, &s}) {
    x->cache.lock();
    eq_data_cache_record* last = x->cache.FindLastRecord(EQCACHE_FIND_TIME);
    size_t got = last != nullptr ? last->entry.size() : 0;
    x->cache.unlock();
    if (got != (x == &w ? static_cast<size_t>(wide) : static_cast<size_t>(narrow)))
      return st.SkipWithError("a record lost channels");
  }
  afbench::report_cost(st, afbench::median(ours), afbench::median(limit), 1.5,
                       "ns per channel (wide / 16 channels)");
}

void register_all() {
  const IngestCase cases[] = {
      {kScalar, false, 200000, 0.0}, {kWaveform, false, 400, 0.5}, {kImage, false, 60, 0.5},
      {kScalar, true, 200000, 0.0},  {kWaveform, true, 400, 0.5},  {kImage, true, 60, 0.5},
  };
  for (const IngestCase& c : cases) {
    std::string name =
        std::string("ingest/") + (c.evict ? "evict/" : "takeover/") + shape_name(c.shape);
    afbench::register_once(name, BM_Ingest, c);
  }
  for (int depth : {50, 500, 5000}) {
    std::string name = "cache/oldest_cycle/" + std::to_string(depth);
    afbench::register_once(name, BM_Cycle, depth);
  }
  afbench::register_once("ingest/per_channel/4096_vs_16", BM_PerChannel, 4096);
}

}  // namespace

int main(int argc, char** argv) { return afbench::run(argc, argv, register_all); }
