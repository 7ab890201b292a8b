// A slow application with a small cache against a fast server: 100,000
// events go through a cache of 1,000 records that the application empties
// only when it is full, so the stream is paused and resumed a hundred times.
// Nothing may be lost or duplicated, the order must hold, and memory must
// stay flat.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "eq_daq_data.h"
#include "fault_util.h"
#include "stream_server_script.h"
#include "test_support.h"

using aftest::ClientMsgKind;
using aftest::StreamServerScript;

// Freed blocks stay in the address sanitizer's quarantine (256 MiB by
// default), which would hide a leak below that size; a small quarantine
// keeps the memory figures of this test meaningful in that build.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
  return "quarantine_size_mb=8";
}

namespace {

const uint32_t kEvents = 100000;
const int kDepth = 1000;

int left_ms(std::chrono::steady_clock::time_point deadline) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                  std::chrono::steady_clock::now())
                .count();
  return ms > 0 ? static_cast<int>(ms) : 0;
}

// Sends events 1..n as fast as the link takes them, holding back while the
// client has paused the stream, then the end marker.
void fast_server(StreamServerScript& s, uint32_t n) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(250);
  for (uint32_t i = 1; i <= n; i++) {
    while (!s.client_gone() && s.receive(0) == 0) {
    }
    if (!s.receive_until([&s] { return !s.paused(); }, left_ms(deadline))) return;
    time_stamp t = {1700000000u + i / 1000, (i % 1000) * 1000};
    if (s.client_gone() || s.send(aftest::make_scalar_event(i, t)) != 0) return;
  }
  s.send(aftest::make_end_marker(DAQ_END_OF_DATA));
  s.wait_client_gone(aftest::kWaitMs);
}

TEST(SlowApplication, SmallCacheLosesNothingAndStaysFlat) {
  StreamServerScript srv;
  ASSERT_TRUE(srv.listening());
  srv.run([](StreamServerScript& s) { fast_server(s, kEvents); });
  EqDAQdata d(kDepth, 0);
  ASSERT_FALSE(faults::start_client(&d, srv.port(), KOR5_DAQ_COMM_PUSH));

  std::vector<long long> got;
  got.reserve(kEvents + 1);
  long rss_warm = -1;
  int cycles = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(280);
  while (left_ms(deadline) > 0) {
    // The application looks only when the cache is full (or the stream is
    // over), and then takes everything out.
    bool over = false;
    aftest::wait_for(
        [&] {
          int n = 0;
          over = d.if_thread_is_over();
          return over || (d.get_monitor(&n) & DAQ_MON_FULL) != 0;
        },
        left_ms(deadline));
    for (int guard = 0; guard < 2 * kDepth; guard++) {
      long long ev = faults::take_oldest(&d);
      if (ev < 0) break;
      got.push_back(ev);
    }
    if (++cycles == 10) rss_warm = faults::rss_kib();
    if (over && d.get_number_of_entries() == 0) break;
  }
  long rss_end = faults::rss_kib();
  ASSERT_TRUE(srv.join());

  EXPECT_EQ(DAQ_END_OF_DATA, d.get_end_data_status());
  ASSERT_EQ(kEvents, got.size());
  EXPECT_EQ(faults::run_of(1, kEvents), got);  // in order, none twice, none missing
  // The cache never grew, and the stream was held back again and again.
  EXPECT_EQ(kDepth, d.get_cache()->GetDepth());
  DAQ_stream_stats st = d.get_stream_stats();
  EXPECT_EQ(kEvents, st.events);
  EXPECT_EQ(0u, st.refused);
  EXPECT_EQ(0u, st.evicted);
  EXPECT_LE(st.max_records, static_cast<uint64_t>(kDepth));
  EXPECT_GE(srv.count(ClientMsgKind::kPause), 50u);
  EXPECT_EQ(srv.count(ClientMsgKind::kPause), srv.count(ClientMsgKind::kResume));

  printf(
      "slow application: %d cycles, %zu pauses, %zu waits, VmRSS %ld KiB after 10 cycles, "
      "%ld KiB at the end\n",
      cycles, srv.count(ClientMsgKind::kPause), srv.count(ClientMsgKind::kWait), rss_warm, rss_end);
  ::testing::Test::RecordProperty("rss_warm_kib", static_cast<int>(rss_warm));
  ::testing::Test::RecordProperty("rss_end_kib", static_cast<int>(rss_end));
  ASSERT_GT(rss_warm, 0);
  EXPECT_LT(rss_end - rss_warm, 16 * 1024 + faults::kSanitizerSlackKib);
}

}  // namespace
