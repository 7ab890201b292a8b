// The whole road of archive requests: EqDAQconnect negotiates with the
// simulator, EqDAQdata receives its stream, get_monitor reads the records;
// all on loopback, the simulator in this process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daq_server_util.h"
#include "daq_sim.h"
#include "eq_client.h"
#include "eq_daq_connect.h"
#include "eq_daq_data.h"
#include "kor5_evutl.h"
#include "kor5_xml.h"
#include "test_support.h"

namespace {

// Takes archive requests through the client classes and compares what arrives with the simulator's
// own value functions. A test starts simulators through the fixture, publishes their addresses in
// EQ_NAMES, fills an EqDAQconnect, negotiates, and for data requests hands the reply to an
// EqDAQdata whose records it reads. The generated files are shared by the suite, while simulators
// and environment overrides belong to one test. Names have to be published after the simulators
// are started and before connect(), since the table is built from those running.
const char* kServers[] = {"DAQ.SERVER1", "DAQ.SERVER3", "DAQ.SERVER5",
                          "DAQ.SERVER2", "DAQ.SERVER4", "DAQ.SERVER6"};

// Builds the full address that an attempt is recorded under: "DAQ.SERVER1" becomes
// "KOR5.DAQ/DAQ.SERVER1/DAQ.DATA.SVR/".
std::string server_entry(const char* dev) {
  return std::string("KOR5.DAQ/") + dev + "/DAQ.DATA.SVR/";
}

// A port on loopback where nothing listens.
int closed_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port field is still zero here, so the system picks a free port; getsockname() then tells
  // which one, and close() gives it up again.
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  close(s);
  return ntohs(a.sin_port);
}

// The client's setters take char*, while the tests pass literals and c_str() results. The callee
// must only read the text, as writing to a literal is undefined.
char* cs(const char* s) { return const_cast<char*>(s); }

// One data set for the whole suite: 3 runs of 40 events.
class E2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    data_ = new aftest::TempDir;
    DaqSimGenOptions g;
    // Events are numbered run * 1000 plus an index from 0, so 40 events make run 2 the numbers
    // 2000 to 2039. The expected counts in the tests depend on this value.
    g.events_per_run = 40;
    ASSERT_EQ(0, daq_sim_generate(data_->path().c_str(), g));
  }
  static void TearDownTestSuite() {
    delete data_;
    data_ = nullptr;
  }

  // Starts a simulator serving `devices`; returns it (owned by the fixture).
  DaqSim* start_sim(std::vector<std::string> devices, DaqSimConfig cfg = DaqSimConfig()) {
    // The directory and the devices are overwritten whatever the caller put there; only the other
    // settings of `cfg`, such as the fault switches, take effect.
    cfg.dir = data_->path();
    cfg.devices = devices;
    sims_.emplace_back(new DaqSim);
    // EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
    // returns a pointer. The pointer is good until sims_ is cleared.
    EXPECT_FALSE(sims_.back()->start(cfg));
    return sims_.back().get();
  }

  void SetUp() override {
    // The simulators answer at once; the bound only has to hold on a loaded
    // machine (a timed-out set is retried, and the retry of an accepted
    // request would find the server busy with it).
    timeout_.reset(new aftest::ScopedEnv("EQ_TIMEOUT_MS", "60000"));
    // A server list or time zone from the tester's shell would change results: the six-server test
    // relies on the compiled list, and the time range test on CET.
    servers_env_.reset(new aftest::ScopedEnv("KOR5_DAQ_SERVERS", nullptr));
    tz_.reset(new aftest::ScopedEnv("KOR5_EXP_TIMEZONE", nullptr));
  }

  void TearDown() override {
    for (auto& s : sims_) s->stop();
    sims_.clear();
    names_.reset();
  }

  // EQ_NAMES for the simulators started so far (plus `extra`).
  void publish_names(const std::string& extra = "") {
    std::string n = extra;
    // Entries are joined by semicolons, with none in front when `extra` is empty: two simulators
    // give "A;B", and with an extra entry "X;A;B".
    for (auto& s : sims_) n += (n.empty() ? "" : ";") + s->eq_names();
    // The old override has to go first. A single reset(new ...) would build the new one and only
    // then destroy the old one, whose clean-up could undo the value just set.
    names_.reset();
    names_.reset(new aftest::ScopedEnv("EQ_NAMES", n.c_str()));
  }

  // Negotiates, opens the stream and waits until it has ended.
  void fetch_to_end(EqDAQconnect* c, EqDAQdata* d, const char* servers) {
    // The order is fixed: the reply names the port of the stream, so it must be there before `d`
    // connects, and `d` must be connected before its receiver starts. A failed ASSERT leaves only
    // this helper, and the calling test goes on.
    ASSERT_EQ(0, c->connect(cs(servers))) << c->get_reply_error();
    ASSERT_FALSE(d->set_reply(c->get_server_reply()));
    ASSERT_FALSE(d->connect());
    ASSERT_FALSE(d->start_receiver(false));
    // Nobody reads the cache during this wait, so `d` must be deep enough for the whole stream.
    // The callers use a depth of 1000 for at most 80 events; a small cache would fill up and the
    // stream would never end.
    ASSERT_TRUE(aftest::wait_for([&] { return d->if_thread_is_over(); }));
  }

  // The named channel of event `ev`: a copy the caller frees, or null.
  EqData_dtype* channel(EqDAQdata* d, uint32_t ev, const char* name,
                        std::vector<EqData_dtype*>** keep) {
    *keep = nullptr;
    int r =
        d->get_monitor(static_cast<int>(ev), nullptr, keep, cs(name), DAQ_GET_EXACT, 0, nullptr);
    // The result is a set of bits, so the data bit is tested by itself. Anything but exactly one
    // entry counts as not found. The entry returned belongs to the vector in `keep`, so callers
    // free that vector, also after a null result, and must not use the entry afterwards.
    if (!(r & DAQ_MON_DATA) || *keep == nullptr || (*keep)->size() != 1) return nullptr;
    return (**keep)[0];
  }

  static aftest::TempDir* data_;
  std::vector<std::unique_ptr<DaqSim>> sims_;
  std::unique_ptr<aftest::ScopedEnv> timeout_, servers_env_, tz_, names_;
};

