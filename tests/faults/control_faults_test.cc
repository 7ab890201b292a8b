// The negotiation against control-system peers that fail: one that never
// answers, one that answers after the call's timeout, one that answers
// with a malformed document (several kinds), and one that answers with a
// document of 100 MiB. connect() must return its code, nothing may crash,
// and the next negotiation with a working DAQ server must succeed and
// stream, on the same objects.
#include <gtest/gtest.h>
#include <string.h>
#include <zmq.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daq_server_util.h"
#include "daq_sim.h"
#include "eq_client.h"
#include "eq_daq_connect.h"
#include "eq_daq_data.h"
#include "eq_server.h"
#include "fault_util.h"
#include "test_support.h"

namespace {

const char kBadServer[] = "KOR5.DAQ/DAQ.BAD/DAQ.DATA.SVR/";
// For peers that never answer in time: short enough that 30 passes of four
// attempts stay within seconds. Peers that answer at once get a bound that
// a loaded machine cannot turn into a timeout.
const char kShortTimeoutMs[] = "60";
const char kLongTimeoutMs[] = "60000";

// A ROUTER socket that takes every request and never answers.
class SilentPeer {
 public:
  SilentPeer() : ctx_(zmq_ctx_new()), sock_(zmq_socket(ctx_, ZMQ_ROUTER)), stop_(false) {
    int zero = 0;
    zmq_setsockopt(sock_, ZMQ_LINGER, &zero, sizeof zero);
    if (zmq_bind(sock_, "tcp://127.0.0.1:*") == 0) {
      char ep[128];
      size_t n = sizeof ep;
      zmq_getsockopt(sock_, ZMQ_LAST_ENDPOINT, ep, &n);
      const char* colon = strrchr(ep, ':');
      port_ = colon != nullptr ? atoi(colon + 1) : 0;
    }
    thr_ = std::thread([this] {
      while (!stop_.load()) {
        zmq_pollitem_t it = {sock_, 0, ZMQ_POLLIN, 0};
        if (zmq_poll(&it, 1, 20) <= 0) continue;
        zmq_msg_t m;
        zmq_msg_init(&m);
        if (zmq_msg_recv(&m, sock_, ZMQ_DONTWAIT) >= 0) received_++;
        zmq_msg_close(&m);
      }
    });
  }
  ~SilentPeer() {
    stop_.store(true);
    thr_.join();
    zmq_close(sock_);
    zmq_ctx_term(ctx_);
  }
  int port() const { return port_; }
  long frames() const { return received_.load(); }

 private:
  void* ctx_;
  void* sock_;
  int port_ = 0;
  std::atomic<bool> stop_;
  std::atomic<long> received_{0};
  std::thread thr_;
};

// A request property whose every answer comes from `answer`.
class BadServer {
 public:
  explicit BadServer(std::function<void(EqData*)> answer) {
    srv_.bind("127.0.0.1", 0);
    srv_.add_property("KOR5.DAQ", "DAQ.BAD", "DAQ.", true,
                      [answer](int, const EqAdr&, const EqData&, EqData* dst) { answer(dst); });
    srv_.start();
  }
  ~BadServer() { srv_.stop(); }
  int port() const { return srv_.port(); }
  long calls() const { return srv_.calls(); }

