// The receiver thread against a scripted stream server on loopback: the
// messages it sends back, its pauses around a full cache, the ends of a
// stream, and stopping it.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "eq_daq_data.h"
#include "eq_daq_flow.h"
#include "kor5_evutl.h"
#include "stream_port.h"
#include "stream_server_script.h"
#include "stream_test_util.h"
#include "test_support.h"

using aftest::ClientMsg;
using aftest::ClientMsgKind;
using aftest::StreamServerScript;
using streamtest::ts;

namespace {

typedef std::vector<std::vector<char>> Frames;

const uint32_t kT0 = 1700000000;

// Events first .. first + n - 1, one scalar channel, 1 ms apart.
Frames scalar_events(uint32_t first, int n) {
  Frames f;
  for (int i = 0; i < n; i++)
    f.push_back(aftest::make_scalar_event(
        first + i, ts(kT0 + (first + i) / 1000, ((first + i) % 1000) * 1000)));
  return f;
}

kor5_eventheader header_of(const std::vector<char>& frame) {
  kor5_eventheader h;
  memcpy(&h, frame.data(), sizeof h);
  return h;
}

std::string kinds(const std::vector<ClientMsg>& m) {
  std::string s;
  for (const ClientMsg& c : m) {
    if (!s.empty()) s += ",";
    s += aftest::client_msg_kind_name(c.kind);
  }
  return s;
}

// Collapses runs of waits into "wait*", so that a sequence whose number of
// waits depends on timing can be compared exactly.
std::string kinds_folded(const std::vector<ClientMsg>& m) {
  std::string s;
  ClientMsgKind last = ClientMsgKind::kEnd;
  bool any = false;
  for (const ClientMsg& c : m) {
    if (any && c.kind == ClientMsgKind::kWait && last == ClientMsgKind::kWait) continue;
    if (!s.empty()) s += ",";
    s += c.kind == ClientMsgKind::kWait ? "wait*" : aftest::client_msg_kind_name(c.kind);
    last = c.kind;
    any = true;
  }
  return s;
}

uint64_t frame_bytes(const Frames& f) {
  uint64_t n = 0;
  for (const std::vector<char>& v : f) n += v.size();
  return n;
}

class StreamTest : public ::testing::Test {
 protected:
  // Runs `script` on the server, then connects a client of the given depth,
  // growth step and mode to it and starts the receiver.
  void start(int depth, int inc, int mode, std::function<void(StreamServerScript&)> script) {
    ASSERT_TRUE(srv.listening());
    srv.run(script);
    d.reset(new EqDAQdata(depth, inc));
    if (full_wait_ms >= 0) d->set_full_wait_ms(full_wait_ms);
    streamtest::Reply rep(srv.port(), mode);
    ASSERT_FALSE(d->set_reply(&rep.r));
    ASSERT_FALSE(d->connect());
    ASSERT_FALSE(d->start_receiver(false));
  }

  bool ended(int ms = aftest::kWaitMs) {
    return aftest::wait_for([this] { return d->get_done() && d->if_thread_is_over(); }, ms);
  }

  // Removes the oldest record; its event number, or -1.
  long long take_oldest() {
    std::vector<EqData_dtype*>* v = nullptr;
    int r = d->get_monitor(&v, nullptr, nullptr);
    long long ev = (r & DAQ_MON_DATA) && v && !v->empty() ? streamtest::copy_evnum((*v)[0]) : -1;
    EqDAQdata::free_monitor_data(v);
    return ev;
  }

  void TearDown() override {
    if (d) d->stop_receiver();
    d.reset();
    EXPECT_TRUE(srv.join());
  }

  StreamServerScript srv;
  std::unique_ptr<EqDAQdata> d;
  long full_wait_ms = -1;  // set_full_wait_ms before the start, when not negative
};

// Far longer than any test waits: a message that such a pause would have
// held back can only have been sent because something woke the receiver.
const long kForever = 600000;

// ---------------------------------------------------------------- READY

TEST_F(StreamTest, PushModeSendsNoReadyAndEndsOnTheEndMarker) {
  Frames ev = scalar_events(1, 5);
  ASSERT_NO_FATAL_FAILURE(start(100, 0, KOR5_DAQ_COMM_PUSH, [=](StreamServerScript& s) {
    s.play(ev, StreamServerScript::PlayOptions());
    s.send(aftest::make_end_marker(DAQ_END_OF_DATA));
    s.wait_client_gone(aftest::kWaitMs);
  }));
  ASSERT_TRUE(ended());
  ASSERT_TRUE(srv.join());
  EXPECT_TRUE(srv.client_gone());
  EXPECT_EQ("", kinds(srv.messages()));  // no READY, and no end message either
  EXPECT_EQ(5, d->get_number_of_entries());
  EXPECT_EQ(DAQ_END_OF_DATA, d->get_end_data_status());
  EXPECT_STREQ("Time period out of one in the processed file (End of data)",
               d->get_end_data_status_string());
  DAQ_stream_stats st = d->get_stream_stats();
  EXPECT_EQ(5u, st.events);
  EXPECT_EQ(0u, st.ready_sent);
  EXPECT_EQ(frame_bytes(ev) + sizeof(kor5_eventheader), st.bytes);
}

TEST_F(StreamTest, HandshakeModeAnswersEveryEventWithReadyEchoingItsHeader) {
  Frames ev = scalar_events(40, 6);
  StreamServerScript::PlayOptions opt;
  opt.handshake = true;
  ASSERT_NO_FATAL_FAILURE(start(100, 0, KOR5_DAQ_COMM_HNDS, [=](StreamServerScript& s) {
    s.play(ev, opt);
    s.send(aftest::make_end_marker(DAQ_END_OF_DATA));
    s.wait_client_gone(aftest::kWaitMs);
  }));
  ASSERT_TRUE(ended());
  ASSERT_TRUE(srv.join());
  std::vector<ClientMsg> m = srv.messages();
  ASSERT_EQ(ev.size(), m.size()) << kinds(m);
  for (size_t i = 0; i < ev.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ClientMsgKind::kReady, m[i].kind);
    kor5_eventheader want = header_of(ev[i]);
    want.event_length = KOR5_CLIENT_MSG_SIZE;
    EXPECT_EQ(0, memcmp(&want, &m[i].hdr, sizeof want));
  }
  EXPECT_EQ(6u, d->get_stream_stats().ready_sent);
}