aftest::TempDir* E2E::data_ = nullptr;

// A time range of run 1, every channel kind with per-channel parameters:
// each arrives as its kind, with the generated values, and nothing else.
TEST_F(E2E, TimeRangeDeliversEveryChannelKindWithItsValues) {
  DaqSim* sim = start_sim({"DAQ.SERVER1"});
  publish_names();
  EqCall call;
  EqDAQconnect c(&call, "KOR5");
  // 10:00:02 to 10:00:03 CET: events 1020 to 1029 and the slow block of 1020.
  ASSERT_EQ(0, c.set_start_time(cs("2026-1-15T10:0:2")));
  // The stop second itself is left out: at ten events a second event 1030 falls on 10:00:03.0 and
  // is not delivered, which leaves ten events.
  ASSERT_EQ(0, c.set_stop_time(cs("2026-1-15T10:0:3")));
  // The numbers after "@" are the first sample, the count and the step. NO.SUCH is unknown on
  // purpose: it must turn up in the not-found list without spoiling the request for the other
  // channels.
  for (const char* ch : {"BPM.X", "WF.CAV1@10@5@3", "BLM.PROF", "ROI.CAM1", "ROI.CAM2", "GSPEC.BAM",
                         "CAM.IMG", "MAG.SET", "VAC.P2", "SLOW.TEMP1", "NO.SUCH"})
    ASSERT_EQ(0, c.add_channel(cs(ch)));
  EqDAQdata d(1000, 0);
  fetch_to_end(&c, &d, sim->server_list().c_str());
  EXPECT_EQ(DAQ_END_OF_DATA, d.get_end_data_status());

  daq_server_reply* rep = c.get_server_reply();
  EXPECT_EQ(10, rep->stat.events);
  EXPECT_EQ(1, rep->stat.files);
  EXPECT_EQ(static_cast<int>(DAQ_SIM_DEFAULT_START + 2), rep->stat.t_start_sec);
  ASSERT_EQ(1u, rep->stat.nf_chan_list.size());
  EXPECT_STREQ("NO.SUCH", rep->stat.nf_chan_list[0]);
  ASSERT_EQ(1u, rep->stat.file_list.size());
  EXPECT_NE(nullptr, strstr(rep->stat.file_list[0], "run00001.kev"));
  EXPECT_EQ(11, d.get_number_of_entries());  // ten events and one slow block
  int first = 0, last = 0;
  // The second argument picks the end of the cache: 0 gives the oldest event number, 1 the newest.
  ASSERT_FALSE(d.get_monitor(&first, 0));
  ASSERT_FALSE(d.get_monitor(&last, 1));
  EXPECT_EQ(1020, first);
  EXPECT_EQ(1029, last);

  std::vector<EqData_dtype*>* v = nullptr;
  EqData_dtype* e = channel(&d, 1025, "BPM.X", &v);
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(DATA_FLOAT, e->data->type());
  EXPECT_EQ(-3.75f, e->data->get_float(0));
  EXPECT_EQ(1025, e->data->get_mpnum());
  // Event 1025 is number 25 of its run, and 25 events at ten a second make 2.5 s: two whole
  // seconds here and 500000 microseconds below.
  EXPECT_EQ(DAQ_SIM_DEFAULT_START + 2, static_cast<uint32_t>(e->data->get_time_sec()));
  EXPECT_EQ(500000u, e->data->get_time_usec());
  EqDAQdata::free_monitor_data(v);
  EXPECT_EQ(nullptr, channel(&d, 1025, "BPM.Y", &v)) << "a channel not asked for arrived";
  EqDAQdata::free_monitor_data(v);

  // Samples 10, 13, 16, 19, 22 of the waveform.
  e = channel(&d, 1025, "WF.CAV1", &v);
  ASSERT_NE(nullptr, e);
  ASSERT_EQ(DATA_A_FLOAT, e->data->type());
  ASSERT_EQ(5, e->data->length());
  for (int i = 0; i < 5; i++) EXPECT_EQ(daq_sim_wf(1025, 10 + 3 * i), e->data->get_float(i));
  // The loop takes its expected values from the simulator's function; this fixed number pins
  // sample 10 of event 1025 independently of it.
  EXPECT_EQ(30.0f, e->data->get_float(0));
  EqDAQdata::free_monitor_data(v);

  e = channel(&d, 1024, "BLM.PROF", &v);
  ASSERT_NE(nullptr, e);
  ASSERT_EQ(DATA_A_TS_SPECTRUM, e->data->type());
  ASSERT_EQ(1, e->data->length());
  // The spectrum is read in place inside `e`, so every check on it has to come before
  // free_monitor_data().
  const SPECTRUM* s = e->data->get_spectrum(0);
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(0.5f, s->s_inc);
  ASSERT_EQ(static_cast<unsigned>(DAQ_SIM_SPEC_POINTS), s->d_spect_array.d_spect_array_len);
  EXPECT_EQ(daq_sim_spec(1024, 0, 63), s->d_spect_array.d_spect_array_val[63]);
  EXPECT_STREQ("BLM.PROF", s->comment.comment_val);
  EqDAQdata::free_monitor_data(v);
  EXPECT_EQ(nullptr, channel(&d, 1025, "BLM.PROF", &v)) << "every 2nd event only";
  EqDAQdata::free_monitor_data(v);

  for (const char* roi : {"ROI.CAM1", "ROI.CAM2"}) {
    const bool two = strcmp(roi, "ROI.CAM1") == 0;
    // The two cameras use different block types, and the type decides the number of subchannels,
    // their names and the points in each. Taking the first two from the library's own tables keeps
    // one loop body for both.
    const int type = two ? KOR5_BLOCK_IMG_ROI2 : KOR5_BLOCK_IMG_ROI3;
    e = channel(&d, 1025, roi, &v);
    ASSERT_NE(nullptr, e) << roi;
    EXPECT_EQ(type, e->dtype);
    ASSERT_EQ(DATA_A_TS_SPECTRUM, e->data->type());
    ASSERT_EQ(get_channel_number(type, nullptr), e->data->length());
    for (int k = 0; k < e->data->length(); k++) {
      s = e->data->get_spectrum(k);
      ASSERT_NE(nullptr, s);
      // Each subchannel carries the channel's name, an underscore and the name the block type
      // gives to number `k`, so a swapped pair would be noticed.
      EXPECT_EQ(std::string(roi) + "_" + get_chan_name(type, k), s->comment.comment_val);
      EXPECT_EQ(k * 1.0f, s->s_start);
      ASSERT_EQ(static_cast<unsigned>(two ? DAQ_SIM_ROI2_POINTS : DAQ_SIM_ROI3_POINTS),
                s->d_spect_array.d_spect_array_len);
      EXPECT_EQ(daq_sim_roi(1025, k, 3), s->d_spect_array.d_spect_array_val[3]);
    }
    EqDAQdata::free_monitor_data(v);
  }

  e = channel(&d, 1025, "GSPEC.BAM", &v);
  ASSERT_NE(nullptr, e);
  ASSERT_EQ(DATA_A_TS_GSPECTRUM, e->data->type());
  ASSERT_EQ(DAQ_SIM_GSPEC_SUBS, e->data->length());
  const GSPECTRUM* g = e->data->get_gspectrum(1);
  ASSERT_NE(nullptr, g);
  EXPECT_EQ(DAQ_SIM_GSPEC_GROUPS, g->groups);
  EXPECT_EQ(DAQ_SIM_GSPEC_GROUP_SIZE, g->group_size);
  EXPECT_EQ(10.0f, g->group_inc);
  EXPECT_EQ(0x3u, g->stat_mask);
  // Subchannel 1 was fetched, so entry 23 is 23 + 1 = 24.
  EXPECT_EQ(24.0f, g->statistics[23]);  // val[j] = j + subchannel
  ASSERT_EQ(static_cast<unsigned>(DAQ_SIM_GSPEC_GROUPS * DAQ_SIM_GSPEC_GROUP_SIZE),
            g->d_gspect_array.d_gspect_array_len);
  EXPECT_EQ(daq_sim_gspec(1025, 1, 31), g->d_gspect_array.d_gspect_array_val[31]);
  EqDAQdata::free_monitor_data(v);

  e = channel(&d, 1020, "CAM.IMG", &v);
  ASSERT_NE(nullptr, e);
  ASSERT_EQ(DATA_IMAGE, e->data->type());
  ASSERT_NE(nullptr, e->data->get_image_header());
  EXPECT_EQ(DAQ_SIM_IMG_W, e->data->get_image_header()->width);
  EXPECT_EQ(1020u, e->data->get_image_header()->event);
  ASSERT_EQ(DAQ_SIM_IMG_W * DAQ_SIM_IMG_H, e->data->get_image_length());
  // Pixels lie row after row, so column 31 of row 23 is found at 23 * width + 31. Unequal
  // coordinates make an exchange of x and y show up.
  EXPECT_EQ(daq_sim_pixel(1020, 31, 23), e->data->get_image_data()[23 * DAQ_SIM_IMG_W + 31]);
  EXPECT_STREQ("CAM.IMG", e->data->get_image_comm());
  EqDAQdata::free_monitor_data(v);

  e = channel(&d, 1020, "MAG.SET", &v);
  ASSERT_NE(nullptr, e);
  ASSERT_EQ(DATA_A_USTR, e->data->type());
  ASSERT_EQ(DAQ_SIM_NAMVAL_PAIRS, e->data->length());
  // The name and the value below are read from the same index, which shows that the pairs stayed
  // together on the way.
  EXPECT_STREQ("MAG.SET:D1.ANGLE", e->data->get_string(2));
  EXPECT_EQ(daq_sim_namval(1020, 2), e->data->get_ustr(2)->f1_data);
  EqDAQdata::free_monitor_data(v);

  // Of the update block only the value asked for.
  e = channel(&d, 1025, "VAC.P2", &v);
  ASSERT_NE(nullptr, e);
  ASSERT_EQ(DATA_A_USTR, e->data->type());
  EXPECT_EQ(106.25f, e->data->get_ustr(0)->f1_data);
  EqDAQdata::free_monitor_data(v);
  EXPECT_EQ(nullptr, channel(&d, 1025, "VAC.P1", &v));
  EqDAQdata::free_monitor_data(v);

  // Drain in time order: the slow block follows event 1020, holding only
  // the slow value asked for.
  int slow = 0, events = 0;
  // Eleven records are expected. The limit of 20 ends the loop even if the cache never reported
  // that it was empty.
  for (int i = 0; i < 20; i++) {
    v = nullptr;
    // The lookups by channel name above copied data without using up the records, so all eleven
    // are still delivered here.
    int r = d.get_monitor(&v, nullptr, nullptr);
    if (!(r & DAQ_MON_DATA)) {
      // Running empty must come with all three bits: no more records, no receiver at work, and the
      // end of the data reached. A missing bit would mean that the reader could not tell a pause
      // from the end.
      EXPECT_EQ(DAQ_MON_NO_MORE | DAQ_MON_NO_RECEIVER | DAQ_MON_END, r);
      break;
    }
    ASSERT_FALSE(v->empty());
    // A record is either a slow block or an event, told apart by whether its first entry has a
    // slow block attached.
    if ((*v)[0]->slblock != nullptr) {
      EXPECT_EQ(1, events) << "the slow block comes right after event 1020";
      kor5_daq_slow_data_header* sl = (*v)[0]->slblock;
      ASSERT_EQ(1, kor5_slow_block_get_entries(sl));
      const char* name = nullptr;
      time_stamp t;
      uint32_t evid = 0;
      float value = 0;
      ASSERT_FALSE(kor5_slow_block_get_entry(sl, 0, &name, &t, &evid, &value));
      EXPECT_STREQ("SLOW.TEMP1", name);
      EXPECT_EQ(1020u, evid);
      EXPECT_EQ(22.5f, value);
      slow++;
    } else {
      events++;
    }
    EqDAQdata::free_monitor_data(v);
  }
  EXPECT_EQ(10, events);
  EXPECT_EQ(1, slow);
}

