// The stream client against servers that fail: a server process killed in
// the middle of a stream, and peers that send nothing, half a frame,
// garbage, a frame over the bound, or close at once. In every case the
// receiver ends (or stops when asked) with a status, and every event it had
// received before the fault is still readable, in order.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "eq_daq_data.h"
#include "fault_util.h"
#include "kor5_evutl.h"
#include "stream_port.h"
#include "stream_server_script.h"
#include "test_support.h"

using aftest::ClientMsgKind;
using aftest::StreamServerScript;

namespace {

const uint32_t kT0 = 1700000000;

std::vector<char> event(uint32_t n) {
  time_stamp t;
  t.timeup = kT0 + n / 1000;
  t.timelow = (n % 1000) * 1000;
  return aftest::make_scalar_event(n, t);
}

// ------------------------------------------------ server process killed

// The stream server is a child process that sends events without end until
// it is killed; the client must keep all it got and end with a status.
TEST(ServerKilled, ReceiverEndsWithAStatusAndKeepsEveryEventItReceived) {
  StreamPortServer srv;
  ASSERT_EQ(0, srv.Listen("127.0.0.1", 0));
  int port = srv.port();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (srv.Accept(aftest::kWaitMs) != 0) _exit(1);
    for (uint32_t n = 1;; n++) {
      std::vector<char> f = event(n);
      if (srv.Send(f.data(), f.size()) != 0) _exit(0);
    }
  }
  srv.Close();  // the child holds the listener and the link

  EqDAQdata d(1000000, 0);
  ASSERT_FALSE(faults::start_client(&d, port, KOR5_DAQ_COMM_PUSH));
  ASSERT_TRUE(aftest::wait_for([&] { return d.get_number_of_entries() >= 2000; }));
  ASSERT_EQ(0, kill(pid, SIGKILL));
  int wstatus = 0;
  ASSERT_EQ(pid, waitpid(pid, &wstatus, 0));
  ASSERT_TRUE(WIFSIGNALED(wstatus));

  ASSERT_TRUE(aftest::wait_for([&] { return d.if_thread_is_over(); }));
  EXPECT_TRUE(d.get_done());
  EXPECT_EQ(SP_ERR_LOST, d.get_end_data_status());
  int n = d.get_number_of_entries();
  ASSERT_GE(n, 2000);

  // The end is visible to the reader from the first call on.
  int bits = 0;
  EXPECT_EQ(1, faults::take_oldest(&d, &bits));
  EXPECT_EQ(DAQ_MON_DATA | DAQ_MON_NO_RECEIVER | DAQ_MON_END, bits);
  std::vector<long long> rest = faults::take_all(&d);
  EXPECT_EQ(faults::run_of(2, n - 1), rest);
  EXPECT_EQ(DAQ_MON_NO_MORE | DAQ_MON_NO_RECEIVER | DAQ_MON_END,
            d.get_monitor(nullptr, nullptr, nullptr));
}

// ------------------------------------------------ broken peers

// What a broken peer does after `good` well-formed events.
struct PeerFault {
  const char* name;
  int good;
  std::function<void(StreamServerScript&)> fault;
  // The end status the receiver must reach by itself, or kRuns when the
  // link stays open and the receiver must be stopped.
  int end_status;
  bool end_message;  // the client says goodbye with an end message
};

const int kRuns = 1000;

void PrintTo(const PeerFault& f, std::ostream* os) { *os << f.name; }

// Holds the link open without sending, until the client goes.
void hold(StreamServerScript& s) { s.wait_client_gone(aftest::kWaitMs); }

std::vector<char> header_claiming(uint32_t pattern, uint32_t length) {
  kor5_eventheader h;
  memset(&h, 0, sizeof h);
  h.pattern = pattern;
  h.event_length = length;
  h.event_number = 77;
  std::vector<char> v(sizeof h);
  memcpy(v.data(), &h, sizeof h);
  return v;
}

std::vector<PeerFault> peer_faults() {
  std::vector<PeerFault> v;
  v.push_back({"SendsNothing", 0, hold, kRuns, false});
  v.push_back({"SendsNothingAfterEvents", 25, hold, kRuns, false});
  v.push_back({"SendsHalfAFrameAndHolds", 25,
               [](StreamServerScript& s) {
                 std::vector<char> f = event(9999);
                 s.server().SendRaw(f.data(), f.size() / 2);
                 hold(s);
               },
               kRuns, false});
  v.push_back({"SendsHalfAFrameAndCloses", 25,
               [](StreamServerScript& s) {
                 std::vector<char> f = event(9999);
                 s.server().SendRaw(f.data(), f.size() / 2);
                 s.server().CloseClient();
               },
               SP_ERR_LOST, false});
  v.push_back({"SendsHalfAHeaderAndCloses", 25,
               [](StreamServerScript& s) {
                 std::vector<char> f = event(9999);
                 s.server().SendRaw(f.data(), 6);
                 s.server().CloseClient();
               },
               SP_ERR_LOST, false});
  v.push_back({"SendsGarbage", 25,
               [](StreamServerScript& s) {
                 const char junk[] = "GET / HTTP/1.1\r\nHost: daq\r\n\r\n";
                 s.server().SendRaw(junk, sizeof junk - 1);
                 hold(s);
               },
               SP_ERR_PATTERN, true});
  v.push_back({"SendsAFrameOverTheBound", 25,
               [](StreamServerScript& s) {
                 std::vector<char> h = header_claiming(KOR5_EVENT_PATTERN, 0xFFFFFFF0u);
                 s.server().SendRaw(h.data(), h.size());
                 hold(s);
               },
               SP_ERR_FRAME, true});
  v.push_back({"SendsAFrameShorterThanItsHeader", 25,
               [](StreamServerScript& s) {
                 std::vector<char> h = header_claiming(KOR5_EVENT_PATTERN, 8);
                 s.server().SendRaw(h.data(), h.size());
                 hold(s);
               },
               SP_ERR_FRAME, true});
  v.push_back({"SendsAFrameOfZeroLength", 25,
               [](StreamServerScript& s) {
                 std::vector<char> h = header_claiming(KOR5_SLOW_PATTERN, 0);
                 s.server().SendRaw(h.data(), h.size());
                 hold(s);
               },
               SP_ERR_FRAME, true});
  v.push_back({"ClosesAtOnce", 0, [](StreamServerScript& s) { s.server().CloseClient(); },
               SP_ERR_LOST, false});
  v.push_back({"ClosesAfterEvents", 25, [](StreamServerScript& s) { s.server().CloseClient(); },
               SP_ERR_LOST, false});
  return v;
}