// ---------------------------------------------------------------- full cache

TEST_F(StreamTest, FullCacheWithoutGrowthWaitsUntilARecordIsRemoved) {
  struct timeval before;
  gettimeofday(&before, nullptr);
  Frames ev = scalar_events(101, 3);
  ASSERT_NO_FATAL_FAILURE(start(2, 0, KOR5_DAQ_COMM_PUSH, [=](StreamServerScript& s) {
    s.play(ev, StreamServerScript::PlayOptions());
    s.receive_until([&] { return s.count(ClientMsgKind::kResume) >= 2; }, aftest::kWaitMs);
    s.send(aftest::make_end_marker(DAQ_END_OF_DATA));
    s.wait_client_gone(aftest::kWaitMs);
  }));
  ASSERT_TRUE(aftest::wait_for([&] { return srv.count(ClientMsgKind::kWait) >= 3; }));
  // Waits go on while nothing is taken out; the stream stays paused.
  EXPECT_EQ(0u, srv.count(ClientMsgKind::kResume));
  EXPECT_EQ(2, d->get_number_of_entries());

  EXPECT_EQ(101, take_oldest());
  ASSERT_TRUE(aftest::wait_for([&] { return srv.count(ClientMsgKind::kResume) == 1; }));
  // The third event fills the cache again; a wait follows the pause before
  // anything is taken (taking at once would let the resume go first).
  ASSERT_TRUE(aftest::wait_for([&] {
    return srv.count(ClientMsgKind::kPause) == 2 &&
           srv.messages().back().kind == ClientMsgKind::kWait;
  }));
  EXPECT_EQ(102, take_oldest());
  EXPECT_EQ(103, take_oldest());
  ASSERT_TRUE(ended());
  ASSERT_TRUE(srv.join());

  std::vector<ClientMsg> m = srv.messages();
  EXPECT_EQ("pause,wait*,resume,pause,wait*,resume", kinds_folded(m));
  EXPECT_EQ(2, d->get_cache()->GetDepth());  // growth step 0: never grows

  kor5_eventheader second = header_of(ev[1]);
  const kor5_eventheader& pause = m[0].hdr;
  EXPECT_EQ(0xFFFFFFFFu, pause.event_number);
  EXPECT_EQ(0, pause.tmask);
  EXPECT_EQ(0, pause.status);
  EXPECT_EQ(0, pause.num_svr_block);
  EXPECT_EQ(KOR5_CLIENT_MSG_SIZE, pause.event_length);
  EXPECT_EQ(second.event_time.timeup, pause.event_time.timeup);  // still the event's time
  EXPECT_EQ(second.event_time.timelow, pause.event_time.timelow);

  // Waits carry the current time and come every 50 ms at the earliest:
  // the times they carry say so, wherever the server was when it read them.
  struct timeval now;
  gettimeofday(&now, nullptr);
  size_t first_resume = 0;
  for (size_t i = 1; i < m.size(); i++) {
    if (m[i].kind == ClientMsgKind::kResume) {
      first_resume = i;
      break;
    }
    ASSERT_EQ(ClientMsgKind::kWait, m[i].kind);
    EXPECT_EQ(0xFFFFFFFFu, m[i].hdr.event_number);
    EXPECT_LE(static_cast<long>(m[i].hdr.event_time.timeup), now.tv_sec);
    EXPECT_GE(static_cast<long>(m[i].hdr.event_time.timeup), before.tv_sec);
    if (i > 1) {
      const time_stamp a = m[i - 1].hdr.event_time;
      const time_stamp b = m[i].hdr.event_time;
      long long gap_us = (static_cast<long long>(b.timeup) - a.timeup) * 1000000 +
                         (static_cast<long long>(b.timelow) - a.timelow);
      EXPECT_GE(gap_us, 40000) << "wait " << i;
    }
  }
  ASSERT_GT(first_resume, 3u);
  // The resume carries the number of the event that filled the cache.
  EXPECT_EQ(102u, m[first_resume].hdr.event_number);
  EXPECT_EQ(0, m[first_resume].hdr.num_svr_block);
  EXPECT_EQ(DAQ_END_OF_DATA, d->get_end_data_status());
}

TEST_F(StreamTest, FullCacheWithGrowthWaitsOnceGrowsAndResumes) {
  Frames ev = scalar_events(7, 3);
  ASSERT_NO_FATAL_FAILURE(start(2, 1000, KOR5_DAQ_COMM_PUSH, [=](StreamServerScript& s) {
    s.play(ev, StreamServerScript::PlayOptions());
    s.send(aftest::make_end_marker(DAQ_END_OF_DATA));
    s.wait_client_gone(aftest::kWaitMs);
  }));
  ASSERT_TRUE(ended());
  ASSERT_TRUE(srv.join());
  std::vector<ClientMsg> m = srv.messages();
  ASSERT_EQ("pause,wait,resume", kinds(m));
  EXPECT_EQ(8u, m[2].hdr.event_number);
  EXPECT_EQ(1002, d->get_cache()->GetDepth());
  EXPECT_EQ(3, d->get_number_of_entries());
  DAQ_stream_stats st = d->get_stream_stats();
  EXPECT_EQ(1u, st.depth_growths);
  EXPECT_EQ(1u, st.pause_sent);
  EXPECT_EQ(1u, st.wait_sent);
  EXPECT_EQ(1u, st.resume_sent);
}