// A run range with a sliced waveform: every event of the runs, in order.
TEST_F(E2E, RunRangeDeliversEveryEventOfTheRuns) {
  DaqSim* sim = start_sim({"DAQ.SERVER1"});
  publish_names();
  EqCall call;
  EqDAQconnect c(&call, "KOR5");
  ASSERT_EQ(0, c.set_run_first(2));
  ASSERT_EQ(0, c.set_run_last(3));
  ASSERT_EQ(0, c.add_channel(cs("WF.CAV1@250@10")));  // only 6 samples are left from 250
  ASSERT_EQ(0, c.add_channel(cs("BPM.Y")));
  EqDAQdata d(1000, 0);
  fetch_to_end(&c, &d, sim->server_list().c_str());
  EXPECT_EQ(DAQ_END_OF_DATA, d.get_end_data_status());
  EXPECT_EQ(80, c.get_server_reply()->stat.events);
  EXPECT_EQ(2, c.get_server_reply()->stat.files);
  EXPECT_EQ(2u, c.get_file_list()->size());
  std::vector<int> evs;
  for (int i = 0; i < 100; i++) {
    std::vector<EqData_dtype*>* v = nullptr;
    eq_data_cache_record* rc = nullptr;
    // Each call asks for the first record not yet seen, so the same arguments walk through the
    // cache. Without the not-seen flag the first event could come back every round.
    int r = d.get_monitor(0, nullptr, &v, nullptr,
                          DAQ_GET_FIRST | EQCACHE_FIND_EVNUM | EQCACHE_FIND_NOTSEEN, 0, &rc);
    if (!(r & DAQ_MON_DATA)) break;
    // BPM.Y is entry 0 although it was requested after the waveform, because the order of the
    // request plays no part.
    ASSERT_EQ(2u, v->size());  // in the order of the event's blocks
    const int ev = static_cast<int>((*v)[0]->data->get_mpnum());
    EXPECT_EQ(daq_sim_bpm_y(ev), (*v)[0]->data->get_float(0));
    EXPECT_EQ(DATA_A_FLOAT, (*v)[1]->data->type());
    ASSERT_EQ(6, (*v)[1]->data->length());
    EXPECT_EQ(daq_sim_wf(ev, 250), (*v)[1]->data->get_float(0));
    EXPECT_EQ(daq_sim_wf(ev, 255), (*v)[1]->data->get_float(5));
    evs.push_back(ev);
    EqDAQdata::free_monitor_data(v);
  }
  ASSERT_EQ(80u, evs.size());
  // The first 40 places must hold run 2 and the next 40 run 3, so this checks the order within
  // each run and across the file boundary.
  for (int i = 0; i < 40; i++) {
    EXPECT_EQ(2000 + i, evs[i]);
    EXPECT_EQ(3000 + i, evs[40 + i]);
  }
}

