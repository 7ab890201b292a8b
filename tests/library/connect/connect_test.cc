// EqDAQconnect::connect against DAQ server devices on a loopback EqServer
// whose answers each test scripts. The answers are written with the
// protocol's own writers, as a DAQ server writes them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daq_server_util.h"
#include "eq_daq_connect.h"
#include "eq_server.h"
#include "kor5_xml.h"
#include "test_support.h"

namespace {

// How one server device answers.
struct Script {
  // The request property: its status text and reply-property number, or
  // no answer at all, or text that is no reply document.
  std::string req_reason = "OK";
  // Becomes the suffix of the property the client reads next: with 7 the tests expect a read of
  // DAQ.REP7.
  int rep_number = 7;
  bool req_silent = false;
  // Takes precedence over req_reason and rep_number when it is not empty, and is sent back exactly
  // as written.
  std::string req_garbage;
  // The reply property: `processing` answers "Processing", then the final
  // reply with `final_reason` and `final_port`. With `rep_fails` every read
  // is refused.
  int processing = 0;
  // The tests rely on words inside this text: BUSY sends the client to the next server and ERROR
  // ends the connect.
  std::string final_reason = "Data ready";
  int final_port = 5000;
  bool rep_fails = false;
  bool change_request = false;  // echo a request with another experiment
  int descriptions = 2;         // in the final reply of a channel-list request
};

// What one device saw.
struct Seen {
  // Counted before the script is consulted, so requests that get no answer are included.
  int req_sets = 0;
  int rep_gets = 0;
  // Set back to 0 by each answered request, so every new request goes through the full number of
  // "Processing" answers again; rep_gets keeps the total.
  int rep_gets_since_req = 0;
  std::vector<std::string> addresses;
};

// Returns a loopback port on which nothing listens. Binding to port 0 lets the kernel choose a
// free one, getsockname reads the choice, and the socket is closed without ever listening, so a
// later connection attempt is refused.
int free_dead_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Runs a real EqServer with three devices on loopback and points the client at it through the
// environment. A test sets a Script per device, calls connect() and then inspects the client's
// attempts and the device's Seen record. The handlers run on the server thread, so scripts, seen
// and parsed are touched only with mu held.
class ConnectTest : public ::testing::Test {
 protected:
  static constexpr const char* kFac = "TEST.DAQ";

  void SetUp() override {
    for (const char* dev : {"SRV1", "SRV2", "SRV3"}) {
      std::string d = dev;
      // The handlers capture a copy of the device name, because they run long after this loop has
      // ended.
      srv.add_property(kFac, dev, "DAQ.REQ", false,
                       [this, d](int op, const EqAdr& a, const EqData& src, EqData* dst) {
                         on_request(d, op, a, src, dst);
                       });
      // Registered under the bare name DAQ.REP, yet it also receives reads of numbered names such
      // as DAQ.REP7.
      srv.add_property(kFac, dev, "DAQ.REP", true,
                       [this, d](int op, const EqAdr& a, const EqData& src, EqData* dst) {
                         on_reply(d, op, a, src, dst);
                       });
    }
    // Port 0 lets the system pick the port, so the server must be bound before srv.port() can go
    // into the name table below.
    ASSERT_FALSE(srv.bind("127.0.0.1", 0));
    ASSERT_FALSE(srv.start());
    std::string names = std::string(kFac) + "/*=127.0.0.1:" + std::to_string(srv.port()) +
                        ";DEAD.DAQ/*=127.0.0.1:" + std::to_string(free_dead_port());
    // Names, timeout and time zone are set before the client is built and before the first call,
    // so no test depends on the environment it was started in.
    env_names.reset(new aftest::ScopedEnv("EQ_NAMES", names.c_str()));
    // Answered calls return at once; a timed-out one would be sent again and
    // change the counts the tests check.
    env_timeout.reset(new aftest::ScopedEnv("EQ_TIMEOUT_MS", "60000"));
    env_servers.reset(new aftest::ScopedEnv("KOR5_DAQ_SERVERS", nullptr));
    env_tz.reset(new aftest::ScopedEnv("KOR5_EXP_TIMEZONE", "UTC"));
    conn.reset(new EqDAQconnect(&call, "KOR5"));
    fill_request(conn.get());
  }