TEST_F(StreamTest, PausedReceiverResumesWhenARecordIsRemovedNotWhenItsPauseEnds) {
  full_wait_ms = kForever;
  Frames ev = scalar_events(201, 3);
  ASSERT_NO_FATAL_FAILURE(start(2, 0, KOR5_DAQ_COMM_PUSH, [=](StreamServerScript& s) {
    s.play(ev, StreamServerScript::PlayOptions());
    s.receive_until([&] { return s.count(ClientMsgKind::kResume) >= 2; }, aftest::kWaitMs);
    s.send(aftest::make_end_marker(DAQ_END_OF_DATA));
    s.wait_client_gone(aftest::kWaitMs);
  }));
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(aftest::wait_for(
        [&] { return srv.count(ClientMsgKind::kWait) == static_cast<size_t>(round + 1); }));
    EXPECT_EQ(static_cast<size_t>(round), srv.count(ClientMsgKind::kResume));
    EXPECT_EQ(201 + round, take_oldest());
    ASSERT_TRUE(aftest::wait_for(
        [&] { return srv.count(ClientMsgKind::kResume) == static_cast<size_t>(round + 1); }));
  }
  EXPECT_EQ(203, take_oldest());
  ASSERT_TRUE(ended());
  ASSERT_TRUE(srv.join());
  // One wait per pause: the pause that follows it never ran out.
  EXPECT_EQ("pause,wait,resume,pause,wait,resume", kinds(srv.messages()));
  EXPECT_EQ(202u, srv.messages()[2].hdr.event_number);
  EXPECT_EQ(203u, srv.messages()[5].hdr.event_number);
}

TEST_F(StreamTest, StopEndsTheLongPauseOfAFullCache) {
  full_wait_ms = kForever;
  ASSERT_NO_FATAL_FAILURE(start(2, 0, KOR5_DAQ_COMM_PUSH, [=](StreamServerScript& s) {
    s.play(scalar_events(1, 2), StreamServerScript::PlayOptions());
    s.wait_client_gone(aftest::kWaitMs);
  }));
  ASSERT_TRUE(aftest::wait_for([&] { return srv.count(ClientMsgKind::kWait) >= 1; }));
  d->stop_receiver();  // would hang for the whole pause if nothing woke the wait
  EXPECT_TRUE(d->if_thread_is_over());
  ASSERT_TRUE(srv.join());
  EXPECT_EQ("pause,wait", kinds(srv.messages()));
}

TEST_F(StreamTest, ConsumerThatKeepsUpCausesNoPauseAndNoWait) {
  const int kEvents = 200;
  Frames ev = scalar_events(1, kEvents);
  std::mutex mu;
  std::condition_variable cv;
  int taken = 0;  // guarded by mu
  // The server sends an event only once the application has taken the one
  // before: the cache never holds more than one record, however fast or
  // slow either side runs.
  ASSERT_NO_FATAL_FAILURE(start(2, 0, KOR5_DAQ_COMM_PUSH, [&, ev](StreamServerScript& s) {
    for (int i = 0; i < kEvents; i++) {
      if (s.send(ev[static_cast<size_t>(i)]) != 0) return;
      std::unique_lock<std::mutex> g(mu);
      if (!cv.wait_for(g, std::chrono::milliseconds(aftest::kWaitMs), [&] { return taken > i; }))
        return;
    }
    s.send(aftest::make_end_marker(DAQ_END_OF_DATA));
    s.wait_client_gone(aftest::kWaitMs);
  }));
  for (int i = 0; i < kEvents; i++) {
    long long got = -1;
    ASSERT_TRUE(aftest::wait_for([&] { return (got = take_oldest()) >= 0; })) << i;
    ASSERT_EQ(i + 1, got);
    std::lock_guard<std::mutex> g(mu);
    taken = i + 1;
    cv.notify_one();
  }
  ASSERT_TRUE(ended());
  ASSERT_TRUE(srv.join());
  EXPECT_EQ("", kinds(srv.messages()));
  DAQ_stream_stats st = d->get_stream_stats();
  EXPECT_EQ(static_cast<uint64_t>(kEvents), st.events);
  EXPECT_EQ(0u, st.pause_sent);
  EXPECT_EQ(0u, st.wait_sent);
  EXPECT_EQ(1u, st.max_records);
}

TEST_F(StreamTest, CountersMatchWhatTheServerSaw) {
  Frames ev = scalar_events(1, 4);
  StreamServerScript::PlayOptions opt;
  opt.handshake = true;
  ASSERT_NO_FATAL_FAILURE(start(2, 0, KOR5_DAQ_COMM_HNDS, [=](StreamServerScript& s) {
    s.play(ev, opt);
    s.send(aftest::make_end_marker(DAQ_END_OF_DATA));
    s.wait_client_gone(aftest::kWaitMs);
  }));
  // First pause: let two waits go out, then free one place.
  ASSERT_TRUE(aftest::wait_for([&] { return srv.count(ClientMsgKind::kWait) >= 2; }));
  EXPECT_EQ(1, take_oldest());
  // Second pause after the third event: free both places.
  ASSERT_TRUE(aftest::wait_for([&] {
    return srv.count(ClientMsgKind::kPause) == 2 &&
           srv.messages().back().kind == ClientMsgKind::kWait;
  }));
  // Both at once, under the cache lock: the resume that the first removal
  // sends at once must not let the fourth event in before the second.
  DAQEqEventStore* cache = d->get_cache();
  cache->lock();
  for (uint32_t want : {2u, 3u}) {
    eq_data_cache_record* r = cache->FindFirstRecord(EQCACHE_FIND_TIME);
    if (r == nullptr) {
      ADD_FAILURE() << "no record " << want;
      break;
    }
    EXPECT_EQ(want, r->event_number);
    cache->RemRecord(r, false);
  }
  cache->unlock();
  ASSERT_TRUE(ended());
  ASSERT_TRUE(srv.join());

  std::vector<ClientMsg> m = srv.messages();
  EXPECT_EQ("READY,READY,pause,wait*,resume,READY,pause,wait*,resume,READY", kinds_folded(m));
  DAQ_stream_stats st = d->get_stream_stats();
  EXPECT_EQ(4u, st.events);
  EXPECT_EQ(0u, st.slow_blocks);
  EXPECT_EQ(frame_bytes(ev) + sizeof(kor5_eventheader), st.bytes);
  EXPECT_EQ(4u, st.ready_sent);
  EXPECT_EQ(2u, st.pause_sent);
  EXPECT_EQ(srv.count(ClientMsgKind::kWait), st.wait_sent);
  EXPECT_GE(st.wait_sent, 3u);
  EXPECT_EQ(2u, st.resume_sent);
  EXPECT_EQ(0u, st.depth_growths);
  EXPECT_EQ(0u, st.evicted);
  EXPECT_EQ(0u, st.refused);
  EXPECT_EQ(2u, st.max_records);
  std::string out = aftest::capture_stdout([&] { d->print_stream_stats(); });
  EXPECT_NE(std::string::npos, out.find("pause sent:          2\n")) << out;
}

