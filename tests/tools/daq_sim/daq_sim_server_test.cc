// The simulator as a DAQ server, spoken to with the control-system calls and
// the protocol functions directly: short and full replies, "Processing",
// "BUSY", errors, and its stream read with the transport's client end.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "daq_server_util.h"
#include "daq_sim.h"
#include "eq_client.h"
#include "stream_port.h"
#include "test_support.h"

namespace {

class SimServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    data_ = new aftest::TempDir;
    DaqSimGenOptions g;
    g.events_per_run = 20;
    g.runs = 2;
    ASSERT_EQ(0, daq_sim_generate(data_->path().c_str(), g));
  }
  static void TearDownTestSuite() {
    delete data_;
    data_ = nullptr;
  }
  void start(DaqSimConfig c = DaqSimConfig()) {
    c.dir = data_->path();
    c.devices = {"DAQ.SERVER1", "DAQ.SERVER2"};
    ASSERT_FALSE(sim_.start(c));
    names_.reset(new aftest::ScopedEnv("EQ_NAMES", sim_.eq_names().c_str()));
  }
  void TearDown() override { sim_.stop(); }

  // A request for run `run` of `chan` (all channels when null).
  std::string request_doc(unsigned id, int run, const char* chan) {
    daq_server_request r;
    clean_request(&r);
    r.id = id;
    r.run_first = r.run_last = run;
    if (chan) {
      daq_channel_entry* e = static_cast<daq_channel_entry*>(calloc(1, sizeof *e));
      e->name = strdup(chan);
      e->prms = kor5_chan_prms{-1, -1, -1, -1, -1.0f, -1.0f, -1.0f};
      r.chan_list.push_back(e);
    }
    std::string doc;
    create_xml_daq_request(&r, doc, 1);
    clean_request(&r);
    return doc;
  }

  // Sets `doc` on DAQ.REQ of `dev`; returns the parsed short reply in `rep`.
  void send(const char* dev, const std::string& doc, daq_server_reply* rep) {
    EqAdr a;
    a.adr(std::string("KOR5.DAQ/") + dev + "/DAQ.DATA.SVR/DAQ.REQ");
    EqData src, dst;
    src.set_xml(doc);
    call_.set(&a, &src, &dst);
    ASSERT_EQ(0, dst.error()) << dst.get_error_string();
    clean_reply(rep);
    ASSERT_EQ(0, parse_daq_reply(const_cast<char*>(dst.get_xml()), rep, nullptr));
  }

  // Reads DAQ.REP<n> once into `rep`.
  void read(const char* dev, int n, daq_server_reply* rep) {
    EqAdr a;
    a.adr(std::string("KOR5.DAQ/") + dev + "/DAQ.DATA.SVR/DAQ.REP" + std::to_string(n));
    EqData src, dst;
    call_.get(&a, &src, &dst);
    ASSERT_EQ(0, dst.error()) << dst.get_error_string();
    clean_reply(rep);
    ASSERT_EQ(0, parse_daq_reply(const_cast<char*>(dst.get_xml()), rep, nullptr));
  }

  // Reads DAQ.REP<n> until it is no longer "Processing"; returns the reads.
  int final_reply(const char* dev, int n, daq_server_reply* rep) {
    int reads = 0;
    do {
      read(dev, n, rep);
      reads++;
    } while (strcmp(rep->reason, "Processing") == 0 && reads < 1000);
    return reads;
  }

  static aftest::TempDir* data_;
  DaqSim sim_;
  EqCall call_;
  std::unique_ptr<aftest::ScopedEnv> names_;
};

aftest::TempDir* SimServer::data_ = nullptr;

