// EqDAQdata without a stream: construction, the cache sizing of set_reply,
// connect's refusals, the end-of-data texts and init.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "eq_daq_data.h"
#include "stream_port.h"
#include "stream_test_util.h"
#include "test_support.h"

namespace {

// An EqDAQdata object is given hand-made replies and no data stream, and its getters then show
// what it kept. A reply passed to set_reply supplies the time span for sizing the cache, if the
// constructor's depth was refused, and the host and port that connect needs later. The calls
// set_reply, connect, set_cache_depth and AddRecord return true for failure, so EXPECT_FALSE means
// success here. Sizing also depends on the KOR5_DAQ_MAX_DEPTH environment variable, which the
// sizing tests therefore set or clear themselves.
struct SizingCase {
  const char* name;
  int dep;
  int t_start;
  int t_stop;
  int want_depth;
};

TEST(StreamLifecycle, SetReplySizesTheCacheOnlyWhenTheDepthWasRefused) {
  // The expected depth is 5.05 records per second of span, rounded down: 1 s gives 5, 100 s gives
  // 505 and 19801 s gives 99995. A span of zero or less leaves the constructor's 50.
  const SizingCase cases[] = {
      {"refused depth, 100 s span", 0, 1000, 1100, 505},
      {"negative depth, 100 s span", -5, 1000, 1100, 505},
      {"refused depth, no span", 0, 1000, 1000, 50},
      {"refused depth, negative span", 0, 1100, 1000, 50},
      {"refused depth, one second", 0, 1000, 1001, 5},
      {"given depth is kept", 10, 1000, 1100, 10},
      {"span just inside the bound", 0, 0, 19801, 99995},
      {"span beyond an int is capped", 0, 0, INT_MAX, DAQ_MAX_REPLY_DEPTH},
      {"widest span is capped", 0, INT_MIN, INT_MAX, DAQ_MAX_REPLY_DEPTH},
      {"a day is capped", 0, 0, 86400, DAQ_MAX_REPLY_DEPTH},
      {"most negative span", 0, INT_MAX, INT_MIN, 50},
  };
  // Cleared so that a value in the caller's environment can't move the bound.
  aftest::ScopedEnv unset("KOR5_DAQ_MAX_DEPTH", nullptr);
  for (const SizingCase& c : cases) {
    SCOPED_TRACE(c.name);
    EqDAQdata d(c.dep, 0);
    streamtest::Reply rep(0, KOR5_DAQ_COMM_PUSH);
    // The widest span, INT_MIN to INT_MAX, is 4294967295 s. A 32-bit subtraction would wrap to -1
    // and leave 50 instead of the capped depth.
    rep.r.stat.t_start_sec = c.t_start;
    rep.r.stat.t_stop_sec = c.t_stop;
    // Starts as true, so the check below passes only if the call really ran and succeeded.
    bool failed = true;
    std::string out = aftest::capture_stdout([&] { failed = d.set_reply(&rep.r); });
    EXPECT_FALSE(failed);
    EXPECT_EQ(c.want_depth, d.get_cache()->GetDepth());
    // A line is printed only when the depth was capped; 99995 is just under the bound and stays
    // silent.
    if (c.want_depth == DAQ_MAX_REPLY_DEPTH)
      EXPECT_EQ(0u, out.find("set_reply() cache depth ")) << out;
    else
      EXPECT_EQ("", out);
  }
}

TEST(StreamLifecycle, ReplyDepthBoundIsSettable) {
  // Only a whole positive number that fits an int is accepted. Zero, negatives, trailing text and
  // overflow all fall back to the default bound without a message.
  struct Case {
    const char* value;  // KOR5_DAQ_MAX_DEPTH; null: unset
    int bound;
    const char* line;  // printed for a 100 s span (505 records); "": none
  } cases[] = {
      {nullptr, DAQ_MAX_REPLY_DEPTH, ""},
      {"200", 200,
       "set_reply() cache depth 505 for the reply's span capped at 200 "
       "(KOR5_DAQ_MAX_DEPTH)\n"},
      {"505", 505, ""},
      {"2147483647", INT_MAX, ""},
      {"0", DAQ_MAX_REPLY_DEPTH, ""},
      {"-3", DAQ_MAX_REPLY_DEPTH, ""},
      {"12x", DAQ_MAX_REPLY_DEPTH, ""},
      {"99999999999", DAQ_MAX_REPLY_DEPTH, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    aftest::ScopedEnv env("KOR5_DAQ_MAX_DEPTH", c.value);
    // The variable changes between rounds within one process, so the bound must be read anew and
    // not remembered from the first call.
    EXPECT_EQ(c.bound, EqDAQdata::max_reply_depth());
    EqDAQdata d(0, 0);
    streamtest::Reply rep(0, KOR5_DAQ_COMM_PUSH);
    rep.r.stat.t_start_sec = 1000;
    rep.r.stat.t_stop_sec = 1100;
    std::string out = aftest::capture_stdout([&] { EXPECT_FALSE(d.set_reply(&rep.r)); });
    // The span asks for 505 records: a bound of 200 cuts that to 200, while a bound of exactly 505
    // cuts nothing and prints nothing.
    EXPECT_EQ(std::min(505, c.bound), d.get_cache()->GetDepth());
    EXPECT_EQ(c.line, out);
  }
}

TEST(StreamLifecycle, ConstructorKeepsFiftyForARefusedDepthAndStoresTheGrowthStep) {
  EqDAQdata d(0, 7);
  EXPECT_EQ(50, d.get_cache()->GetDepth());
  EXPECT_EQ(7, d.get_cache()->GetInc());
  // No receiving thread has been started yet, and that state counts as over.
  EXPECT_TRUE(d.if_thread_is_over());
  EXPECT_FALSE(d.get_done());
  EXPECT_EQ(DAQ_END_NO_DATA, d.get_end_data_status());
  EXPECT_STREQ("No required data", d.get_end_data_status_string());
  // A refused depth leaves the old one in force, so the cache still holds 50.
  EXPECT_TRUE(d.set_cache_depth(0));
  EXPECT_EQ(50, d.get_cache()->GetDepth());
  EXPECT_FALSE(d.set_cache_depth(3));
  EXPECT_EQ(3, d.get_cache()->GetDepth());
}

TEST(StreamLifecycle, SetReplyOfNullFails) {
  EqDAQdata d(10, 0);
  EXPECT_TRUE(d.set_reply(nullptr));
}

TEST(StreamLifecycle, ConnectRefusesAReplyWithoutPortOrHost) {
  {
    EqDAQdata d(10, 0);
    EXPECT_TRUE(d.connect());  // never given a reply
  }
  {
    EqDAQdata d(10, 0);
    streamtest::Reply rep(0, KOR5_DAQ_COMM_PUSH);
    // set_reply accepts a reply with port 0, and the refusal comes only from connect.
    ASSERT_FALSE(d.set_reply(&rep.r));
    EXPECT_TRUE(d.connect());
  }
  {
    EqDAQdata d(10, 0);
    // The port is nonzero here, so the empty host alone must cause the refusal.
    streamtest::Reply rep(4000, KOR5_DAQ_COMM_PUSH);
    rep.r.host[0] = '\0';
    ASSERT_FALSE(d.set_reply(&rep.r));
    EXPECT_TRUE(d.connect());
  }
}

TEST(StreamLifecycle, ConnectFailsWhenNobodyListens) {
  int port = 0;
  {
    // A port that was free a moment ago: nothing listens on it now.
    StreamPortServer s;
    // Port 0 lets the system pick a free port. Its number is read before the server is closed.
    ASSERT_EQ(0, s.Listen("127.0.0.1", 0));
    port = s.port();
    s.Close();
  }
  EqDAQdata d(10, 0);
  streamtest::Reply rep(port, KOR5_DAQ_COMM_PUSH);
  ASSERT_FALSE(d.set_reply(&rep.r));
  EXPECT_TRUE(d.connect());
}

TEST(StreamLifecycle, EndStatusTextsCoverEveryCodeAndFallBackToUnknown) {
  struct {
    int code;
    const char* text;
  } const cases[] = {
      {-10, "File(s) not found"},
      {-9, "Bad file format"},
      {-8, "Incorrect point of time"},
      {-7, "Invalid input parameter"},
      {-6, "Internal error (Event ID jump?), try to extract by time"},
      {-5, "Channel(s) not found"},
      {-4, "Not initialized"},
      {-3, "Time period out of one in the processed file (End of data)"},
      {-2, "Some entry(ies) are still not ready"},
      {-1, "No required data"},
      {0, "Ok"},
      {1, "Unknown"},
      {5, "Unknown"},
      {-11, "Unknown"},
      {INT_MIN, "Unknown"},
  };
  EqDAQdata d(10, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Any code is stored as given, even an unknown one; only the text lookup falls back to
    // "Unknown".
    d.set_end_data_status(c.code);
    EXPECT_EQ(c.code, d.get_end_data_status());
    EXPECT_STREQ(c.text, d.get_end_data_status_string());
  }
}

TEST(StreamLifecycle, InitEmptiesCacheAndReplyButKeepsDoneAndStatus) {
  EqDAQdata d(10, 0);
  streamtest::Reply rep(1234, KOR5_DAQ_COMM_HNDS);
  char* f = static_cast<char*>(malloc(16));
  strcpy(f, "run1.raw");
  rep.r.stat.file_list.push_back(f);
  ASSERT_FALSE(d.set_reply(&rep.r));
  // The cache is locked around AddRecord, and the lock is released before clear_monitor is called.
  d.get_cache()->lock();
  eq_data_cache_record* rec = new eq_data_cache_record();
  rec->time = streamtest::ts(10);
  rec->event_number = 1;
  EXPECT_FALSE(d.get_cache()->AddRecord(rec));
  d.get_cache()->unlock();
  d.set_done(true);
  d.set_end_data_status(DAQ_END_OF_DATA);

  // The done flag and end status survive this call, so code that reuses the object has to reset
  // them itself.
  d.clear_monitor();
  EXPECT_EQ(0, d.get_number_of_entries());
  EXPECT_TRUE(d.get_done());
  EXPECT_EQ(DAQ_END_OF_DATA, d.get_end_data_status());
  // The reply copy is gone: there is no port to connect to any more.
  EXPECT_TRUE(d.connect());
}

}  // namespace