TEST_F(StreamTest, SlowBlocksAreCountedAndCached) {
  Kor5SlowBuilder sb;
  sb.begin();
  Kor5SlowEntry e;
  e.name = "SLOW.T";
  e.time = ts(kT0, 5);
  e.evid = 77;
  e.value = 1.5f;
  sb.add(e);
  Frames f;
  f.push_back(sb.finish());
  f.push_back(aftest::make_scalar_event(78, ts(kT0 + 1)));
  ASSERT_NO_FATAL_FAILURE(start(100, 0, KOR5_DAQ_COMM_PUSH, [=](StreamServerScript& s) {
    s.play(f, StreamServerScript::PlayOptions());
    s.send(aftest::make_end_marker(DAQ_END_OF_DATA));
    s.wait_client_gone(aftest::kWaitMs);
  }));
  ASSERT_TRUE(ended());
  DAQ_stream_stats st = d->get_stream_stats();
  EXPECT_EQ(1u, st.slow_blocks);
  EXPECT_EQ(1u, st.events);
  EXPECT_EQ(frame_bytes(f) + sizeof(kor5_eventheader), st.bytes);
  EXPECT_EQ(2, d->get_number_of_entries());
}

TEST_F(StreamTest, PoisonedSlowBlockIsRefusedAndEveryGoodEventIsRead) {
  // More entries than the block's length can hold.
  Kor5SlowBuilder sb;
  sb.begin();
  sb.add({"SLOW.T", ts(kT0, 5), 77, 1.5f});
  std::vector<char> poison = sb.finish();
  uint32_t entries = 1000;
  memcpy(poison.data() + offsetof(kor5_daq_slow_data_header, channels_number), &entries, 4);
  Frames f;
  f.push_back(poison);
  for (std::vector<char>& e : scalar_events(1, 6)) f.push_back(e);
  // A small cache without growth: a record that could not be read would
  // fill it and pause the stream for good.
  std::string out = aftest::capture_stdout([&] {
    ASSERT_NO_FATAL_FAILURE(start(3, 0, KOR5_DAQ_COMM_PUSH, [=](StreamServerScript& s) {
      s.play(f, StreamServerScript::PlayOptions());
      s.send(aftest::make_end_marker(DAQ_END_OF_DATA));
      s.wait_client_gone(aftest::kWaitMs);
    }));
    std::vector<long long> got;
    ASSERT_TRUE(aftest::wait_for([&] {
      long long ev = take_oldest();
      if (ev >= 0) got.push_back(ev);
      return ev < 0 && d->get_done() && d->get_number_of_entries() == 0;
    })) << got.size()
        << " events read";
    EXPECT_EQ((std::vector<long long>{1, 2, 3, 4, 5, 6}), got);
  });
  ASSERT_TRUE(ended());
  EXPECT_NE(std::string::npos, out.find("daq_data_to_cache(slow) invalid block (")) << out;
  EXPECT_EQ(DAQ_END_OF_DATA, d->get_end_data_status());
  DAQ_stream_stats st = d->get_stream_stats();
  EXPECT_EQ(1u, st.slow_blocks);
  EXPECT_EQ(1u, st.rejected);
  EXPECT_EQ(6u, st.events);
  EXPECT_EQ(0u, st.refused);
}

// ---------------------------------------------------------------- send failures

// A failed flow message prints its code and what the code means; only a
// timeout and a full send buffer let the stream go on (the transport here
// never fails a send on purpose, so the table is checked on its own).
TEST(StreamSendFailure, EachCodePrintsItsMeaningAndOnlyPassingTroublesKeepTheStream) {
  using eq_daq_flow::Sent;
  struct Case {
    int code;
    const char* printed;
    Sent outcome;
  };
  const Case cases[] = {
      {SP_ERR_LOST, "SendEvent() Failed to send event return: 6\nSendEvent() connection lost\n",
       Sent::kFailed},
      {SP_TIMEOUT, "SendEvent() Failed to send event return: 23\nSendEvent() Timeout\n",
       Sent::kPassing},
      {SP_EAGAIN,
       "SendEvent() Failed to send event return: 28\n"
       "SendEvent() Resource temporarily unavailable\n",
       Sent::kPassing},
      {SP_ERR_IO, "SendEvent() Failed to send event return: 10\nSendEvent() Other errors: 10\n",
       Sent::kFailed},
      {SP_NOTHING_INTR,
       "SendEvent() Failed to send event return: 30\nSendEvent() Other errors: 30\n",
       Sent::kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Sent got = Sent::kSent;
    const std::string out =
        aftest::capture_stdout([&] { got = eq_daq_flow::report_send_failure(c.code); });
    EXPECT_EQ(c.printed, out);
    EXPECT_EQ(c.outcome, got);
  }
}

// ---------------------------------------------------------------- ends

struct EndCase {
  int32_t status;
  const char* text;
};

TEST(StreamEnd, NegativeEventNumberEndsWithoutEndMessageAndGivesItsText) {
  const EndCase cases[] = {
      {-1, "No required data"},
      {-3, "Time period out of one in the processed file (End of data)"},
      {-10, "File(s) not found"},
      {-11, "Unknown"},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.status);
    StreamServerScript srv;
    ASSERT_TRUE(srv.listening());
    srv.run([&](StreamServerScript& s) {
      s.send(aftest::make_scalar_event(1, ts(kT0)));
      s.send(aftest::make_end_marker(c.status));
      s.wait_client_gone(aftest::kWaitMs);
    });
    EqDAQdata d(10, 0);
    streamtest::Reply rep(srv.port(), KOR5_DAQ_COMM_PUSH);
    ASSERT_FALSE(d.set_reply(&rep.r));
    ASSERT_FALSE(d.connect());
    ASSERT_FALSE(d.start_receiver(false));
    ASSERT_TRUE(aftest::wait_for([&] { return d.if_thread_is_over(); }));
    EXPECT_TRUE(d.get_done());
    EXPECT_EQ(c.status, d.get_end_data_status());
    EXPECT_STREQ(c.text, d.get_end_data_status_string());
    ASSERT_TRUE(srv.join());
    EXPECT_TRUE(srv.client_gone());  // the thread disconnected
    EXPECT_TRUE(srv.messages().empty());
    EXPECT_EQ(1, d.get_number_of_entries());
  }
}