  // The client goes first, while the EqCall it was given still exists. The server is stopped
  // before mu is taken, since a handler still at work needs mu to finish, and before the parsed
  // requests are cleaned, since the handlers use them.
  void TearDown() override {
    conn.reset();
    srv.stop();
    std::lock_guard<std::mutex> g(mu);
    for (auto& r : parsed) clean_request(r.second.get());
  }

  // Fills in what the client checks before it sends anything: a time range, two channels and two
  // directories. It is static and takes the client as an argument so that tests building their own
  // EqDAQconnect can use it too. The strings are local variables because the setters take writable
  // character pointers.
  static void fill_request(EqDAQconnect* c) {
    std::string t0 = "2024-3-1T10:0:0", t1 = "2024-3-1T11:0:0", ch = "BPM1.X@0@100", ch2 = "TOROID",
                ddir = "/data", cdir = "/cat";
    c->set_start_time(&t0[0]);
    c->set_stop_time(&t1[0]);
    c->add_channel(&ch[0]);
    c->add_channel(&ch2[0], 2.5f);
    c->set_data_dir(&ddir[0]);
    c->set_ctl_dir(&cdir[0]);
  }

  // Replaces the whole script of a device. A device that was never scripted gets a default Script
  // on its first lookup, which answers OK and then "Data ready" with port 5000.
  void script(const std::string& dev, const Script& s) {
    std::lock_guard<std::mutex> g(mu);
    scripts[dev] = s;
  }
  // Returns a copy made under the lock, so the test can examine it while the server thread goes
  // on.
  Seen seen_by(const std::string& dev) {
    std::lock_guard<std::mutex> g(mu);
    return seen[dev];
  }

  // Server thread.
  void on_request(const std::string& dev, int op, const EqAdr& a, const EqData& src, EqData* dst) {
    std::lock_guard<std::mutex> g(mu);
    Seen& s = seen[dev];
    // Adds 1 for a set and 0 for any other operation, while the address below is recorded in both
    // cases.
    s.req_sets += op == EQ_OP_SET;
    s.addresses.push_back(a.text());
    const Script& sc = scripts[dev];
    // This check comes after the counting above; otherwise the silent-server test could not see
    // how often the client tried.
    if (sc.req_silent) {
      dst->set_error(EQ_SRV_NO_ANSWER, "");
      return;
    }
    // One record per device is kept and reused for later requests. on_reply reads it to echo the
    // request, so it has to outlive this call.
    std::unique_ptr<daq_server_request>& q = parsed[dev];
    if (!q) {
      q.reset(new daq_server_request);
      clean_request(q.get());
    }
    // The parser takes a writable buffer, so it gets a local copy of the document.
    std::string x = src.get_xml();
    if (parse_daq_request(&x[0], q.get()) != 0) {
      dst->set_error(EQ_ERR_SERVER, "unreadable request");
      return;
    }
    std::string out;
    if (!sc.req_garbage.empty()) {
      out = sc.req_garbage;
    } else {
      std::string reason = sc.req_reason;
      // The reply carries the id just parsed from this request together with the scripted number
      // of the reply property.
      get_simple_reply_with_port(&reason[0], out, q->id, static_cast<unsigned>(sc.rep_number));
    }
    dst->set_xml(out);
    // Reached only when the request was parsed and answered; silent and unreadable requests return
    // earlier and leave the count as it is.
    s.rep_gets_since_req = 0;
  }

