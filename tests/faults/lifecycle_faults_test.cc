// stop_receiver, init and destruction at every point of a stream's life,
// each called from a thread other than the one that started the stream,
// while the receiver is busy: before connecting, connected but not started,
// just started, while events pour in, while the stream is paused on a full
// cache, while the receiver waits on a quiet link, after the end marker and
// after the peer has gone. Each call must return promptly; what was
// received before a stop must be readable in order; after init the object
// must serve a new stream.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "eq_daq_data.h"
#include "fault_util.h"
#include "stream_server_script.h"
#include "test_support.h"

using aftest::StreamServerScript;

namespace {

enum Point {
  kBeforeConnect,
  kConnected,
  kJustStarted,
  kStreaming,
  kPaused,
  kQuiet,
  kEnded,
  kPeerGone,
};
enum Action { kStop, kInit, kDestroy };

const char* point_name(Point p) {
  static const char* const names[] = {"BeforeConnect", "Connected", "JustStarted", "Streaming",
                                      "Paused",        "Quiet",     "Ended",       "PeerGone"};
  return names[p];
}
const char* action_name(Action a) {
  static const char* const names[] = {"Stop", "Init", "Destroy"};
  return names[a];
}

std::vector<char> event(uint32_t n) {
  time_stamp t = {1700000000u + n / 1000, (n % 1000) * 1000};
  return aftest::make_scalar_event(n, t);
}

// Sends events from 1 on, held back while paused, until the client goes.
void endless(StreamServerScript& s) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aftest::kWaitMs);
  for (uint32_t i = 1; i < 10000000 && std::chrono::steady_clock::now() < deadline; i++) {
    while (!s.client_gone() && s.receive(0) == 0) {
    }
    s.receive_until([&s] { return !s.paused(); }, 100);
    if (s.client_gone()) return;
    if (s.paused()) {
      i--;
      continue;
    }
    if (s.send(event(i)) != 0) return;
  }
}

const int kQuietEvents = 30;

typedef std::tuple<Point, Action> Case;

class LifecycleTest : public ::testing::TestWithParam<Case> {
 protected:
  // Brings a new client to `p` against `srv`. Depth 50, so that the
  // endless server fills it.
  void reach(Point p) {
    d.reset(new EqDAQdata(50, 0));
    if (p == kBeforeConnect) return;
    ran = true;
    if (p == kStreaming || p == kPaused || p == kJustStarted) {
      srv.run(endless);
    } else if (p == kConnected || p == kQuiet) {
      srv.run([](StreamServerScript& s) {
        for (uint32_t i = 1; i <= kQuietEvents && (s.send(event(i)) == 0); i++) {
        }
        s.wait_client_gone(aftest::kWaitMs);
      });
    } else if (p == kEnded) {
      srv.run([](StreamServerScript& s) {
        for (uint32_t i = 1; i <= kQuietEvents; i++) s.send(event(i));
        s.send(aftest::make_end_marker(DAQ_END_OF_DATA));
        s.wait_client_gone(aftest::kWaitMs);
      });
    } else {
      srv.run([](StreamServerScript& s) {
        for (uint32_t i = 1; i <= kQuietEvents; i++) s.send(event(i));
        s.server().CloseClient();
      });
    }
    faults::StreamReply rep(srv.port(), KOR5_DAQ_COMM_PUSH);
    ASSERT_FALSE(d->set_reply(&rep.r));
    ASSERT_FALSE(d->connect());
    if (p == kConnected) return;
    ASSERT_FALSE(d->start_receiver(false));
    switch (p) {
      case kStreaming:
        ASSERT_TRUE(aftest::wait_for([&] { return d->get_stream_stats().events >= 20; }));
        break;
      case kPaused:
        ASSERT_TRUE(aftest::wait_for([&] { return srv.paused(); }));
        break;
      case kQuiet:
        ASSERT_TRUE(aftest::wait_for([&] { return d->get_number_of_entries() == kQuietEvents; }));
        break;
      case kEnded:
      case kPeerGone:
        ASSERT_TRUE(aftest::wait_for([&] { return d->if_thread_is_over(); }));
        break;
      default:
        break;
    }
  }