TEST_F(E2E, ChannelListRequestGetsTheDescriptions) {
  DaqSim* sim = start_sim({"DAQ.SERVER1"});
  publish_names();
  EqCall call;
  EqDAQconnect c(&call, "KOR5");
  ASSERT_EQ(0, c.set_run_first(1));
  ASSERT_EQ(0, c.set_run_last(1));
  // No channel was added, so the reply describes everything in the run, 14 channels. Such a
  // request ends with the negotiation: the port is 0 and no stream is opened.
  ASSERT_EQ(0, c.set_request_type(KOR5_DAQ_REQ_CHAN_LIST));
  ASSERT_EQ(0, c.connect(cs(sim->server_list().c_str()))) << c.get_reply_error();
  EXPECT_EQ(0, c.get_server_reply()->port);
  std::vector<chan_descr_2010*>* vc = nullptr;
  ASSERT_EQ(14u, c.get_chan_list(&vc));
  // The map only borrows the descriptions; the test frees neither them nor the list.
  std::map<std::string, chan_descr_2010*> by;
  for (chan_descr_2010* x : *vc) by[x->name] = x;
  // The name has to be asserted before it is looked up, because by[] would insert a null pointer
  // for a missing one and the next line would follow it.
  ASSERT_TRUE(by.count("MPS.STATUS"));
  ASSERT_EQ(4, by["MPS.STATUS"]->nbits);
  ASSERT_EQ(4u, by["MPS.STATUS"]->bits.size());
  EXPECT_STREQ("RF_OK", by["MPS.STATUS"]->bits[1]->name);
  ASSERT_TRUE(by.count("WF.CAV1"));
  EXPECT_EQ(KOR5_BLOCK_FLOAT_WF, by["WF.CAV1"]->dtype);
  EXPECT_EQ(DAQ_SIM_WF_LEN, by["WF.CAV1"]->length);
  EXPECT_STREQ("MV/m", by["WF.CAV1"]->units);
  EXPECT_FLOAT_EQ(10.0f, by["WF.CAV1"]->rate);
  ASSERT_TRUE(by.count("ROI.CAM2"));
  EXPECT_EQ(3u, by["ROI.CAM2"]->subchannels.size());
  EXPECT_TRUE(by.count("SLOW.TEMP2"));
  EXPECT_EQ(0, sim->counters().streams);
}

