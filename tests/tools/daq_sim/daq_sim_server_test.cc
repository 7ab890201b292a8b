// The simulator as a DAQ server, spoken to with the control-system calls and
// the protocol functions directly: short and full replies, "Processing",
// "BUSY", errors, and its stream read with the transport's client end.
#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daq_server_util.h"
#include "daq_sim.h"
#include "eq_client.h"
#include "kor5_evutl.h"
#include "kor5_xml_sax.h"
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
    // The simulator answers every call; the bound only has to hold on a
    // loaded machine.
    timeout_.reset(new aftest::ScopedEnv("EQ_TIMEOUT_MS", "60000"));
  }
  void TearDown() override { sim_.stop(); }

  // A request for run `run` of `chan` (all channels when null), changed by
  // `edit` before it is written.
  std::string request_doc(unsigned id, int run, const char* chan,
                          const std::function<void(daq_server_request*)>& edit = nullptr) {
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
    if (edit) edit(&r);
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

  // Sends `doc` and reads its job's reply to the end into `rep`.
  void request(const std::string& doc, daq_server_reply* rep) {
    send("DAQ.SERVER1", doc, rep);
    ASSERT_STREQ("Accepted", rep->reason);
    final_reply("DAQ.SERVER1", rep->port, rep);
  }

  // Reads the stream of `rep` to its end marker, handing every event to
  // `fn`; returns the end status (0 when none came).
  static int read_stream(const daq_server_reply& rep,
                         const std::function<void(kor5_eventheader*)>& fn) {
    StreamPort sp;
    EXPECT_EQ(0, sp.Connect(rep.host, rep.port));
    int end = 0;
    for (int i = 0; i < 100000 && end == 0; i++) {
      int r = sp.ReceiveEvent(nullptr, -1, -1, -1);
      if (r == SP_NOTHING || r == SP_NOTHING_INTR) continue;
      if (r != 0) break;
      kor5_eventheader* h = sp.get_event_header();
      if (h == nullptr) continue;
      if (static_cast<int32_t>(h->event_number) < 0)
        end = static_cast<int32_t>(h->event_number);
      else
        fn(h);
    }
    sp.Disconnect();
    return end;
  }

  // Sends a flow-control message carrying `event_number` (-1: pause or wait).
  static int send_message(StreamPort* sp, uint32_t event_number) {
    kor5_eventheader h;
    memset(&h, 0, sizeof h);
    h.pattern = KOR5_CLIENT_PATTERN;
    h.event_length = KOR5_CLIENT_MSG_SIZE;
    h.event_number = event_number;
    kor5_eventtail t;
    t.event_length = KOR5_CLIENT_MSG_SIZE;
    struct iovec iov[2] = {{&h, sizeof h}, {&t, sizeof t}};
    return sp->SendEvent(iov, 2, SendEvent_NOACK);
  }

  static aftest::TempDir* data_;
  DaqSim sim_;
  EqCall call_;
  std::unique_ptr<aftest::ScopedEnv> names_, timeout_;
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

// Bringing the XML platform up and down for each document costs more than
// the rest of a negotiation: the simulator holds it from start to stop.
TEST_F(SimServer, HoldsTheXmlPlatformWhileServingAndOnlyThen) {
  const int base = kor5_xml_platform_users();
  DaqSim refused;
  DaqSimConfig none;
  none.dir = data_->path() + "/no-such-set";
  EXPECT_TRUE(refused.start(none));
  EXPECT_EQ(base, kor5_xml_platform_users());
  start();
  EXPECT_EQ(base + 1, kor5_xml_platform_users());
  daq_server_reply rep;
  clean_reply(&rep);
  request(request_doc(1, 1, DAQ_SIM_BPM_X), &rep);
  EXPECT_STREQ("Ok", rep.reason);
  clean_reply(&rep);
  EXPECT_EQ(base + 1, kor5_xml_platform_users());
  sim_.stop();
  EXPECT_EQ(base, kor5_xml_platform_users());
  sim_.stop();
  EXPECT_EQ(base, kor5_xml_platform_users());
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

namespace {

// A request's own catalog and data directories are read only below the
// simulator's data root, however they are spelled, and a refusal names no
// server path.
TEST_F(SimServer, ServesRequestDirectoriesOnlyBelowItsRoot) {
  // A complete data set elsewhere, and ways to reach it from the root.
  aftest::TempDir outside;
  DaqSimGenOptions g;
  g.runs = 1;
  g.events_per_run = 5;
  ASSERT_EQ(0, daq_sim_generate(outside.path().c_str(), g));
  const std::string root = data_->path();
  const std::string link = root + "/elsewhere";
  unlink(link.c_str());
  ASSERT_EQ(0, symlink(outside.path().c_str(), link.c_str()));
  const std::string up = root + "/../../../../../../../../../..";
  data_->write("badcat/linac.cat", "exp\tlinac\nrun\t1\n");
  start();
  struct Case {
    const char* name;
    std::string cdir, ddir;
    const char* says;  // null: served
  };
  const Case cases[] = {
      {"own directories named", root + "/catalog/", root + "/data", nullptr},
      {"own directories with dot-dots", root + "/data/../catalog", root + "/catalog/../data",
       nullptr},
      {"a client default missing here", "/daq/kor5/adm/", "", nullptr},
      {"catalog outside", outside.path() + "/catalog", "", "catalog directory is not served"},
      {"data outside", "", outside.path() + "/data", "data directory is not served"},
      {"both outside", outside.path() + "/catalog", outside.path() + "/data",
       "catalog directory is not served"},
      {"climbing out", up + outside.path() + "/catalog", "", "catalog directory is not served"},
      {"a link out of the root", link + "/catalog", link + "/data",
       "catalog directory is not served"},
      {"a malformed catalog inside", root + "/badcat", "", "catalog linac.cat line 2 is malformed"},
  };
  unsigned id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    daq_server_reply rep;
    clean_reply(&rep);
    request(request_doc(++id, 1, "BPM.X",
                        [&](daq_server_request* r) {
                          snprintf(r->cdir, sizeof r->cdir, "%s", c.cdir.c_str());
                          snprintf(r->ddir, sizeof r->ddir, "%s", c.ddir.c_str());
                        }),
            &rep);
    if (c.says == nullptr) {
      EXPECT_STREQ("Ok", rep.reason);
      EXPECT_EQ(20, rep.stat.events) << "the root's own data set";
      EXPECT_GT(rep.port, 0);
      int events = 0;
      EXPECT_EQ(DAQ_SIM_END_OF_DATA, read_stream(rep, [&](kor5_eventheader*) { events++; }));
      EXPECT_EQ(20, events);
    } else {
      EXPECT_EQ(0u, std::string(rep.reason).find("ERROR")) << rep.reason;
      EXPECT_NE(nullptr, strstr(rep.reason, c.says)) << rep.reason;
      EXPECT_EQ(nullptr, strstr(rep.reason, outside.path().c_str())) << rep.reason;
      EXPECT_EQ(nullptr, strstr(rep.reason, root.c_str())) << rep.reason;
      EXPECT_EQ(0, rep.port) << "no stream";
      EXPECT_EQ(0, rep.stat.events);
    }
    clean_reply(&rep);
  }
  EXPECT_EQ(3, sim_.counters().streams) << "only the served requests streamed";
  EXPECT_EQ(6, sim_.counters().errors);
  unlink(link.c_str());
}

// The experiment names a file and a directory below the root: only a plain
// name is looked up (an empty one the request check refuses already).
TEST_F(SimServer, RefusesExperimentNamesThatAreNotPlain) {
  // A hidden experiment that would serve well if it were looked up.
  const std::string root = data_->path();
  std::ifstream in(root + "/catalog/linac.cat");
  std::stringstream cat;
  cat << in.rdbuf();
  ASSERT_FALSE(cat.str().empty());
  data_->write("catalog/.hidden.cat", cat.str());
  const std::string hidden = root + "/data/.hidden";
  unlink(hidden.c_str());
  ASSERT_EQ(0, symlink("linac", hidden.c_str()));
  start();
  const char* const names[] = {".hidden", ".", "..", ".linac", "../linac", "linac/..", "/linac"};
  unsigned id = 200;
  for (const char* n : names) {
    SCOPED_TRACE(std::string("exp '") + n + "'");
    std::string doc = request_doc(++id, 1, "BPM.X");
    const std::string def = "<Exp name=\"linac\"";
    const size_t at = doc.find(def);
    ASSERT_NE(std::string::npos, at) << doc;
    doc.replace(at, def.size(), std::string("<Exp name=\"") + n + "\"");
    daq_server_reply rep;
    clean_reply(&rep);
    request(doc, &rep);
    EXPECT_EQ(std::string(rep.request.exp), n);
    EXPECT_NE(nullptr, strstr(rep.reason, "ERROR: unknown experiment")) << rep.reason;
    EXPECT_EQ(0, rep.port);
    clean_reply(&rep);
  }
  EXPECT_EQ(0, sim_.counters().streams);
  unlink(hidden.c_str());
  unlink((root + "/catalog/.hidden.cat").c_str());
}

// Waveform cuts: the samples start, start + inc, ... below the length, at
// most `length` of them, also for an increment that start + inc overflows.
TEST_F(SimServer, CutsWaveformsByStartLengthAndIncrement) {
  start();
  struct Case {
    int start, inc, length;
    std::vector<int> idx;
  };
  const Case cases[] = {
      {0, INT_MAX, -1, {0}},
      {DAQ_SIM_WF_LEN - 1, INT_MAX, -1, {DAQ_SIM_WF_LEN - 1}},
      {-1, 100, -1, {0, 100, 200}},
      {10, 100, -1, {10, 110, 210}},
      {DAQ_SIM_WF_LEN - 6, 2, -1, {DAQ_SIM_WF_LEN - 6, DAQ_SIM_WF_LEN - 4, DAQ_SIM_WF_LEN - 2}},
      {0, 64, 2, {0, 64}},
      {5, -1, 3, {5, 6, 7}},
  };
  unsigned id = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE("start " + std::to_string(c.start) + " inc " + std::to_string(c.inc) + " length " +
                 std::to_string(c.length));
    daq_server_reply rep;
    clean_reply(&rep);
    request(request_doc(++id, 1, DAQ_SIM_WF,
                        [&](daq_server_request* r) {
                          r->chan_list[0]->prms.start = c.start;
                          r->chan_list[0]->prms.inc = c.inc;
                          r->chan_list[0]->prms.length = c.length;
                        }),
            &rep);
    ASSERT_STREQ("Ok", rep.reason);
    int events = 0;
    const int end = read_stream(rep, [&](kor5_eventheader* h) {
      events++;
      kor5_serv_block_head_2010 sbh;
      memcpy(&sbh, reinterpret_cast<char*>(h) + KOR5_EVHEAD_SIZE, sizeof sbh);
      int blocks = daq_sim_walk_blocks(
          reinterpret_cast<char*>(h), h->event_length,
          [&](const kor5_serv_block_subhead_2010* sub, const char*, size_t) {
            EqData* ed = nullptr;
            EXPECT_EQ(
                0, kor5_daq_to_eqdata(nullptr, &sbh, const_cast<kor5_serv_block_subhead_2010*>(sub),
                                      &ed, 1));
            if (ed == nullptr) return false;
            EXPECT_EQ(static_cast<int>(c.idx.size()), ed->length());
            for (size_t k = 0; k < c.idx.size() && static_cast<int>(k) < ed->length(); k++)
              EXPECT_EQ(daq_sim_wf(h->event_number, c.idx[k]), ed->get_float(static_cast<int>(k)))
                  << "sample " << k;
            delete ed;
            return true;
          });
      EXPECT_EQ(1, blocks);
    });
    EXPECT_EQ(DAQ_SIM_END_OF_DATA, end);
    EXPECT_EQ(20, events);
    clean_reply(&rep);
  }
}

// A paused stream is dropped (its job slot freed) once the client falls
// silent for the READY limit.
TEST_F(SimServer, DropsAPausedStreamWhoseClientFallsSilent) {
  DaqSimConfig c;
  c.ready_timeout_ms = 300;
  c.slow_us = 1000000;  // events a second apart: the pause is in long before the last
  start(c);
  daq_server_reply rep;
  clean_reply(&rep);
  request(request_doc(400, 1, "BPM.X"), &rep);
  ASSERT_STREQ("Ok", rep.reason);
  StreamPort sp;
  ASSERT_EQ(0, sp.Connect(rep.host, rep.port));
  ASSERT_EQ(0, send_message(&sp, 0xFFFFFFFFu));
  ASSERT_TRUE(aftest::wait_for([&] { return sim_.counters().pauses >= 1; }));
  EXPECT_TRUE(aftest::wait_for([&] { return sim_.jobs_in_work() == 0; }))
      << "the paused stream still holds its job";
  EXPECT_EQ(0, sim_.counters().ends);
  EXPECT_LT(sim_.counters().events_sent, 20);
  sp.Disconnect();
  clean_reply(&rep);
}

// A paused stream is held as long as the client keeps sending wait
// messages: a wait every 50 ms, as the receiver sends them, for four times
// the READY limit, then the resume, and the whole stream follows.
TEST_F(SimServer, HoldsAPausedStreamWhileItsClientKeepsWaiting) {
  const int kLimitMs = 300;
  typedef std::chrono::steady_clock Clock;
  // Only a silence of the whole limit may drop the stream. Should this
  // thread itself stall that long between two messages (a busy machine),
  // the round proves nothing and is run again.
  bool judged = false;
  for (int round = 0; round < 20 && !judged; round++) {
    SCOPED_TRACE(round);
    DaqSimConfig c;
    c.ready_timeout_ms = kLimitMs;
    c.slow_us = 1000000;  // as above, until the pause is in
    start(c);
    daq_server_reply rep;
    clean_reply(&rep);
    request(request_doc(401, 1, "BPM.X"), &rep);
    ASSERT_STREQ("Ok", rep.reason);
    StreamPort sp;
    ASSERT_EQ(0, sp.Connect(rep.host, rep.port));
    // The longest time from before one message to after the next; a send
    // that fails (the stream dropped) is judged with the rest.
    Clock::time_point prev = Clock::now();
    long long worst_ms = 0;
    bool sent = true;
    auto send = [&](uint32_t ev) {
      Clock::time_point before = Clock::now();
      if (send_message(&sp, ev) != 0) sent = false;
      auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - prev);
      worst_ms = std::max(worst_ms, static_cast<long long>(gap.count()));
      prev = before;
      return sent;
    };
    send(0xFFFFFFFFu);
    Clock::time_point give_up = Clock::now() + std::chrono::milliseconds(aftest::kWaitMs);
    while (sent && sim_.counters().pauses < 1 && Clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      send(0xFFFFFFFFu);
    }
    ASSERT_GE(sim_.counters().pauses, 1);
    sim_.set_slow_us(0);  // the rest of the stream at once, after the resume
    Clock::time_point paused = Clock::now();
    while (sent && Clock::now() - paused < std::chrono::milliseconds(4 * kLimitMs)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      send(0xFFFFFFFFu);
    }
    const int held = sim_.jobs_in_work();
    send(0);  // resume
    if (worst_ms < kLimitMs) {
      judged = true;
      EXPECT_TRUE(sent) << "the stream was dropped while its client waited";
      EXPECT_EQ(1, held) << "a waiting client keeps its stream";
      std::vector<uint32_t> evs;
      int end = 0;
      for (int i = 0; i < 100000 && end == 0; i++) {
        int r = sp.ReceiveEvent(nullptr, -1, -1, -1);
        if (r == SP_NOTHING || r == SP_NOTHING_INTR) continue;
        ASSERT_EQ(0, r);
        kor5_eventheader* h = sp.get_event_header();
        ASSERT_NE(nullptr, h);
        if (static_cast<int32_t>(h->event_number) < 0)
          end = static_cast<int32_t>(h->event_number);
        else
          evs.push_back(h->event_number);
      }
      EXPECT_EQ(DAQ_SIM_END_OF_DATA, end);
      ASSERT_EQ(20u, evs.size());
      for (uint32_t i = 0; i < 20; i++) EXPECT_EQ(1000 + i, evs[i]);
    } else {
      printf("round %d: %lld ms between two messages; running it again\n", round, worst_ms);
    }
    sp.Disconnect();
    clean_reply(&rep);
    sim_.stop();
    names_.reset();  // before the next start publishes the new port
  }
  EXPECT_TRUE(judged) << "every round had a stall of the whole limit";
}

}  // namespace
