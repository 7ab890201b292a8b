// Running out of memory while an EqDAQdata is made: every allocation of the
// constructor in turn fails, and each time the object is made without a
// throw. When the failure took the transport, the object says so once and
// its first connect() and start_receiver() fail without reaching the
// server; otherwise it connects to a listening server as usual.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "eq_daq_data.h"
#include "failing_new.h"
#include "stream_server_script.h"
#include "stream_test_util.h"
#include "test_support.h"

namespace {

const char kNoTransport[] = "EqDAQdata() ran out of memory for the transport\n";

TEST(TransportOutOfMemory, EachFailureLeavesAnObjectThatConnectsOrFailsItsFirstCall) {
  long k = 0;
  int without_transport = 0;
  for (;; k++) {
    aftest::StreamServerScript srv;
    ASSERT_TRUE(srv.listening());
    std::optional<EqDAQdata> d;
    bool threw = false, failed = false;
    std::string printed = aftest::capture_stdout([&] {
      aftest::fail_allocation(k);
      try {
        d.emplace(10, 0);
      } catch (...) {
        threw = true;
      }
      aftest::fail_allocation(-1);
      failed = aftest::allocation_failed();
    });
    ASSERT_FALSE(threw) << "k=" << k;
    ASSERT_TRUE(d.has_value()) << "k=" << k;
    streamtest::Reply rep(srv.port(), KOR5_DAQ_COMM_PUSH);
    ASSERT_FALSE(d->set_reply(&rep.r)) << "k=" << k;
    if (printed == kNoTransport) {
      EXPECT_TRUE(failed) << "k=" << k;
      without_transport++;
      EXPECT_TRUE(d->connect()) << "k=" << k;
      EXPECT_TRUE(d->start_receiver(false)) << "k=" << k;
      EXPECT_TRUE(d->if_thread_is_over()) << "k=" << k;
      EXPECT_FALSE(srv.accepted()) << "k=" << k;
    } else {
      EXPECT_EQ(printed, "") << "k=" << k;
      srv.run([](aftest::StreamServerScript& s) { s.wait_client_gone(aftest::kWaitMs); });
      EXPECT_FALSE(d->connect()) << "k=" << k;
      d.reset();  // disconnects, so that the script ends
      EXPECT_TRUE(srv.join()) << "k=" << k;
      EXPECT_TRUE(srv.accepted()) << "k=" << k;
    }
    if (!failed) break;
    ASSERT_LT(k, 10000) << "the constructor never ends without a failure";
  }
  EXPECT_GT(without_transport, 0);
}

}  // namespace