 private:
  EqServer srv_;
};

class ControlFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    data_ = new aftest::TempDir;
    DaqSimGenOptions g;
    g.runs = 1;
    g.events_per_run = 20;
    ASSERT_EQ(0, daq_sim_generate(data_->path().c_str(), g));
  }
  static void TearDownTestSuite() {
    delete data_;
    data_ = nullptr;
  }

  void SetUp() override {
    DaqSimConfig c;
    c.dir = data_->path();
    c.devices = {"DAQ.GOOD"};
    ASSERT_FALSE(sim_.start(c));
  }
  void TearDown() override { sim_.stop(); }

  // A data request for run 1 of one channel.
  void fill(EqDAQconnect* con) {
    char exp[] = "linac", chan[] = DAQ_SIM_BPM_X;
    ASSERT_EQ(0, con->set_experiment(exp));
    ASSERT_EQ(0, con->set_run_first(1));
    ASSERT_EQ(0, con->set_run_last(1));
    ASSERT_EQ(0, con->set_comm_mode(KOR5_DAQ_COMM_PUSH));
    ASSERT_EQ(0, con->set_request_type(KOR5_DAQ_REQ_DATA));
    ASSERT_EQ(0, con->add_channel(chan));
  }

  // Negotiates with the faulty peer on `port`, then with the simulator on
  // the same objects, and streams what the simulator sends.
  void run(int port, int want_code, const char* timeout_ms = kShortTimeoutMs) {
    std::string names = sim_.eq_names() + ";KOR5.DAQ/DAQ.BAD=127.0.0.1:" + std::to_string(port);
    aftest::ScopedEnv env("EQ_NAMES", names.c_str());
    EqCall call;
    EqDAQconnect con(&call, "KOR5");
    ASSERT_NO_FATAL_FAILURE(fill(&con));
    int code = -1;
    {
      aftest::ScopedEnv tmo("EQ_TIMEOUT_MS", timeout_ms);
      char bad[sizeof kBadServer];
      memcpy(bad, kBadServer, sizeof kBadServer);
      // 120 calls of the short timeout each, slower on a loaded machine.
      ASSERT_TRUE(faults::returns_within(4 * aftest::kWaitMs, [&] { code = con.connect(bad); }));
    }
    EXPECT_EQ(want_code, code) << con.get_error(code) << ": " << con.get_reply_error();

    std::string good = sim_.server_list();
    ASSERT_EQ(0, con.connect(&good[0])) << con.get_reply_error();
    daq_server_reply* rep = con.get_server_reply();
    EXPECT_EQ(con.get_server_request()->id, rep->request.id);
    ASSERT_GT(rep->port, 0);
    EqDAQdata d(100, 0);
    ASSERT_FALSE(d.set_reply(rep));
    ASSERT_FALSE(d.connect());
    ASSERT_FALSE(d.start_receiver(false));
    ASSERT_TRUE(aftest::wait_for([&] { return d.if_thread_is_over(); }));
    std::vector<long long> evs = faults::take_all(&d);
    EXPECT_EQ(20u, evs.size());
  }

  static aftest::TempDir* data_;
  DaqSim sim_;
};

aftest::TempDir* ControlFaults::data_ = nullptr;

TEST_F(ControlFaults, PeerThatNeverAnswersGivesFailedToSend) {
  SilentPeer peer;
  ASSERT_GT(peer.port(), 0);
  run(peer.port(), CON_ERR_FSEND);
  EXPECT_GT(peer.frames(), 0);
}

TEST_F(ControlFaults, PeerThatAnswersAfterTheTimeoutGivesFailedToSend) {
  std::atomic<bool> late(true);
  BadServer bad([&late](EqData* dst) {
    // The answer is good, but it is held until the negotiation is over:
    // after the timeout of every call, however slow the machine.
    aftest::wait_for([&late] { return !late.load(); }, 8 * aftest::kWaitMs);
    std::string s;
    char reason[] = "Accepted";
    dst->set_xml(get_simple_reply_with_port(reason, s, 1, 1));
  });
  // Lets the held answer go however the test ends, before the server stops.
  struct Release {
    std::atomic<bool>* late;
    ~Release() { late->store(false); }
  } release{&late};
  run(bad.port(), CON_ERR_FSEND);
  late.store(false);
  EXPECT_GT(bad.calls(), 0);
}