TEST_F(E2E, StatisticsRequestGetsStatisticsAndNoStream) {
  DaqSim* sim = start_sim({"DAQ.SERVER1"});
  publish_names();
  EqCall call;
  EqDAQconnect c(&call, "KOR5");
  ASSERT_EQ(0, c.set_run_first(1));
  ASSERT_EQ(0, c.set_run_last(2));
  ASSERT_EQ(0, c.add_channel(cs("CAM.IMG")));
  // Files narrow the run range: run00002.kev is inside it and is counted, while run00009.kev does
  // not exist and must be reported as not found without failing the request.
  ASSERT_EQ(0, c.add_file(cs("run00002.kev")));
  ASSERT_EQ(0, c.add_file(cs("run00009.kev")));
  ASSERT_EQ(0, c.set_request_type(KOR5_DAQ_REQ_STAT));
  ASSERT_EQ(0, c.connect(cs(sim->server_list().c_str()))) << c.get_reply_error();
  daq_server_reply* r = c.get_server_reply();
  EXPECT_EQ(0, r->port);
  EXPECT_EQ(4, r->stat.events);  // CAM.IMG: every 10th event of run 2
  EXPECT_EQ(1, r->stat.files);
  EXPECT_EQ(1, r->stat.fids);
  // The four images belong to events 2000, 2010, 2020 and 2030, one second apart, so the times
  // span 14 to 17 s after the start of the data. They describe the selected events, not the whole
  // run.
  EXPECT_EQ(static_cast<int>(DAQ_SIM_DEFAULT_START + 14), r->stat.t_start_sec);
  EXPECT_EQ(static_cast<int>(DAQ_SIM_DEFAULT_START + 17), r->stat.t_stop_sec);
  ASSERT_EQ(1u, c.get_not_found_file_list()->size());
  EXPECT_STREQ("run00009.kev", (*c.get_not_found_file_list())[0]);
  EXPECT_EQ(0, sim->counters().streams);
  EXPECT_EQ(0, sim->counters().events_sent);
}