  // Server thread.
  void on_reply(const std::string& dev, int op, const EqAdr& a, const EqData&, EqData* dst) {
    std::lock_guard<std::mutex> g(mu);
    Seen& s = seen[dev];
    // Counted before rep_fails is looked at, so refused reads show up in the total.
    s.rep_gets += op == EQ_OP_GET;
    s.addresses.push_back(a.text());
    const Script& sc = scripts[dev];
    if (sc.rep_fails) {
      dst->set_error(EQ_ERR_SERVER, "reply not available");
      return;
    }
    daq_server_reply r;
    clean_reply(&r);
    // Without a parsed request there is nothing to echo, and the reply goes out with the request
    // part as clean_reply left it.
    if (parsed[dev]) copy_request(&r.request, parsed[dev].get());
    // Done after the copy, so the echo differs from the client's request in the experiment alone
    // and the stored request stays unchanged.
    if (sc.change_request) snprintf(r.request.exp, sizeof r.request.exp, "other_exp");
    std::vector<chan_descr_2010*> descr;
    // Compares the count before raising it. With processing = 3 the reads see 0, 1 and 2 and get
    // "Processing", and the fourth sees 3 and is final; with processing = 0 the first read is
    // final.
    bool last = s.rep_gets_since_req++ >= sc.processing;
    if (!last) {
      snprintf(r.reason, sizeof r.reason, "Processing");
    } else {
      snprintf(r.reason, sizeof r.reason, "%s", sc.final_reason.c_str());
      // Port, host and event count are filled in for the final reply only.
      r.port = sc.final_port;
      snprintf(r.host, sizeof r.host, "127.0.0.1");
      r.stat.events = 42;
    }
    // Descriptions in every answer of a channel-list request: the client
    // must take only those of the polls.
    if (r.request.req_type == KOR5_DAQ_REQ_CHAN_LIST && last) {
      // The names CHAN0, CHAN1 and so on let a test check both the number and the order of the
      // descriptions received.
      for (int i = 0; i < sc.descriptions; i++) {
        chan_descr_2010* d = new chan_descr_2010;
        snprintf(d->name, sizeof d->name, "CHAN%d", i);
        d->length = 1;
        descr.push_back(d);
      }
    }
    std::string out;
    // The document must be written before the descriptions are freed and the reply is cleaned,
    // since it is built from both. After that, out holds its own text.
    create_xml_daq_reply(&r, out, &descr);
    free_chan_descr_list(&descr);
    clean_reply(&r);
    dst->set_xml(out);
  }

  // The request the server parsed, echoed in its reply as a server does:
  // written and read back.
  static void copy_request(daq_server_request* to, daq_server_request* from) {
    // Going through the document gives the target its own channel and file entries. A plain
    // structure assignment would make both records point to the same entries, and on_reply cleans
    // its copy while the stored one is still needed.
    std::string doc;
    create_xml_daq_request(from, doc, 1);
    parse_daq_request(&doc[0], to);
  }

  // Builds one entry of a server list, for example TEST.DAQ/SRV1/DAQ.DATA.SVR/ for SRV1. Tests
  // join entries with a colon.
  std::string entry(const char* dev, bool slash = true) {
    return std::string(kFac) + "/" + dev + "/DAQ.DATA.SVR" + (slash ? "/" : "");
  }
  // Calls the fixture's client with a writable copy of the list, because connect() takes a
  // non-const pointer.
  int connect(const std::string& list) {
    std::string l = list;
    return conn->connect(&l[0]);
  }