TEST_F(ControlFaults, MalformedAnswersGiveTheirCodes) {
  struct Case {
    const char* name;
    std::function<void(EqData*)> answer;
    int code;
  };
  const std::vector<Case> cases = {
      {"cut_document", [](EqData* d) { d->set_xml("<?xml version=\"1.0\"?><DAQREP><Reply rep="); },
       CON_ERR_PARSE_RR},
      {"not_xml", [](EqData* d) { d->set_xml(std::string("\x01\x02\xff binary", 10)); },
       CON_ERR_PARSE_RR},
      {"other_root", [](EqData* d) { d->set_xml("<html><body>502 Bad Gateway</body></html>"); },
       CON_ERR_PARSE_RR},
      {"empty", [](EqData* d) { d->set_xml(""); }, CON_ERR_PARSE_RR},
      {"not_text", [](EqData* d) { d->set_int(42); }, CON_ERR_PARSE_RR},
      {"entity_bomb",
       [](EqData* d) {
         d->set_xml(
             "<?xml version=\"1.0\"?><!DOCTYPE DAQREP [<!ENTITY a \"aaaaaaaaaaaaaaaa\">"
             "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
             "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
             "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
             "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">]>"
             "<DAQREP><Reason com=\"&e;&e;&e;&e;&e;&e;&e;&e;\"/></DAQREP>");
       },
       CON_ERR_PARSE_RR},
      {"negative_port",
       [](EqData* d) {
         d->set_xml("<DAQREP><DAQREQ/><Reply rep=\"-5\"/><Reason com=\"x\"/></DAQREP>");
       },
       CON_ERR_PARSE_RR},
      {"error_text",
       [](EqData* d) {
         std::string s;
         char reason[] = "ERROR: the archive is on fire";
         d->set_xml(get_simple_reply(reason, s, 1));
       },
       CON_ERR_BAD_RR},
      {"busy",
       [](EqData* d) {
         std::string s;
         char reason[] = "BUSY";
         d->set_xml(get_simple_reply(reason, s, 1));
       },
       CON_ERR_BUSY},
      {"echo_of_another_request",
       [](EqData* d) {
         std::string s;
         char reason[] = "Accepted";
         d->set_xml(get_simple_reply_with_port(reason, s, 1, 7));
       },
       CON_ERR_UNKNOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::function<void(EqData*)> answer = c.answer;
    BadServer bad([answer](EqData* dst) { answer(dst); });
    run(bad.port(), c.code, kLongTimeoutMs);
    EXPECT_GT(bad.calls(), 0);
  }
}

// A server that takes the request and answers it properly, but names no
// stream for the data: the negotiation must not report success.
TEST_F(ControlFaults, DataReplyWithoutAStreamIsNoSuccess) {
  std::mutex mu;
  std::string request;  // the last request document set, guarded by mu
  EqServer srv;
  ASSERT_FALSE(srv.bind("127.0.0.1", 0));
  srv.add_property("KOR5.DAQ", "DAQ.BAD", "DAQ.", true,
                   [&](int, const EqAdr& a, const EqData& src, EqData* dst) {
                     std::lock_guard<std::mutex> g(mu);
                     std::string s;
                     if (a.property() == "DAQ.REQ") {
                       request = src.get_xml();
                       char reason[] = "Accepted";
                       dst->set_xml(get_simple_reply_with_port(reason, s, 1, 1));
                       return;
                     }
                     daq_server_reply rep;
                     clean_reply(&rep);
                     parse_daq_request(&request[0], &rep.request);
                     rep.port = 0;
                     strcpy(rep.reason, "Ok");
                     dst->set_xml(create_xml_daq_reply(&rep, s, nullptr));
                     clean_reply(&rep);
                   });
  ASSERT_FALSE(srv.start());
  run(srv.port(), CON_ERR_BAD_RP, kLongTimeoutMs);
  EXPECT_GT(srv.calls(), 0);
  srv.stop();
}

TEST_F(ControlFaults, AnswerOf100MiBGivesACodeAndTheNextCallWorks) {
  const std::string huge = "<?xml version=\"1.0\"?><DAQREP><Reason com=\"" +
                           std::string(100u << 20, 'A') + "\"/></DAQREP>";
  BadServer bad([&huge](EqData* dst) { dst->set_xml(huge); });
  long before = faults::rss_kib();
  run(bad.port(), CON_ERR_FSEND);
  long after = faults::rss_kib();
  EXPECT_GT(bad.calls(), 0);
  printf("100 MiB answers: %ld calls, VmRSS %ld KiB before, %ld KiB after\n", bad.calls(), before,
         after);
}

}  // namespace
