// The stream transport against raw loopback TCP with the same framing.
//
//   stream/raw_push/SHAPE        the raw limit alone: frames/s and bytes/s
//   stream/raw_pingpong/scalar   the raw limit of an event and a 40-byte answer
//   stream/transport_push/SHAPE  StreamPortServer -> StreamPort::ReceiveEvent,
//                                next to the raw limit, with the ratio
//   stream/transport_pingpong/scalar
//                                ReceiveEvent + SendEvent of the answer against
//                                Send + Receive, next to the raw ping-pong
//
// Shapes: one scalar channel (kScalarEvent bytes), 16 waveforms of 4096
// floats, 2 images of 2 MiB. Raw and transport rounds alternate so that a
// noisy neighbour hits both; the medians are reported.
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bench_report.h"
#include "raw_tcp.h"
#include "stream_port.h"

namespace {

constexpr int kRounds = 5;

struct Shape {
  const char* name;
  size_t frame;
  size_t frames;  // per round
  double goal;    // what the whole client path must reach on this shape
};

const Shape kShapes[] = {
    {"scalar", rawtcp::kScalarEvent, 1000000, 0.35},
    {"waveform", rawtcp::kWaveformEvent, 8000, 0.6},
    {"image", rawtcp::kImageEvent, 500, 0.6},
};

// Seconds for StreamPort to hand out `nframes` frames like `frame` that
// StreamPortServer sends (small ones in blocks, as the raw sender does);
// negative on failure.
double transport_push_seconds(const std::vector<char>& frame, size_t nframes) {
  StreamPortServer srv;
  if (srv.Listen("127.0.0.1", 0) != SP_OK) return -1.0;
  std::atomic<bool> failed{false};
  std::thread t([&] {
    if (srv.Accept(10000) != SP_OK) {
      failed = true;
      return;
    }
    size_t per = 1;
    std::vector<char> batch = rawtcp::batch_of(frame, rawtcp::kBatchBytes, &per);
    size_t sent = 0;
    while (sent < nframes) {
      size_t k = nframes - sent < per ? nframes - sent : per;
      if (srv.SendFrames(batch.data(), k * frame.size()) != SP_OK) {
        failed = true;
        break;
      }
      sent += k;
    }
  });
  StreamPort c;
  c.SetNoDelay();
  c.set_own_cnt(false);
  double secs = -1.0;
  if (c.Connect("127.0.0.1", srv.port()) == SP_OK) {
    size_t got = 0;
    uint64_t sum = 0;
    double t0 = afbench::now_s();
    while (got < nframes) {
      int r = c.ReceiveEvent(nullptr, -1, -1, -1);
      if (r == SP_NOTHING || r == SP_NOTHING_INTR) continue;
      if (r != SP_OK) break;
      kor5_eventheader* h = c.get_event_header();
      if (h == nullptr) break;
      sum += h->event_length;
      ++got;
    }
    double t1 = afbench::now_s();
    benchmark::DoNotOptimize(sum);
    if (got == nframes) secs = t1 - t0;
    c.Disconnect();
  }
  t.join();
  return failed ? -1.0 : secs;
}

// Seconds for `rounds` round trips through the transport: Send of the event,
// ReceiveEvent, SendEvent of a 40-byte answer echoing its header, Receive.
double transport_pingpong_seconds(const std::vector<char>& event, size_t rounds) {
  StreamPortServer srv;
  if (srv.Listen("127.0.0.1", 0) != SP_OK) return -1.0;
  std::atomic<bool> failed{false};
  std::thread t([&] {
    if (srv.Accept(10000) != SP_OK) {
      failed = true;
      return;
    }
    kor5_eventheader h;
    for (size_t i = 0; i < rounds; ++i) {
      if (srv.Send(event.data(), event.size()) != SP_OK || srv.Receive(&h, 10000) != SP_OK) {
        failed = true;
        break;
      }
    }
  });
  StreamPort c;
  c.SetNoDelay();
  c.set_own_cnt(false);
  double secs = -1.0;
  if (c.Connect("127.0.0.1", srv.port()) == SP_OK) {
    kor5_eventheader msg;
    kor5_eventtail tail = {KOR5_CLIENT_MSG_SIZE};
    struct iovec v[2] = {{&msg, sizeof msg}, {&tail, sizeof tail}};
    size_t i = 0;
    double t0 = afbench::now_s();
    while (i < rounds) {
      int r = c.ReceiveEvent(nullptr, -1, -1, -1);
      if (r == SP_NOTHING || r == SP_NOTHING_INTR) continue;
      if (r != SP_OK || c.get_event_header() == nullptr) break;
      memcpy(&msg, c.get_event_header(), sizeof msg);
      msg.event_length = KOR5_CLIENT_MSG_SIZE;
      if (c.IsLinkActive() == 0 || c.SendEvent(v, 2, SendEvent_NOACK) != SP_OK) break;
      ++i;
    }
    double t1 = afbench::now_s();
    if (i == rounds) secs = t1 - t0;
    c.Disconnect();
  }
  t.join();
  return failed ? -1.0 : secs;
}

void BM_RawPush(benchmark::State& st, Shape s) {
  std::vector<char> frame = rawtcp::make_frame(s.frame);
  for (auto _ : st) {
    double secs = rawtcp::push_seconds(frame, s.frames);
    if (secs <= 0.0) {
      st.SkipWithError("raw loopback round failed");
      return;
    }
    st.SetIterationTime(secs);
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * s.frames));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * s.frames * s.frame));
}