  // Declared ahead of the server, so it and the maps below are destroyed after it. In the same way
  // conn follows call and is destroyed before it.
  std::mutex mu;
  std::map<std::string, Script> scripts;                              // guarded by mu
  std::map<std::string, Seen> seen;                                   // guarded by mu
  std::map<std::string, std::unique_ptr<daq_server_request>> parsed;  // guarded by mu
  EqServer srv;
  EqCall call;
  std::unique_ptr<EqDAQconnect> conn;
  std::unique_ptr<aftest::ScopedEnv> env_names, env_timeout, env_servers, env_tz;
};

TEST_F(ConnectTest, RequestFailingTheCheckMakesNoCall) {
  // Built without fill_request, unlike the fixture's own client, so the request stays incomplete.
  EqDAQconnect c(&call, "KOR5");  // no time, run or file: the check gives -2
  std::string out;
  int rc = 0;
  out = aftest::capture_stdout([&] { rc = c.connect(nullptr); });
  EXPECT_EQ(rc, -2);
  EXPECT_STREQ(c.get_reply_error(), "Validate request failed, check the request parameters");
  EXPECT_EQ(out, "Validate request failed: error:-2\n");
  EXPECT_EQ(srv.calls(), 0);
  EXPECT_TRUE(c.get_attempts().empty());
}

TEST_F(ConnectTest, EntriesWithAndWithoutSlashReachTheSameProperties) {
  for (bool slash : {true, false}) {
    {
      std::lock_guard<std::mutex> g(mu);
      // Clears the record of the previous round, so the address list compared below belongs to a
      // single connect().
      seen.clear();
    }
    EXPECT_EQ(connect(entry("SRV1", slash)), 0);
    Seen s = seen_by("SRV1");
    // Exactly two calls are expected, the request and one read of the reply, with a single slash
    // before the property name in either spelling.
    std::vector<std::string> want = {"TEST.DAQ/SRV1/DAQ.DATA.SVR/DAQ.REQ",
                                     "TEST.DAQ/SRV1/DAQ.DATA.SVR/DAQ.REP7"};
    EXPECT_EQ(s.addresses, want) << "slash " << slash;
  }
  // The list given to connect() stays for the next call.
  EXPECT_STREQ(conn->get_server_names(), entry("SRV1", false).c_str());
  EXPECT_EQ(conn->connect(nullptr), 0);
}

TEST_F(ConnectTest, BusyServerLeadsToTheNext) {
  Script busy;
  busy.req_reason = "BUSY";
  script("SRV1", busy);
  EXPECT_EQ(connect(entry("SRV1") + ":" + entry("SRV2")), 0);
  ASSERT_EQ(conn->get_attempts().size(), 2u);
  EXPECT_EQ(conn->get_attempts()[0].code, CON_ERR_BUSY);
  EXPECT_STREQ(conn->get_attempts()[0].reason, "BUSY");
  EXPECT_EQ(std::string(conn->get_attempts()[0].server), entry("SRV1"));
  EXPECT_EQ(conn->get_attempts()[1].code, 0);
  // A BUSY answer to the request ends the exchange with that server, so its reply property is
  // never read.
  EXPECT_EQ(seen_by("SRV1").rep_gets, 0);
  char* host = nullptr;
  int port = 0;
  conn->get_server_host_port(&host, &port);
  EXPECT_EQ(port, 5000);
  ASSERT_NE(host, nullptr);
  EXPECT_STREQ(host, "127.0.0.1");
  // The value that on_reply puts in a final reply, which shows that the statistics of the second
  // server's reply reached the client.
  EXPECT_EQ(conn->get_server_reply()->stat.events, 42);
  EXPECT_STREQ(conn->get_error(CON_ERR_BUSY), "Unknown");
}

TEST_F(ConnectTest, BusyInTheFinalReplyLeadsToTheNext) {
  Script busy;
  // Here the request is accepted and BUSY arrives only with the reply; the outcome for the server
  // is the same.
  busy.final_reason = "BUSY";
  script("SRV1", busy);
  EXPECT_EQ(connect(entry("SRV1") + ":" + entry("SRV2")), 0);
  ASSERT_EQ(conn->get_attempts().size(), 2u);
  EXPECT_EQ(conn->get_attempts()[0].code, CON_ERR_BUSY);
}

TEST_F(ConnectTest, TrailingColonAddsNoServer) {
  Script busy;
  busy.req_reason = "BUSY";
  script("SRV1", busy);
  script("SRV2", busy);
  for (const char* tail : {"", ":"}) {
    {
      std::lock_guard<std::mutex> g(mu);
      seen.clear();
    }
    EXPECT_EQ(connect(entry("SRV1") + ":" + entry("SRV2") + tail), CON_ERR_BUSY) << tail;
    // When every server is busy the client goes through the list 30 times: 30 requests to each of
    // two servers, hence 60 attempts.
    EXPECT_EQ(seen_by("SRV1").req_sets, 30) << tail;
    EXPECT_EQ(seen_by("SRV2").req_sets, 30) << tail;
    EXPECT_EQ(conn->get_attempts().size(), 60u) << tail;
    // The server's call count is not cleared between the rounds, so it stands at 60 after the
    // first and 120 after the second; the remainder fits both.
    EXPECT_EQ(srv.calls() % 60, 0) << tail;  // no call went anywhere else
  }
}

TEST_F(ConnectTest, ErrorInTheRequestAnswerEndsEveryPassAtTheFirstServer) {
  Script err;
  err.req_reason = "ERROR: no such experiment";
  script("SRV1", err);
  EXPECT_EQ(connect(entry("SRV1") + ":" + entry("SRV2")), CON_ERR_BAD_RR);
  // The error stops the current pass before SRV2 is reached, but the client still starts the next
  // pass, so SRV1 is asked 30 times.
  EXPECT_EQ(seen_by("SRV1").req_sets, 30);
  EXPECT_EQ(seen_by("SRV1").rep_gets, 0);
  EXPECT_EQ(seen_by("SRV2").req_sets, 0);
  EXPECT_STREQ(conn->get_reply_error(), "ERROR: no such experiment");
}

TEST_F(ConnectTest, ErrorInTheFinalReplyEndsAtOnce) {
  Script err;
  err.processing = 1;
  // The word ERROR stands in the middle of the text here, so it has to be recognised anywhere and
  // not just at the start.
  err.final_reason = "read ERROR on the data files";
  script("SRV1", err);
  EXPECT_EQ(connect(entry("SRV1") + ":" + entry("SRV2")), CON_ERR_BAD_RR);
  // Unlike an error in the answer to the request, this one also stops further passes: one request,
  // then one "Processing" read and the final one.
  EXPECT_EQ(seen_by("SRV1").req_sets, 1);
  EXPECT_EQ(seen_by("SRV1").rep_gets, 2);
  EXPECT_EQ(seen_by("SRV2").req_sets, 0);
  EXPECT_EQ(conn->get_attempts().size(), 1u);
}

TEST_F(ConnectTest, SilentServerIsTriedFourTimesThenTheNext) {
  // Each try is counted when its request reaches the server, over a new
  // connection: the timeout must leave a busy machine time to make it.
  aftest::ScopedEnv t("EQ_TIMEOUT_MS", "5000");
  Script silent;
  silent.req_silent = true;
  script("SRV1", silent);
  EXPECT_EQ(connect(entry("SRV1") + ":" + entry("SRV2")), 0);
  // The four sends count as one attempt in the client's list, so that list holds two entries and
  // not five.
  EXPECT_EQ(seen_by("SRV1").req_sets, 4);
  ASSERT_EQ(conn->get_attempts().size(), 2u);
  EXPECT_EQ(conn->get_attempts()[0].code, CON_ERR_FSEND);
  EXPECT_NE(std::string(conn->get_attempts()[0].reason).find("no answer"), std::string::npos)
      << conn->get_attempts()[0].reason;
  EXPECT_EQ(conn->get_attempts()[1].code, 0);
}

TEST_F(ConnectTest, UnreachableServerFailsTheSendAndTheNextIsTried) {
  std::string dead = "DEAD.DAQ/SRV/DAQ.DATA.SVR/";
  // DEAD.DAQ is in the name table but leads to a port without a listener, so the name resolves and
  // the connection fails.
  EXPECT_EQ(connect(dead + ":" + entry("SRV2")), 0);
  ASSERT_EQ(conn->get_attempts().size(), 2u);
  EXPECT_EQ(conn->get_attempts()[0].code, CON_ERR_FSEND);
  EXPECT_NE(std::string(conn->get_attempts()[0].reason).find("cannot connect"), std::string::npos)
      << conn->get_attempts()[0].reason;
  // A name that is in no table fails the same way.
  EXPECT_EQ(connect("NOWHERE/SRV/LOC/:" + entry("SRV2")), 0);
  EXPECT_EQ(conn->get_attempts()[0].code, CON_ERR_FSEND);
}

TEST_F(ConnectTest, FailingReplyPropertyGivesTwo) {
  Script fails;
  fails.rep_fails = true;
  script("SRV1", fails);
  EXPECT_EQ(connect(entry("SRV1") + ":" + entry("SRV2")), 0);
  // A refused read is repeated until four have been made; the attempt then keeps the server's own
  // error text as its reason.
  EXPECT_EQ(seen_by("SRV1").rep_gets, 4);
  ASSERT_EQ(conn->get_attempts().size(), 2u);
  EXPECT_EQ(conn->get_attempts()[0].code, CON_ERR_FGETRR);
  EXPECT_STREQ(conn->get_attempts()[0].reason, "reply not available");
}

TEST_F(ConnectTest, AnswerThatIsNoReplyDocumentGivesThree) {
  Script bad;
  bad.req_garbage = "this is not XML";
  script("SRV1", bad);
  // The output is captured but not compared; the test looks only at the attempts.
  std::string out =
      aftest::capture_stdout([&] { EXPECT_EQ(connect(entry("SRV1") + ":" + entry("SRV2")), 0); });
  ASSERT_EQ(conn->get_attempts().size(), 2u);
  EXPECT_EQ(conn->get_attempts()[0].code, CON_ERR_PARSE_RR);
}

TEST_F(ConnectTest, ProcessingIsPolledUntilTheFinalReply) {
  Script slow;
  slow.processing = 3;
  script("SRV1", slow);
  EXPECT_EQ(connect(entry("SRV1")), 0);
  // Three "Processing" answers and the final reply make four reads.
  EXPECT_EQ(seen_by("SRV1").rep_gets, 4);
  EXPECT_STREQ(conn->get_reply_error(), "Data ready");
  EXPECT_EQ(conn->get_server_reply()->port, 5000);
  EXPECT_EQ(conn->get_chan_list(nullptr), 0u);  // a data request reads none
}

TEST_F(ConnectTest, ChannelListRequestReadsDescriptionsOfThePolls) {
  conn->set_request_type(KOR5_DAQ_REQ_CHAN_LIST);
  Script slow;
  slow.processing = 3;
  // Both servers reply without a port, so a client that insisted on one would go on to SRV2 and
  // fail the check on its requests.
  slow.final_port = 0;
  slow.descriptions = 3;
  script("SRV1", slow);
  script("SRV2", slow);
  EXPECT_EQ(connect(entry("SRV1") + ":" + entry("SRV2")), 0);
  EXPECT_EQ(seen_by("SRV1").rep_gets, 4);
  EXPECT_EQ(seen_by("SRV2").req_sets, 0);  // port 0 is fine for a channel list
  std::vector<chan_descr_2010*>* vc = nullptr;
  // Returns the number of descriptions and points vc at the list. They arrive with the fourth
  // read, which is a poll after the first one and therefore counts.
  ASSERT_EQ(conn->get_chan_list(&vc), 3u);
  EXPECT_STREQ((*vc)[0]->name, "CHAN0");
  EXPECT_STREQ((*vc)[2]->name, "CHAN2");
  EXPECT_EQ(conn->get_server_reply()->port, 0);
}

TEST_F(ConnectTest, StatisticsRequestEndsAtItsFinalReply) {
  conn->set_request_type(KOR5_DAQ_REQ_STAT);
  Script stat;
  // As with channel lists, the missing port must not send the client on to SRV2.
  stat.final_port = 0;  // statistics come with no stream
  script("SRV1", stat);
  script("SRV2", stat);
  EXPECT_EQ(connect(entry("SRV1") + ":" + entry("SRV2")), 0);
  EXPECT_EQ(seen_by("SRV1").req_sets, 1);
  EXPECT_EQ(seen_by("SRV2").req_sets, 0);
  EXPECT_STREQ(conn->get_reply_error(), "Data ready");
}

TEST_F(ConnectTest, DescriptionsOfTheFirstReadAreNotTaken) {
  conn->set_request_type(KOR5_DAQ_REQ_CHAN_LIST);
  Script quick;  // the final reply comes at the first read
  quick.descriptions = 3;
  script("SRV1", quick);
  EXPECT_EQ(connect(entry("SRV1")), 0);
  // The single read is also the first, so the three descriptions it carries are left out and the
  // list stays empty.
  EXPECT_EQ(seen_by("SRV1").rep_gets, 1);
  EXPECT_EQ(conn->get_chan_list(nullptr), 0u);
}

TEST_F(ConnectTest, DifferentEchoedRequestGivesTwelveAndPrintsBoth) {
  Script liar;
  liar.change_request = true;
  script("SRV1", liar);
  int rc = -1;
  std::string out = aftest::capture_stdout([&] { rc = connect(entry("SRV1")); });
  EXPECT_EQ(rc, CON_ERR_UNKNOWN);
  EXPECT_STREQ(conn->get_error(rc), "Unknown");
  // A mismatch does not end the search at once: the client repeats the request in all 30 passes
  // before it gives up.
  EXPECT_EQ(seen_by("SRV1").req_sets, 30);
  // Each pass prints the client's request, then the server's.
  size_t ours = out.find("'linac'");
  size_t theirs = out.find("'other_exp'");
  ASSERT_NE(ours, std::string::npos) << out.substr(0, 2000);
  ASSERT_NE(theirs, std::string::npos);
  EXPECT_LT(ours, theirs);
  size_t dumps = 0;
  for (size_t p = out.find("======DAQ_REQUEST=ID="); p != std::string::npos;
       p = out.find("======DAQ_REQUEST=ID=", p + 1))
    dumps++;
  // Two printed requests in each of the 30 passes.
  EXPECT_EQ(dumps, 60u);
}

TEST_F(ConnectTest, DataReplyWithoutPortMovesOnToTheNextServer) {
  Script noport;
  noport.final_port = 0;
  script("SRV1", noport);
  Script other;
  other.final_port = 6001;
  script("SRV2", other);
  EXPECT_EQ(connect(entry("SRV1") + ":" + entry("SRV2")), 0);
  ASSERT_EQ(conn->get_attempts().size(), 2u);
  // The exchange with SRV1 itself succeeded and is recorded with code 0, yet a data request needs
  // a port, so the client moves on. Code 0 in an attempt therefore does not mean that this server
  // was chosen.
  EXPECT_EQ(conn->get_attempts()[0].code, 0);
  EXPECT_EQ(conn->get_server_reply()->port, 6001);
}

TEST_F(ConnectTest, AddressThatDoesNotFitIsSkippedWithAMessage) {
  // 79 characters fit: "TEST.DAQ/SRV1/" + location + "/DAQ.REQ".
  std::string loc_req(79 - 14 - 8 + 1, 'L');  // one too many for DAQ.REQ
  // The prefix has 14 characters and "/DAQ.REQ" has 8, so 58 letters give 80, one over the limit.
  std::string too_long = "TEST.DAQ/SRV1/" + loc_req;
  // With 57 letters the request address has exactly 79 characters, while "/DAQ.REP7" is one longer
  // and brings the reply address to 80.
  std::string loc_rep(79 - 14 - 8, 'M');  // DAQ.REQ fits, DAQ.REP7 does not
  std::string rep_long = "TEST.DAQ/SRV1/" + loc_rep;
  ASSERT_EQ((rep_long + "/DAQ.REQ").size(), 79u);
  int rc = -1;
  std::string out = aftest::capture_stdout(
      [&] { rc = connect(too_long + ":" + rep_long + ":" + entry("SRV2")); });
  EXPECT_EQ(rc, 0);
  ASSERT_EQ(conn->get_attempts().size(), 3u);
  // The codes show which step failed: sending the request for the first entry, reading the reply
  // for the second.
  EXPECT_EQ(conn->get_attempts()[0].code, CON_ERR_FSEND);
  EXPECT_EQ(conn->get_attempts()[1].code, CON_ERR_FGETRR);
  EXPECT_EQ(conn->get_attempts()[2].code, 0);
  EXPECT_NE(out.find("server entry \"" + too_long + "\""), std::string::npos) << out;
  EXPECT_NE(out.find("server entry \"" + rep_long + "\""), std::string::npos) << out;
  // The long entry made no call; the one whose reply address was too long
  // made only its request.
  Seen s = seen_by("SRV1");
  ASSERT_EQ(s.addresses.size(), 1u);
  EXPECT_EQ(s.addresses[0], rep_long + "/DAQ.REQ");
}

TEST_F(ConnectTest, EmptyServerListAsksNoServerAndDoesNotSucceed) {
  aftest::ScopedEnv e("KOR5_DAQ_SERVERS", "");
  // A separate client is needed because the fixture's was built before this environment value was
  // set.
  EqDAQconnect c(&call, "KOR5");
  fill_request(&c);
  EXPECT_STREQ(c.get_server_names(), "");
  EXPECT_EQ(c.connect(nullptr), CON_ERR_FSEND);
  EXPECT_EQ(srv.calls(), 0);
  std::string empty;
  EXPECT_EQ(c.connect(&empty[0]), CON_ERR_FSEND);  // an empty `whom` keeps the list
}

// An empty entry names no server: it fails at once, without a call (it
// used to fail only after every retry of all 30 passes: 22 s for ":::::").
TEST_F(ConnectTest, EmptyEntriesFailAtOnceWithAMessage) {
  // The expected counts fix how the list is split: a colon at the very end closes the last entry
  // and adds none. So an entry followed by "::" has one empty entry, just like a list that begins
  // with a colon.
  struct Case {
    std::string list;
    int rc;
    size_t attempts;
    const char* says;
  } cases[] = {
      {":", CON_ERR_FSEND, 0,
       "connect() the server list has only empty entries: no server to ask\n"},
      {"::", CON_ERR_FSEND, 0,
       "connect() the server list has only empty entries: no server to ask\n"},
      {":::::", CON_ERR_FSEND, 0,
       "connect() the server list has only empty entries: no server to ask\n"},
      {":" + entry("SRV2"), 0, 1, "connect() empty entries of the server list skipped: 1\n"},
      {entry("SRV2") + "::", 0, 1, "connect() empty entries of the server list skipped: 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    // The server's count runs on through all cases, so each case compares with the value it
    // started from.
    int calls = srv.calls();
    int rc = -1;
    std::string out = aftest::capture_stdout([&] { rc = connect(c.list); });
    EXPECT_EQ(c.rc, rc);
    EXPECT_EQ(c.says, out);
    EXPECT_EQ(c.attempts, conn->get_attempts().size());
    if (c.rc != 0) {
      EXPECT_STREQ("No DAQ server to send the request to", conn->get_reply_error());
      EXPECT_EQ(calls, srv.calls());
    }
  }
}

TEST_F(ConnectTest, ServerListFromTheEnvironment) {
  // SRV3 is listed first on purpose: being asked first shows that the order of the list decides,
  // not the order of the names.
  std::string list = entry("SRV3") + ":" + entry("SRV1");
  aftest::ScopedEnv e("KOR5_DAQ_SERVERS", list.c_str());
  // The list is still taken from KOR5_DAQ_SERVERS although this client is given another name.
  EqDAQconnect c(&call, "QORA");
  fill_request(&c);
  EXPECT_EQ(c.connect(nullptr), 0);
  EXPECT_EQ(seen_by("SRV3").req_sets, 1);
  EXPECT_EQ(seen_by("SRV1").req_sets, 0);
}

}  // namespace
