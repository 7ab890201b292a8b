// Running out of memory in connect() before a server is asked: the request
// document, its copy into the call's data and the list of server entries.
// Every allocation of the call in turn fails, and each time connect()
// either ends as the fault-free call does or gives CON_ERR_FSEND with a
// reason that says memory ran out, leaving the stored server list as it
// was. Nothing throws, and the sanitizer build sees no leak.
#include <gtest/gtest.h>

#include <string>

#include "eq_daq_connect.h"
#include "failing_new.h"
#include "test_support.h"

namespace {

// Entries that are all empty: the call makes its request document and its
// list and asks no server, so that no other component allocates while the
// switch is set.
const char kNoServers[] = "::::";

const char kNoServerReason[] = "No DAQ server to send the request to";
const char kNoServerMsg[] = "connect() the server list has only empty entries: no server to ask\n";
const char kNoMemoryReason[] = "Out of memory: no DAQ server was asked";
const char kNoMemoryMsg[] = "connect() ran out of memory, no server asked\n";
const char kWriterMsg[] = "create_xml_daq_request() ran out of memory\n";

void fill_request(EqDAQconnect* c) {
  std::string t0 = "2024-3-1T10:0:0", t1 = "2024-3-1T11:0:0", ddir = "/data/a/longer/path",
              cdir = "/catalog/a/longer/path", ch = "LINAC/TOROID/CURRENT@0@100";
  c->set_start_time(&t0[0]);
  c->set_stop_time(&t1[0]);
  c->set_data_dir(&ddir[0]);
  c->set_ctl_dir(&cdir[0]);
  for (int i = 0; i < 8; i++) {
    std::string name = ch + std::to_string(i);
    ASSERT_EQ(c->add_channel(&name[0]), 0);
  }
}

TEST(ConnectOutOfMemory, EachFailureBeforeTheServersGivesFailedSendOrTheSameEnd) {
  aftest::ScopedEnv servers("KOR5_DAQ_SERVERS", kNoServers);
  aftest::ScopedEnv tz("KOR5_EXP_TIMEZONE", "UTC");
  EqCall call;
  long k = 0;
  int out_of_memory = 0;
  for (;; k++) {
    EqDAQconnect c(&call, "KOR5");
    fill_request(&c);
    int rc = -1;
    bool threw = false, failed = false;
    std::string printed = aftest::capture_stdout([&] {
      aftest::fail_allocation(k);
      try {
        rc = c.connect(nullptr);
      } catch (...) {
        threw = true;
      }
      aftest::fail_allocation(-1);
      failed = aftest::allocation_failed();
    });
    ASSERT_FALSE(threw) << "k=" << k;
    EXPECT_EQ(rc, CON_ERR_FSEND) << "k=" << k;
    EXPECT_STREQ(c.get_server_names(), kNoServers) << "k=" << k;
    EXPECT_TRUE(c.get_attempts().empty()) << "k=" << k;
    if (std::string(c.get_reply_error()) == kNoMemoryReason) {
      out_of_memory++;
      EXPECT_TRUE(failed) << "k=" << k;
      // The request writer says so too when it was the one to run out.
      EXPECT_TRUE(printed == kNoMemoryMsg || printed == std::string(kWriterMsg) + kNoMemoryMsg)
          << "k=" << k << ": " << printed;
    } else {
      EXPECT_STREQ(c.get_reply_error(), kNoServerReason) << "k=" << k;
      EXPECT_EQ(printed, kNoServerMsg) << "k=" << k;
    }
    if (!failed) break;
    ASSERT_LT(k, 10000) << "the call never ends without a failure";
  }
  EXPECT_GT(out_of_memory, 1);
}

}  // namespace