TEST_F(E2E, HandshakeAnswersEveryEventWithReady) {
  DaqSim* sim = start_sim({"DAQ.SERVER1"});
  publish_names();
  EqCall call;
  EqDAQconnect c(&call, "KOR5");
  ASSERT_EQ(0, c.set_run_first(3));
  ASSERT_EQ(0, c.set_run_last(3));
  ASSERT_EQ(0, c.add_channel(cs("BPM.X")));
  ASSERT_EQ(0, c.set_comm_mode(KOR5_DAQ_COMM_HNDS));
  EqDAQdata d(1000, 0);
  std::string out =
      aftest::capture_stdout([&] { fetch_to_end(&c, &d, sim->server_list().c_str()); });
  EXPECT_EQ(DAQ_END_OF_DATA, d.get_end_data_status());
  EXPECT_EQ(40, d.get_number_of_entries());
  EXPECT_EQ(40u, d.get_stream_stats().ready_sent);
  // The receiver can be over before the simulator has finished its side, so its counters are
  // compared only once no job is left in work.
  ASSERT_TRUE(aftest::wait_for([&] { return sim->jobs_in_work() == 0; }));
  EXPECT_EQ(40, sim->counters().ready_received);
  EXPECT_EQ(40, sim->counters().events_sent);
}

// A cache of depth 5 read only when it is full: the stream pauses, waits
// and resumes many times and every event arrives once, in order.
TEST_F(E2E, SlowReaderWithDepthFiveLosesNothing) {
  for (int hnds : {KOR5_DAQ_COMM_PUSH, KOR5_DAQ_COMM_HNDS}) {
    SCOPED_TRACE(hnds == KOR5_DAQ_COMM_PUSH ? "push" : "handshake");
    // The simulator of the previous mode has to go first, or publish_names() would list the same
    // device twice.
    sims_.clear();
    DaqSimConfig cfg;
    cfg.slow_us = 200;
    DaqSim* sim = start_sim({"DAQ.SERVER1"}, cfg);
    publish_names();
    EqCall call;
    EqDAQconnect c(&call, "KOR5");
    ASSERT_EQ(0, c.set_run_first(1));
    ASSERT_EQ(0, c.set_run_last(1));
    ASSERT_EQ(0, c.add_channel(cs("BPM.X")));
    ASSERT_EQ(0, c.add_channel(cs("SLOW.TEMP2")));
    ASSERT_EQ(0, c.set_comm_mode(hnds));
    // The steps of fetch_to_end() are written out here, because it reads nothing until the stream
    // has ended, and 42 records do not fit into a cache of five.
    ASSERT_EQ(0, c.connect(cs(sim->server_list().c_str()))) << c.get_reply_error();
    EqDAQdata d(5, 0);
    ASSERT_FALSE(d.set_reply(c.get_server_reply()));
    ASSERT_FALSE(d.connect());
    std::vector<uint32_t> evs;
    int slow = 0;
    std::string out = aftest::capture_stdout([&] {
      ASSERT_FALSE(d.start_receiver(false));
      for (int round = 0; round < 100; round++) {
        ASSERT_TRUE(aftest::wait_for([&] {
          // A null pointer asks for the status alone and takes no record; the cast picks the
          // overload. The second condition ends the wait when the last records do not fill the
          // cache.
          return (d.get_monitor(static_cast<int*>(nullptr)) & DAQ_MON_FULL) ||
                 d.if_thread_is_over();
        }));
        // The state is taken once, so that the number of reads and the test for the end below
        // agree even if the receiver finishes in between.
        bool over = d.if_thread_is_over();
        // While data still comes only two of the five records are taken, so the cache fills again
        // and forces another pause. After the end ten reads are more than the depth, which empties
        // it.
        for (int k = 0; k < (over ? 10 : 2); k++) {
          std::vector<EqData_dtype*>* v = nullptr;
          int r = d.get_monitor(&v, nullptr, nullptr);
          if (!(r & DAQ_MON_DATA)) break;
          if ((*v)[0]->slblock)
            slow++;
          else
            evs.push_back(static_cast<uint32_t>((*v)[0]->data->get_mpnum()));
          EqDAQdata::free_monitor_data(v);
        }
        if (over && d.get_number_of_entries() == 0) break;
      }
    });
    EXPECT_EQ(DAQ_END_OF_DATA, d.get_end_data_status());
    ASSERT_EQ(40u, evs.size());
    for (uint32_t i = 0; i < evs.size(); i++) EXPECT_EQ(1000 + i, evs[i]);
    EXPECT_EQ(2, slow);
    DAQ_stream_stats st = d.get_stream_stats();
    // At two records a round, 42 records need some 18 rounds. Asking for more than three pauses
    // leaves wide room for timing.
    EXPECT_GT(st.pause_sent, 3u);
    EXPECT_GT(st.resume_sent, 3u);
    // No record was turned away and the depth was never exceeded, so each pause took effect in
    // time.
    EXPECT_EQ(0u, st.refused);
    EXPECT_LE(st.max_records, 5u);
  }
}