class PeerFaultTest : public ::testing::TestWithParam<PeerFault> {};

TEST_P(PeerFaultTest, ReceiverEndsOrStopsAndKeepsWhatCameBefore) {
  const PeerFault& c = GetParam();
  StreamServerScript srv;
  ASSERT_TRUE(srv.listening());
  int good = c.good;
  auto fault = c.fault;
  std::atomic<bool> sent_good(false);
  srv.run([good, fault, &sent_good](StreamServerScript& s) {
    for (int i = 1; i <= good; i++)
      if (s.send(event(static_cast<uint32_t>(i))) != 0) return;
    sent_good.store(true);
    fault(s);
  });
  std::unique_ptr<EqDAQdata> d(new EqDAQdata(1000, 0));
  ASSERT_FALSE(faults::start_client(d.get(), srv.port(), KOR5_DAQ_COMM_PUSH));
  ASSERT_TRUE(aftest::wait_for([&] { return sent_good.load(); }));
  ASSERT_TRUE(aftest::wait_for([&] { return d->get_number_of_entries() >= good; }));

  if (c.end_status == kRuns) {
    // The link is up and quiet: the receiver runs until it is stopped, and
    // stopping it does not wait for the peer (which holds the link until the
    // client goes, so a stop that waited for it would never return).
    EXPECT_FALSE(d->if_thread_is_over());
    EXPECT_TRUE(faults::returns_within(aftest::kWaitMs / 2, [&] { d->stop_receiver(); }));
    EXPECT_TRUE(d->if_thread_is_over());
    EXPECT_TRUE(d->get_done());
  } else {
    ASSERT_TRUE(aftest::wait_for([&] { return d->if_thread_is_over(); }));
    EXPECT_TRUE(d->get_done());
    EXPECT_EQ(c.end_status, d->get_end_data_status());
  }
  EXPECT_EQ(faults::run_of(1, good), faults::take_all(d.get()));
  EXPECT_EQ(DAQ_MON_NO_MORE | DAQ_MON_NO_RECEIVER | DAQ_MON_END,
            d->get_monitor(nullptr, nullptr, nullptr));
  // The server sees the client go, with a goodbye when it ended on a fault.
  ASSERT_TRUE(srv.join());
  EXPECT_EQ(c.end_message ? 1u : 0u, srv.count(ClientMsgKind::kEnd));
  EXPECT_TRUE(faults::returns_within(aftest::kWaitMs / 2, [&] { d.reset(); }));
}

INSTANTIATE_TEST_SUITE_P(Peers, PeerFaultTest, ::testing::ValuesIn(peer_faults()),
                         [](const ::testing::TestParamInfo<PeerFault>& i) {
                           return std::string(i.param.name);
                         });

// A bound lowered through the environment holds for a real event too.
TEST(FrameBound, EventLargerThanTheConfiguredBoundEndsTheStream) {
  aftest::ScopedEnv bound("STREAMPORT_MAX_FRAME", "4096");
  StreamServerScript srv;
  ASSERT_TRUE(srv.listening());
  srv.run([](StreamServerScript& s) {
    for (uint32_t i = 1; i <= 3; i++) s.send(event(i));
    std::vector<float> wf(4096, 1.0f);
    Kor5EventBuilder b;
    time_stamp t = {kT0, 0};
    b.begin(4, t);
    b.add_float_waveform("BIG", wf.data(), static_cast<int>(wf.size()));
    s.send(b.finish());
    s.send(event(5));
    s.wait_client_gone(aftest::kWaitMs);
  });
  EqDAQdata d(100, 0);
  ASSERT_FALSE(faults::start_client(&d, srv.port(), KOR5_DAQ_COMM_PUSH));
  ASSERT_TRUE(aftest::wait_for([&] { return d.if_thread_is_over(); }));
  EXPECT_EQ(SP_ERR_FRAME, d.get_end_data_status());
  EXPECT_EQ(faults::run_of(1, 3), faults::take_all(&d));
  ASSERT_TRUE(srv.join());
}

}  // namespace