void BM_RawPingPong(benchmark::State& st, size_t rounds) {
  std::vector<char> frame = rawtcp::make_frame(rawtcp::kScalarEvent);
  for (auto _ : st) {
    double secs = rawtcp::pingpong_seconds(frame, rawtcp::kClientMsg, rounds);
    if (secs <= 0.0) {
      st.SkipWithError("raw ping-pong round failed");
      return;
    }
    st.SetIterationTime(secs);
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * rounds));
}

void BM_TransportPush(benchmark::State& st, Shape s) {
  std::vector<char> frame = rawtcp::make_frame(s.frame);
  std::vector<double> ours, limit;
  for (auto _ : st) {
    for (int r = 0; r < kRounds; ++r) {
      double raw = rawtcp::push_seconds(frame, s.frames);
      double tp = transport_push_seconds(frame, s.frames);
      if (raw <= 0.0 || tp <= 0.0) {
        st.SkipWithError(raw <= 0.0 ? "raw loopback round failed" : "transport round failed");
        return;
      }
      limit.push_back(static_cast<double>(s.frames) / raw);
      ours.push_back(static_cast<double>(s.frames) / tp);
    }
  }
  afbench::report_rate(st, afbench::median(ours), afbench::median(limit), s.goal, "frames/s");
  st.counters["MB_per_s"] = afbench::median(ours) * static_cast<double>(s.frame) / 1e6;
}

void BM_TransportPingPong(benchmark::State& st, size_t rounds) {
  std::vector<char> frame = rawtcp::make_frame(rawtcp::kScalarEvent);
  std::vector<double> ours, limit;
  for (auto _ : st) {
    for (int r = 0; r < kRounds; ++r) {
      double raw = rawtcp::pingpong_seconds(frame, rawtcp::kClientMsg, rounds);
      double tp = transport_pingpong_seconds(frame, rounds);
      if (raw <= 0.0 || tp <= 0.0) {
        st.SkipWithError(raw <= 0.0 ? "raw ping-pong round failed" : "transport round failed");
        return;
      }
      limit.push_back(static_cast<double>(rounds) / raw);
      ours.push_back(static_cast<double>(rounds) / tp);
    }
  }
  afbench::report_rate(st, afbench::median(ours), afbench::median(limit), 0.8, "round trips/s");
}

void register_all() {
  for (const Shape& s : kShapes) {
    benchmark::RegisterBenchmark((std::string("stream/raw_push/") + s.name).c_str(), BM_RawPush, s)
        ->Iterations(kRounds)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("stream/raw_pingpong/scalar", BM_RawPingPong, size_t{20000})
      ->Iterations(kRounds)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  for (const Shape& s : kShapes)
    afbench::register_once(std::string("stream/transport_push/") + s.name, BM_TransportPush, s);
  afbench::register_once("stream/transport_pingpong/scalar", BM_TransportPingPong, size_t{20000});
}

}  // namespace

int main(int argc, char** argv) { return afbench::run(argc, argv, register_all); }