// A broken frame after one good event: the receive fails with the code.
struct BrokenCase {
  const char* name;
  std::vector<char> bytes;
  bool close_after;  // the server closes the link after the bytes
  int status;
  bool end_message;  // the link is still up, so the end message arrives
};

std::vector<char> raw_header(uint32_t pattern, uint32_t length) {
  kor5_eventheader h;
  memset(&h, 0, sizeof h);
  h.pattern = pattern;
  h.event_length = length;
  h.event_number = 9;
  std::vector<char> v(sizeof h);
  memcpy(v.data(), &h, sizeof h);
  return v;
}

TEST(StreamEnd, BrokenFramesEndTheStreamWithAStatus) {
  std::vector<char> cut = aftest::make_scalar_event(2, ts(kT0 + 1));
  cut.resize(cut.size() / 2);
  const BrokenCase cases[] = {
      {"longer than the bound", raw_header(KOR5_EVENT_PATTERN, 0x7FFFFFF0u), false, SP_ERR_FRAME,
       true},
      {"shorter than its header", raw_header(KOR5_EVENT_PATTERN, 8), false, SP_ERR_FRAME, true},
      {"unknown pattern", raw_header(0x12345678u, 40), false, SP_ERR_PATTERN, true},
      {"cut off mid-way", cut, true, SP_ERR_LOST, false},
  };
  for (const BrokenCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the broken bytes go out, so before the client can have
    // sent its end message: a busy machine can only lengthen what follows.
    std::chrono::steady_clock::time_point before_fault;
    StreamServerScript srv;
    ASSERT_TRUE(srv.listening());
    srv.run([&](StreamServerScript& s) {
      s.send(aftest::make_scalar_event(1, ts(kT0)));
      before_fault = std::chrono::steady_clock::now();
      s.server().SendRaw(c.bytes.data(), c.bytes.size());
      if (c.close_after) {
        s.server().CloseClient();
        return;
      }
      s.receive_until([&] { return s.count(ClientMsgKind::kEnd) == 1; }, aftest::kWaitMs);
      s.wait_client_gone(aftest::kWaitMs);
    });
    EqDAQdata d(10, 0);
    streamtest::Reply rep(srv.port(), KOR5_DAQ_COMM_PUSH);
    ASSERT_FALSE(d.set_reply(&rep.r));
    ASSERT_FALSE(d.connect());
    ASSERT_FALSE(d.start_receiver(false));
    ASSERT_TRUE(aftest::wait_for([&] { return d.if_thread_is_over(); }));
    auto over = std::chrono::steady_clock::now();
    ASSERT_TRUE(srv.join());
    EXPECT_TRUE(d.get_done());
    EXPECT_EQ(c.status, d.get_end_data_status());
    EXPECT_STREQ("Unknown", d.get_end_data_status_string());
    EXPECT_EQ(1, d.get_number_of_entries());  // the good event stays
    std::vector<ClientMsg> m = srv.messages();
    if (c.end_message) {
      ASSERT_EQ("end", kinds(m));
      kor5_eventheader want = header_of(aftest::make_scalar_event(1, ts(kT0)));
      want.event_length = KOR5_CLIENT_MSG_SIZE;
      want.event_number = 0xFFFFFFFEu;
      want.num_svr_block = 0;
      EXPECT_EQ(0, memcmp(&want, &m[0].hdr, sizeof want));
      // The thread lingers half a second after its end message before it
      // disconnects and is over.
      EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(over - before_fault).count(),
                400);
    } else {
      EXPECT_EQ("", kinds(m));
    }
  }
}

// A frame as a peer of the other byte order sends it: every word of its
// event or slow-block header reversed.
std::vector<char> reversed_header(std::vector<char> f, size_t head) {
  for (size_t off = 0; off + 4 <= head; off += 4) {
    uint32_t w;
    memcpy(&w, f.data() + off, 4);
    w = __builtin_bswap32(w);
    memcpy(f.data() + off, &w, 4);
  }
  return f;
}