TEST_F(SimServer, AnswersWithAJobThenProcessingThenTheFullReplyAndStreams) {
  start();
  daq_server_reply rep;
  clean_reply(&rep);
  const std::string doc = request_doc(4711, 2, "BPM.Y");
  send("DAQ.SERVER2", doc, &rep);
  EXPECT_EQ(4711u, rep.request.id);
  EXPECT_STREQ("Accepted", rep.reason);
  const int job = rep.port;
  ASSERT_GT(job, 0);
  read("DAQ.SERVER2", job, &rep);
  EXPECT_STREQ("Processing", rep.reason) << "the first read never holds the reply";
  final_reply("DAQ.SERVER2", job, &rep);
  EXPECT_STREQ("Ok", rep.reason);
  EXPECT_EQ(20, rep.stat.events);
  EXPECT_EQ(1, rep.stat.files);
  EXPECT_EQ(static_cast<int>(DAQ_SIM_DEFAULT_START + 12), rep.stat.t_start_sec);
  EXPECT_STREQ("127.0.0.1", rep.host);
  ASSERT_GT(rep.port, 0);
  // The echo is the request as sent.
  daq_server_request sent;
  clean_request(&sent);
  ASSERT_EQ(0, parse_daq_request(const_cast<char*>(doc.c_str()), &sent));
  EXPECT_EQ(1, same_requests(&rep.request, &sent));
  clean_request(&sent);

  StreamPort sp;
  ASSERT_EQ(0, sp.Connect(rep.host, rep.port));
  std::vector<uint32_t> evs;
  int end = 0;
  for (int i = 0; i < 10000 && end == 0; i++) {
    int r = sp.ReceiveEvent(nullptr, -1, -1, -1);
    if (r == SP_NOTHING || r == SP_NOTHING_INTR) continue;
    ASSERT_EQ(0, r);
    kor5_eventheader* h = sp.get_event_header();
    ASSERT_NE(nullptr, h) << "no slow block was asked for";
    if (static_cast<int32_t>(h->event_number) < 0) {
      end = static_cast<int32_t>(h->event_number);
      break;
    }
    // One block: the channel asked for.
    int blocks =
        daq_sim_walk_blocks(reinterpret_cast<char*>(h), h->event_length,
                            [](const kor5_serv_block_subhead_2010* sub, const char*, size_t) {
                              EXPECT_STREQ("BPM.Y", sub->chname);
                              return true;
                            });
    EXPECT_EQ(1, blocks);
    evs.push_back(h->event_number);
  }
  sp.Disconnect();
  EXPECT_EQ(DAQ_SIM_END_OF_DATA, end);
  ASSERT_EQ(20u, evs.size());
  for (uint32_t i = 0; i < 20; i++) EXPECT_EQ(2000 + i, evs[i]);
  clean_reply(&rep);
  EXPECT_TRUE(aftest::wait_for([&] { return sim_.jobs_in_work() == 0; }));
  EXPECT_EQ(1, sim_.counters().ends);
}

TEST_F(SimServer, AnswersBusyPastItsLimitOfRequestsInWork) {
  DaqSimConfig c;
  c.max_jobs = 1;
  start(c);
  daq_server_reply rep;
  clean_reply(&rep);
  send("DAQ.SERVER1", request_doc(1, 1, nullptr), &rep);
  ASSERT_GT(rep.port, 0);
  const int job = rep.port;
  // Its stream waits for a client, so the job stays in work.
  send("DAQ.SERVER2", request_doc(2, 1, nullptr), &rep);
  EXPECT_STREQ("BUSY", rep.reason);
  EXPECT_EQ(2u, rep.request.id);
  EXPECT_EQ(0, rep.port);
  EXPECT_EQ(1, sim_.counters().busy);
  // The job in work still gets its reply.
  final_reply("DAQ.SERVER1", job, &rep);
  EXPECT_STREQ("Ok", rep.reason);
  clean_reply(&rep);
}

TEST_F(SimServer, RefusesWhatItCannotRead) {
  start();
  daq_server_reply rep;
  clean_reply(&rep);
  send("DAQ.SERVER1", "<DAQREQ><ReqId id=\"0\"/></DAQREQ>", &rep);
  EXPECT_NE(nullptr, strstr(rep.reason, "ERROR")) << rep.reason;
  EXPECT_EQ(0, rep.port);
  read("DAQ.SERVER1", 99, &rep);
  EXPECT_STREQ("ERROR: no request 99", rep.reason);
  sim_.set_busy(true);
  send("DAQ.SERVER1", request_doc(3, 1, nullptr), &rep);
  EXPECT_STREQ("BUSY", rep.reason);
  clean_reply(&rep);
}

}  // namespace