// The compiled list of six servers: busy, down, busy, unknown, busy past
// its limit, and a working one at the end.
TEST_F(E2E, SixServersEndAtTheWorkingOne) {
  DaqSimConfig busy;
  busy.busy = true;
  // The indices follow the order in which the compiled list is tried, 1, 3, 5, 2, 4, 6, and not
  // the server numbers: kServers[2] is SERVER5. The order of starting does not matter.
  start_sim({kServers[0]}, busy);  // SERVER1: busy switch
  start_sim({kServers[2]}, busy);  // SERVER5: busy switch
  DaqSimConfig one;
  one.max_jobs = 1;
  DaqSim* full = start_sim({kServers[4]}, one);  // SERVER4: busy past its limit
  DaqSim* good = start_sim({kServers[5]});       // SERVER6
  // SERVER3 points at a closed port; SERVER2 is in no name table.
  const std::string down =
      std::string("KOR5.DAQ/") + kServers[1] + "=127.0.0.1:" + std::to_string(closed_port());
  publish_names(down);
  EqCall call;
  // Keep SERVER4's one slot in work: a request whose stream nobody reads.
  {
    EqDAQconnect hold(&call, "KOR5");
    ASSERT_EQ(0, hold.set_run_first(1));
    ASSERT_EQ(0, hold.set_run_last(1));
    // Accepting the request takes the slot, and it stays taken after `hold` is destroyed, as the
    // busy answer counted at the end of the test shows.
    ASSERT_EQ(0, hold.connect(cs(full->server_list().c_str())));
  }
  EqDAQconnect c(&call, "KOR5");
  ASSERT_EQ(0, c.set_run_first(2));
  ASSERT_EQ(0, c.set_run_last(2));
  ASSERT_EQ(0, c.add_channel(cs("TRIG.COUNTS")));
  EqDAQdata d(1000, 0);
  fetch_to_end(&c, &d, "");  // the compiled facility list
  const std::vector<daq_connect_attempt>& at = c.get_attempts();
  // Six attempts mean that each server was asked once, with no second pass over the list.
  ASSERT_EQ(6u, at.size());
  // A closed port and a name without an address give the same code, so SERVER3 and SERVER2 cannot
  // be told apart by it.
  const int codes[] = {CON_ERR_BUSY,  CON_ERR_FSEND, CON_ERR_BUSY,
                       CON_ERR_FSEND, CON_ERR_BUSY,  CON_ERR_OK};
  for (int i = 0; i < 6; i++) {
    EXPECT_EQ(server_entry(kServers[i]), at[i].server) << i;
    EXPECT_EQ(codes[i], at[i].code) << i;
  }
  EXPECT_EQ(DAQ_END_OF_DATA, d.get_end_data_status());
  EXPECT_EQ(40, d.get_number_of_entries());
  EXPECT_EQ(40, good->counters().events_sent);
  EXPECT_EQ(1, full->counters().busy);
}