TEST(StreamEnd, PeerOfTheOtherByteOrderEndsTheStreamWithItsStatus) {
  Kor5SlowBuilder sb;
  sb.begin();
  sb.add({"SLOW.T", ts(kT0, 5), 77, 1.5f});
  struct Case {
    const char* what;
    std::vector<char> frame;
  } cases[] = {
      {"event", reversed_header(aftest::make_scalar_event(1, ts(kT0)), KOR5_EVHEAD_SIZE)},
      {"slow block", reversed_header(sb.finish(), sizeof(kor5_daq_slow_data_header))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StreamServerScript srv;
    ASSERT_TRUE(srv.listening());
    srv.server().set_swap(true);
    srv.run([&](StreamServerScript& s) {
      s.send(c.frame);
      s.send(c.frame);
      s.wait_client_gone(aftest::kWaitMs);
    });
    EqDAQdata d(10, 0);
    streamtest::Reply rep(srv.port(), KOR5_DAQ_COMM_PUSH);
    ASSERT_FALSE(d.set_reply(&rep.r));
    ASSERT_FALSE(d.connect());
    EXPECT_TRUE(d.get_swap());
    std::string out = aftest::capture_stdout([&] {
      ASSERT_FALSE(d.start_receiver(false));
      ASSERT_TRUE(aftest::wait_for([&] { return d.if_thread_is_over(); }));
    });
    ASSERT_TRUE(srv.join());
    EXPECT_TRUE(d.get_done());
    EXPECT_TRUE(srv.client_gone());
    EXPECT_EQ(DAQ_END_BYTE_ORDER, d.get_end_data_status());
    EXPECT_STREQ("Stream in the other byte order (not converted)", d.get_end_data_status_string());
    EXPECT_NE(std::string::npos, out.find("other byte order")) << out;
    EXPECT_EQ(0, d.get_number_of_entries());
    DAQ_stream_stats st = d.get_stream_stats();
    EXPECT_EQ(0u, st.events + st.slow_blocks);
    EXPECT_EQ(c.frame.size(), st.bytes);   // the frame's real length
    EXPECT_EQ("", kinds(srv.messages()));  // nothing the peer could not read
  }
}

TEST_F(StreamTest, ServerGoneWhilePausedStillDeliversWhatItSent) {
  Frames ev = scalar_events(1, 4);
  ASSERT_NO_FATAL_FAILURE(start(2, 0, KOR5_DAQ_COMM_PUSH, [=](StreamServerScript& s) {
    // Two events fill the cache, two more are already on their way when
    // the server goes.
    for (const std::vector<char>& f : ev) s.send(f);
    s.receive_until([&] { return s.count(ClientMsgKind::kPause) == 1; }, aftest::kWaitMs);
    s.server().CloseClient();
  }));
  ASSERT_TRUE(srv.join());
  EXPECT_EQ(4u, srv.frames_sent());
  // Nobody is left to resume, yet every event sent arrives, and then the
  // stream ends with the lost link.
  long long expect = 1;
  for (int guard = 0; guard < 1000 && expect <= 4; guard++) {
    ASSERT_TRUE(
        aftest::wait_for([&] { return d->get_number_of_entries() > 0 || d->if_thread_is_over(); }));
    long long got = take_oldest();
    if (got < 0) break;
    EXPECT_EQ(expect, got);
    expect++;
  }
  EXPECT_EQ(5, expect);
  ASSERT_TRUE(ended());
  EXPECT_EQ(SP_ERR_LOST, d->get_end_data_status());
  DAQ_stream_stats st = d->get_stream_stats();
  EXPECT_EQ(4u, st.events);
  EXPECT_EQ(0u, st.refused);
}

// A caller that waits for the end before it reads anything (a blocking
// start_receiver) while the server has gone with the cache full: the
// thread must end, and with every event the server sent.
TEST(StreamLinkDown, FullCacheWithTheServerGoneEndsWithEverythingItSent) {
  struct Case {
    const char* what;
    bool gone_before_start;  // else it goes once the pause has come
  } cases[] = {
      {"link down when the pause is due", true},
      {"link down while paused", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Frames ev = scalar_events(1, 4);
    StreamServerScript srv;
    ASSERT_TRUE(srv.listening());
    srv.run([&](StreamServerScript& s) {
      for (const std::vector<char>& f : ev) s.send(f);
      if (!c.gone_before_start)
        s.receive_until([&] { return s.count(ClientMsgKind::kPause) == 1; }, aftest::kWaitMs);
      s.server().CloseClient();
    });
    EqDAQdata d(2, 0);  // no growth: only the application could make room
    streamtest::Reply rep(srv.port(), KOR5_DAQ_COMM_PUSH);
    ASSERT_FALSE(d.set_reply(&rep.r));
    ASSERT_FALSE(d.connect());
    // Everything is in the client's socket, and the server gone, before
    // the receiver reads a byte.
    if (c.gone_before_start) {
      ASSERT_TRUE(srv.join());
    }
    std::atomic<bool> returned{false};
    std::thread caller([&] {
      d.start_receiver(true);
      returned = true;
    });
    bool ended = aftest::wait_for([&] { return returned.load(); });
    if (!ended) d.stop_receiver();  // lets the blocked caller go
    caller.join();
    ASSERT_TRUE(ended);
    ASSERT_TRUE(srv.join());
    EXPECT_TRUE(d.get_done());
    EXPECT_EQ(SP_ERR_LOST, d.get_end_data_status());
    EXPECT_EQ(4, d.get_number_of_entries());
    DAQ_stream_stats st = d.get_stream_stats();
    EXPECT_EQ(4u, st.events);
    EXPECT_EQ(0u, st.refused);
    EXPECT_EQ(0u, st.resume_sent);
    EXPECT_EQ(c.gone_before_start ? 0u : 1u, st.pause_sent);
  }
}

TEST_F(StreamTest, MessageThatIsNoEventIsIgnored) {
  // A frame with the client's pattern is framed but is neither an event
  // nor a slow block.
  std::vector<char> odd(KOR5_CLIENT_MSG_SIZE, 0);
  kor5_eventheader h;
  memset(&h, 0, sizeof h);
  h.pattern = KOR5_CLIENT_PATTERN;
  h.event_length = KOR5_CLIENT_MSG_SIZE;
  memcpy(odd.data(), &h, sizeof h);
  uint32_t tail = KOR5_CLIENT_MSG_SIZE;
  memcpy(odd.data() + sizeof h, &tail, sizeof tail);
  Frames f;
  f.push_back(odd);
  f.push_back(aftest::make_scalar_event(3, ts(kT0)));
  std::string out = aftest::capture_stdout([&] {
    ASSERT_NO_FATAL_FAILURE(start(10, 0, KOR5_DAQ_COMM_PUSH, [=](StreamServerScript& s) {
      s.play(f, StreamServerScript::PlayOptions());
      s.send(aftest::make_end_marker(DAQ_END_OF_DATA));
      s.wait_client_gone(aftest::kWaitMs);
    }));
    ASSERT_TRUE(ended());
  });
  EXPECT_NE(std::string::npos, out.find("Unknown message from StreamPort ... ignoring\n")) << out;
  EXPECT_EQ(1, d->get_number_of_entries());
  EXPECT_EQ(DAQ_END_OF_DATA, d->get_end_data_status());
}

// ---------------------------------------------------------------- stopping

TEST_F(StreamTest, StopReturnsPromptlyFromABlockedReceiveAndASecondStartIsRefused) {
  StreamServerScript::PlayOptions opt;
  opt.handshake = true;
  ASSERT_NO_FATAL_FAILURE(start(10, 0, KOR5_DAQ_COMM_HNDS, [=](StreamServerScript& s) {
    s.play(scalar_events(1, 1), opt);
    s.wait_client_gone(aftest::kWaitMs);  // and send nothing more
  }));
  // Once the READY is out the thread is back waiting in the receive.
  ASSERT_TRUE(aftest::wait_for([&] { return srv.count(ClientMsgKind::kReady) == 1; }));
  bool again = false;
  std::string out = aftest::capture_stdout([&] { again = d->start_receiver(false); });
  EXPECT_TRUE(again);
  EXPECT_NE(std::string::npos, out.find("Receiving thread is already running\n")) << out;
  EXPECT_FALSE(d->if_thread_is_over());
  EXPECT_FALSE(d->get_done());

  auto t0 = std::chrono::steady_clock::now();
  d->stop_receiver();
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  // Promptly: without waiting for the peer, which holds the link until the
  // client goes (a stop that waited for it would not return at all).
  EXPECT_LT(ms, aftest::kWaitMs / 2);
  EXPECT_TRUE(d->if_thread_is_over());
  EXPECT_TRUE(d->get_done());
  EXPECT_EQ(DAQ_END_NO_DATA, d->get_end_data_status());  // a stop is no end of the data
  ASSERT_TRUE(srv.join());
  EXPECT_TRUE(srv.client_gone());
  EXPECT_EQ("READY", kinds(srv.messages()));  // no end message on a stop
}

TEST_F(StreamTest, StopWhilePausedReturnsPromptlyWithoutEndMessage) {
  ASSERT_NO_FATAL_FAILURE(start(2, 0, KOR5_DAQ_COMM_PUSH, [=](StreamServerScript& s) {
    s.play(scalar_events(1, 2), StreamServerScript::PlayOptions());
    s.wait_client_gone(aftest::kWaitMs);
  }));
  ASSERT_TRUE(aftest::wait_for([&] { return srv.count(ClientMsgKind::kWait) >= 1; }));
  auto t0 = std::chrono::steady_clock::now();
  d->stop_receiver();
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  // Promptly: without waiting for the peer, which holds the link until the
  // client goes (a stop that waited for it would not return at all).
  EXPECT_LT(ms, aftest::kWaitMs / 2);
  EXPECT_TRUE(d->if_thread_is_over());
  EXPECT_TRUE(d->get_done());
  ASSERT_TRUE(srv.join());
  EXPECT_EQ(0u, srv.count(ClientMsgKind::kEnd));
  EXPECT_EQ(0u, srv.count(ClientMsgKind::kResume));
  EXPECT_EQ(2, d->get_number_of_entries());  // a stop keeps the cache
}

TEST(StreamStop, StopRightAfterStartNeverMeetsTheDefaultAbort) {
  for (int i = 0; i < 50; i++) {
    SCOPED_TRACE(i);
    // Each round starts from the default action, as a fresh process would:
    // the stop must not find it even when the thread has not run yet.
    signal(SIGABRT, SIG_DFL);
    EqDAQdata d(10, 0);  // unconnected: the thread ends on its own soon
    ASSERT_FALSE(d.start_receiver(false));
    d.stop_receiver();
    EXPECT_TRUE(d.if_thread_is_over());
    EXPECT_TRUE(d.get_done());
  }
}

TEST(StreamStop, BlockingStartReturnsWhenTheThreadHasEnded) {
  EqDAQdata d(10, 0);
  EXPECT_FALSE(d.start_receiver(true));
  EXPECT_TRUE(d.if_thread_is_over());
  EXPECT_TRUE(d.get_done());
  EXPECT_EQ(SP_ERR_NOT_CONN, d.get_end_data_status());
  // A thread that ended by itself leaves room for the next one.
  EXPECT_FALSE(d.start_receiver(false));
  d.stop_receiver();
  EXPECT_TRUE(d.if_thread_is_over());
}

// ---------------------------------------------------------------- batches

// What a stream left behind, for comparing two deliveries of it.
struct Filing {
  std::string flow;  // the client's messages, waits folded
  // The number each message but a wait carried, and the time of a pause
  // (a resume carries the time of the wait before it).
  std::vector<std::string> hdr;
  // Event numbers as the application took them (-1: a slow block's record).
  std::vector<long long> taken;
  DAQ_stream_stats st;
  int status;
};

std::string flow_header(const ClientMsg& m) {
  std::string s = std::to_string(m.hdr.event_number);
  if (m.kind == ClientMsgKind::kPause)
    s += "@" + std::to_string(m.hdr.event_time.timeup) + "." +
         std::to_string(m.hdr.event_time.timelow);
  return s;
}

// Delivers `frames` and the end marker to a client of depth `depth` (no
// growth, one wait per pause): all in one write, so that the client finds
// them buffered behind each other, or each once the client has filed the
// one before. The application takes the oldest record whenever a wait
// shows the cache full, and what is left once the stream has ended.
Filing file_stream(const Frames& frames, int depth, bool together) {
  Filing out{};
  StreamServerScript srv;
  EXPECT_TRUE(srv.listening());
  EqDAQdata d(depth, 0);
  d.set_full_wait_ms(kForever);
  std::atomic<bool> started{false};
  auto filed = [&] {
    const DAQ_stream_stats st = d.get_stream_stats();
    return st.events + st.slow_blocks;
  };
  srv.run([&](StreamServerScript& s) {
    std::vector<char> all;
    for (const std::vector<char>& f : frames) all.insert(all.end(), f.begin(), f.end());
    std::vector<char> end = aftest::make_end_marker(DAQ_END_OF_DATA);
    if (together) {
      all.insert(all.end(), end.begin(), end.end());
      if (s.server().SendFrames(all.data(), all.size()) != 0) return;
    } else {
      if (!aftest::wait_for([&] { return started.load(); })) return;
      for (size_t i = 0; i < frames.size(); i++) {
        if (s.send(frames[i]) != 0) return;
        if (!s.receive_until([&] { return filed() > i; }, aftest::kWaitMs)) return;
      }
      if (s.send(end) != 0) return;
    }
    s.wait_client_gone(aftest::kWaitMs);
  });
  streamtest::Reply rep(srv.port(), KOR5_DAQ_COMM_PUSH);
  EXPECT_FALSE(d.set_reply(&rep.r));
  EXPECT_FALSE(d.connect());
  EXPECT_FALSE(d.start_receiver(false));
  started = true;
  auto take = [&] {
    std::vector<EqData_dtype*>* v = nullptr;
    if ((d.get_monitor(&v, nullptr, nullptr) & DAQ_MON_DATA) && v && !v->empty())
      out.taken.push_back(streamtest::copy_evnum((*v)[0]));
    EqDAQdata::free_monitor_data(v);
  };
  for (size_t waits = 0;;) {
    bool over = false;
    EXPECT_TRUE(aftest::wait_for([&] {
      over = d.if_thread_is_over();
      return over || srv.count(ClientMsgKind::kWait) > waits;
    }));
    if (over || out.taken.size() > frames.size()) break;
    waits++;
    take();
  }
  while (d.get_number_of_entries() > 0) take();
  EXPECT_TRUE(srv.join());
  std::vector<ClientMsg> m = srv.messages();
  out.flow = kinds_folded(m);
  for (const ClientMsg& c : m)
    if (c.kind != ClientMsgKind::kWait) out.hdr.push_back(flow_header(c));
  out.st = d.get_stream_stats();
  out.status = d.get_end_data_status();
  return out;
}

Frames with_slow_block(Frames ev, size_t at) {
  Kor5SlowBuilder sb;
  sb.begin();
  sb.add({"SLOW.T", ts(kT0, 5), 77, 1.5f});
  ev.insert(ev.begin() + static_cast<std::ptrdiff_t>(at), sb.finish());
  return ev;
}

// Events that reach the client together are filed as they would be one
// at a time: the same records in the same order, the same counters, and
// the same flow messages after the same events, carrying the same numbers.
TEST(StreamBatch, BufferedFramesAreFiledAsOneAtATime) {
  struct Case {
    const char* what;
    Frames frames;
    int depth;
    const char* flow;
    std::vector<long long> taken;
  } cases[] = {
      {"cache filled mid-way",
       scalar_events(1, 8),
       5,
       "pause,wait*,resume,pause,wait*,resume,pause,wait*,resume,pause,wait*,resume",
       {1, 2, 3, 4, 5, 6, 7, 8}},
      {"a slow block between the events",
       with_slow_block(scalar_events(1, 4), 2),
       3,
       "pause,wait*,resume,pause,wait*,resume,pause,wait*,resume",
       {-1, 1, 2, 3, 4}},
      {"room for all", scalar_events(10, 6), 100, "", {10, 11, 12, 13, 14, 15}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Filing together = file_stream(c.frames, c.depth, true);
    const Filing single = file_stream(c.frames, c.depth, false);
    EXPECT_EQ(c.flow, together.flow);
    EXPECT_EQ(c.taken, together.taken);
    EXPECT_EQ(single.flow, together.flow);
    EXPECT_EQ(single.hdr, together.hdr);
    EXPECT_EQ(single.taken, together.taken);
    EXPECT_EQ(DAQ_END_OF_DATA, together.status);
    EXPECT_EQ(single.status, together.status);
    EXPECT_EQ(0, memcmp(&single.st, &together.st, sizeof single.st))
        << "events " << single.st.events << "/" << together.st.events << " pauses "
        << single.st.pause_sent << "/" << together.st.pause_sent << " most held "
        << single.st.max_records << "/" << together.st.max_records;
    EXPECT_EQ(frame_bytes(c.frames) + sizeof(kor5_eventheader), together.st.bytes);
    EXPECT_EQ(static_cast<uint64_t>(c.depth < 100 ? c.depth : c.frames.size()),
              together.st.max_records);
  }
}

// ---------------------------------------------------------------- long stream

TEST_F(StreamTest, LongStreamThroughASmallCacheLosesNothing) {
  const int kEvents = 10000;
  Frames ev = scalar_events(1, kEvents);
  StreamServerScript::PlayOptions opt;
  opt.timeout_ms = 200000;
  ASSERT_NO_FATAL_FAILURE(start(10, 0, KOR5_DAQ_COMM_PUSH, [=](StreamServerScript& s) {
    s.play(ev, opt);
    s.send(aftest::make_end_marker(DAQ_END_OF_DATA));
    s.wait_client_gone(aftest::kWaitMs);
  }));

  // The application falls behind every 250 events: it lets the cache fill
  // up before it takes more, so the server is paused again and again. In
  // between it takes each record as soon as it is there.
  long long expect = 1;
  int stalls = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(200);
  for (long guard = 0; guard < 100000000L && expect <= kEvents; guard++) {
    if (std::chrono::steady_clock::now() > deadline) break;
    if (expect % 250 == 0 && stalls < expect / 250 && expect + 10 <= kEvents) {
      stalls++;
      ASSERT_TRUE(aftest::wait_for(
          [&] { return (d->get_monitor(static_cast<int*>(nullptr)) & DAQ_MON_FULL) != 0; }));
    }
    std::vector<EqData_dtype*>* v = nullptr;
    int r = d->get_monitor(&v, nullptr, nullptr);
    if (r & DAQ_MON_DATA) {
      ASSERT_TRUE(v != nullptr);
      ASSERT_EQ(1u, v->size());
      ASSERT_EQ(expect, streamtest::copy_evnum((*v)[0])) << "events arrive once and in order";
      EqDAQdata::free_monitor_data(v);
      expect++;
      continue;
    }
    ASSERT_FALSE(r & DAQ_MON_NO_RECEIVER) << "stream ended early at " << expect;
    std::this_thread::yield();  // the receiver is behind for a moment
  }
  EXPECT_EQ(kEvents + 1, expect);
  ASSERT_TRUE(ended());
  ASSERT_TRUE(srv.join());
  EXPECT_EQ(0, d->get_number_of_entries());
  DAQ_stream_stats st = d->get_stream_stats();
  EXPECT_EQ(static_cast<uint64_t>(kEvents), st.events);
  EXPECT_EQ(0u, st.refused);
  EXPECT_EQ(0u, st.evicted);
  EXPECT_EQ(10u, st.max_records);
  EXPECT_GE(st.pause_sent, static_cast<uint64_t>(stalls));
  EXPECT_EQ(st.pause_sent, st.resume_sent);
  EXPECT_EQ(srv.count(ClientMsgKind::kPause), st.pause_sent);
  EXPECT_EQ(srv.count(ClientMsgKind::kWait), st.wait_sent);
}

}  // namespace