  // Serves a short stream of `n` events and an end marker to the same
  // client object; the events it read, in order.
  std::vector<long long> second_stream(int n) {
    StreamServerScript s2;
    EXPECT_TRUE(s2.listening());
    s2.run([n](StreamServerScript& s) {
      for (int i = 1; i <= n; i++) s.send(event(static_cast<uint32_t>(i)));
      s.send(aftest::make_end_marker(DAQ_END_OF_DATA));
      s.wait_client_gone(aftest::kWaitMs);
    });
    faults::StreamReply rep(s2.port(), KOR5_DAQ_COMM_PUSH);
    std::vector<long long> got;
    if (d->set_reply(&rep.r) || d->connect() || d->start_receiver(false)) {
      ADD_FAILURE() << "the object does not start a second stream";
      return got;
    }
    EXPECT_TRUE(aftest::wait_for([&] { return d->if_thread_is_over(); }));
    EXPECT_EQ(DAQ_END_OF_DATA, d->get_end_data_status());
    got = faults::take_all(d.get());
    EXPECT_TRUE(s2.join());
    return got;
  }

  void TearDown() override {
    if (d) d->stop_receiver();
    d.reset();
    if (ran) {
      EXPECT_TRUE(srv.join());
    }
  }

  bool ran = false;  // the server script was started
  StreamServerScript srv;
  std::unique_ptr<EqDAQdata> d;
};

TEST_P(LifecycleTest, ReturnsPromptlyAndLosesNothing) {
  Point p = std::get<0>(GetParam());
  Action a = std::get<1>(GetParam());
  ASSERT_TRUE(srv.listening());
  ASSERT_NO_FATAL_FAILURE(reach(p));

  // "Promptly": without waiting for the peer, which keeps the link open
  // until the client goes; a call that waited for it would never return.
  const int prompt_ms = aftest::kWaitMs / 2;
  EqDAQdata* obj = d.get();
  switch (a) {
    case kStop: {
      ASSERT_TRUE(faults::returns_within(prompt_ms, [obj] { obj->stop_receiver(); }));
      EXPECT_TRUE(d->if_thread_is_over());
      // Whatever had arrived is there, from the first event on, in order.
      std::vector<long long> got = faults::take_all(d.get());
      EXPECT_EQ(faults::run_of(1, static_cast<long long>(got.size())), got);
      if (p == kQuiet || p == kEnded || p == kPeerGone) {
        EXPECT_EQ(static_cast<size_t>(kQuietEvents), got.size());
      }
      d->init();
      EXPECT_EQ(faults::run_of(1, 7), second_stream(7));
      break;
    }
    case kInit:
      ASSERT_TRUE(faults::returns_within(prompt_ms, [obj] { obj->init(); }));
      EXPECT_TRUE(d->if_thread_is_over());
      EXPECT_EQ(0, d->get_number_of_entries());
      EXPECT_EQ(faults::run_of(1, 7), second_stream(7));
      break;
    case kDestroy:
      ASSERT_TRUE(faults::returns_within(prompt_ms, [this] { d.reset(); }));
      break;
  }
  // The first server sees its client go (or never had one).
  if (p != kBeforeConnect) {
    d.reset();
    EXPECT_TRUE(aftest::wait_for([&] { return srv.finished(); }));
  }
}

INSTANTIATE_TEST_SUITE_P(EveryPoint, LifecycleTest,
                         ::testing::Combine(::testing::Values(kBeforeConnect, kConnected,
                                                              kJustStarted, kStreaming, kPaused,
                                                              kQuiet, kEnded, kPeerGone),
                                            ::testing::Values(kStop, kInit, kDestroy)),
                         [](const ::testing::TestParamInfo<Case>& i) {
                           return std::string(point_name(std::get<0>(i.param))) + "_" +
                                  action_name(std::get<1>(i.param));
                         });

// The receiver is stopped and started again, many times, while the server
// keeps sending: every stop keeps what came, and nothing arrives twice.
TEST(StopWhileEventsArrive, RepeatedStopsAndRestartsNeverLoseOrRepeat) {
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(round);
    StreamServerScript srv;
    ASSERT_TRUE(srv.listening());
    srv.run(endless);
    EqDAQdata d(100000, 0);
    ASSERT_FALSE(faults::start_client(&d, srv.port(), KOR5_DAQ_COMM_PUSH));
    uint64_t want = 1 + static_cast<uint64_t>(round) * 37;
    ASSERT_TRUE(aftest::wait_for([&] { return d.get_stream_stats().events >= want; }));
    std::thread stopper([&d] { d.stop_receiver(); });
    stopper.join();
    std::vector<long long> got = faults::take_all(&d);
    ASSERT_GE(got.size(), want);
    EXPECT_EQ(faults::run_of(1, static_cast<long long>(got.size())), got);
    EXPECT_TRUE(srv.join());
  }
}

}  // namespace