// The simulator ends the stream early, or breaks the framing: the receiver
// ends with the transport's code, having kept what came before.
TEST_F(E2E, BrokenStreamEndsWithTheTransportCode) {
  struct Case {
    const char* what;
    int stop_after, lie_after;
  } cases[] = {{"dropped", 12, -1}, {"lying frame", -1, 7}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    sims_.clear();
    DaqSimConfig cfg;
    cfg.stop_after = k.stop_after;
    cfg.lie_after = k.lie_after;
    DaqSim* sim = start_sim({"DAQ.SERVER1"}, cfg);
    publish_names();
    EqCall call;
    EqDAQconnect c(&call, "KOR5");
    ASSERT_EQ(0, c.set_run_first(1));
    ASSERT_EQ(0, c.set_run_last(1));
    ASSERT_EQ(0, c.add_channel(cs("BPM.X")));
    EqDAQdata d(1000, 0);
    fetch_to_end(&c, &d, sim->server_list().c_str());
    const int end = d.get_end_data_status();
    // Positive codes stand for a broken stream, so this tells the failure from the regular end of
    // data without tying the test to one code for both cases.
    EXPECT_GT(end, 0) << d.get_end_data_status_string();
    // The faults come after 12 and 7 events, and exactly that many must be in the cache: the bad
    // frame adds nothing and removes nothing.
    EXPECT_EQ(k.stop_after >= 0 ? k.stop_after : k.lie_after, d.get_number_of_entries());
  }
}

// Requests the simulator cannot serve get a final reply containing ERROR,
// which ends the negotiation at once with code 4.
TEST_F(E2E, UnservableRequestsGetAnErrorReply) {
  // A null pointer or a run below 1 means that the setting is not made at all. The file case uses
  // run -1, so the request is limited by the file name alone.
  struct Case {
    const char* what;
    const char* exp;
    int run;
    const char* chan;
    const char* file;
    bool error_switch;
    const char* says;
  } cases[] = {
      {"unknown experiment", "petra", 1, nullptr, nullptr, false, "unknown experiment"},
      {"nothing in range", nullptr, 7, nullptr, nullptr, false, "no data"},
      {"no such channel", nullptr, 1, "NO.SUCH", nullptr, false, "channels"},
      {"no such file", nullptr, -1, nullptr, "run00042.kev", false, "files"},
      {"error switch", nullptr, 1, nullptr, nullptr, true, "simulated"},
  };
  DaqSim* sim = start_sim({"DAQ.SERVER1"});
  publish_names();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // All cases share one simulator, so the switch is set on every pass, to false as well as to
    // true.
    sim->set_error(k.error_switch);
    EqCall call;
    EqDAQconnect c(&call, "KOR5");
    if (k.exp) {
      ASSERT_EQ(0, c.set_experiment(cs(k.exp)));
    }
    if (k.run > 0) {
      ASSERT_EQ(0, c.set_run_first(k.run));
      ASSERT_EQ(0, c.set_run_last(k.run));
    }
    if (k.chan) {
      ASSERT_EQ(0, c.add_channel(cs(k.chan)));
    }
    if (k.file) {
      ASSERT_EQ(0, c.add_file(cs(k.file)));
    }
    // The counter runs on over the cases, so only its growth during this one call can be compared.
    const long before = sim->counters().requests;
    EXPECT_EQ(CON_ERR_BAD_RR, c.connect(cs(sim->server_list().c_str())));
    EXPECT_NE(nullptr, strstr(c.get_reply_error(), "ERROR")) << c.get_reply_error();
    EXPECT_NE(nullptr, strstr(c.get_reply_error(), k.says)) << c.get_reply_error();
    EXPECT_EQ(before + 1, sim->counters().requests) << "one pass, no retry";
  }
}

// With `processing` at 3 the reply has to be read at least five times: the first answer, three
// more that say it is not ready, and the final one. The request itself is counted once, which
// shows that waiting repeats the reading and never the request.
TEST_F(E2E, ProcessingAnswersAreReadUntilTheReplyIsReady) {
  DaqSimConfig cfg;
  cfg.processing = 3;
  DaqSim* sim = start_sim({"DAQ.SERVER1"}, cfg);
  publish_names();
  EqCall call;
  EqDAQconnect c(&call, "KOR5");
  ASSERT_EQ(0, c.set_run_first(1));
  ASSERT_EQ(0, c.set_run_last(1));
  ASSERT_EQ(0, c.add_channel(cs("BPM.X")));
  EqDAQdata d(1000, 0);
  fetch_to_end(&c, &d, sim->server_list().c_str());
  EXPECT_EQ(40, d.get_number_of_entries());
  // At least the first answer and three more said "Processing".
  EXPECT_GE(sim->counters().reply_reads, 5);
  EXPECT_EQ(1, sim->counters().requests);
}

}  // namespace
