// EqDAQconnect as a request builder: construction, server lists, setters,
// channels and files, getters, and the release of channel descriptions.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <string>

#include "daq_server_util.h"
#include "eq_daq_connect.h"
#include "kor5_xml.h"
#include "test_support.h"

namespace {

// Six entries joined by colons, in the server order 1, 3, 5, 2, 4, 6. The pieces of the literal
// break in the middle of entries, so an edit has to keep the joined text exact: it is compared
// whole, order included.
const char kDefaultList[] =
    "KOR5.DAQ/DAQ.SERVER1/DAQ.DATA.SVR/:KOR5.DAQ/DAQ.SERVER3/DAQ.DATA.SVR/:KOR5.DAQ/DAQ.SERVER5/"
    "DAQ.DATA.SVR/:KOR5.DAQ/DAQ.SERVER2/DAQ.DATA.SVR/:KOR5.DAQ/DAQ.SERVER4/DAQ.DATA.SVR/:KOR5.DAQ/"
    "DAQ.SERVER6/DAQ.DATA.SVR/";
// Same order and same length as the default list; only the first part of each entry differs.
const char kQoraList[] =
    "QORA.DAQ/DAQ.SERVER1/DAQ.DATA.SVR/:QORA.DAQ/DAQ.SERVER3/DAQ.DATA.SVR/:QORA.DAQ/DAQ.SERVER5/"
    "DAQ.DATA.SVR/:QORA.DAQ/DAQ.SERVER2/DAQ.DATA.SVR/:QORA.DAQ/DAQ.SERVER4/DAQ.DATA.SVR/:QORA.DAQ/"
    "DAQ.SERVER6/DAQ.DATA.SVR/";

// The setters take a plain char*, which c_str() cannot give. The pointer holds only while the
// string lives and is not resized. For an empty string it points at the terminator, so the callee
// sees an empty text and not null.
char* cs(std::string& s) { return &s[0]; }

TEST(BuilderTest, ConstructionDrawsTheIdFromTimeAndTheProcessId) {
  aftest::ScopedEnv e("KOR5_DAQ_SERVERS", nullptr);
  // The id is expected to hold the first number drawn after seeding with the process id. Seeding
  // the same way here gives that number in advance; another rand() call between these two lines
  // would break the match.
  srand(getpid());
  // The mask 0x3EF is 1023 without bit 4, so r lies between 0 and 1007, as the two checks below
  // confirm.
  int r = rand() & 0x3EF;
  // The clock is read on both sides of the construction, so a second that ticks over in between
  // still leaves the id less r within the two readings.
  time_t t0 = time(nullptr);
  EqCall call;
  EqDAQconnect c(&call, "KOR5");
  time_t t1 = time(nullptr);
  EXPECT_EQ(r & 0x10, 0);
  EXPECT_LE(r, 1007);
  daq_server_request* q = c.get_server_request();
  // Both sides are signed before the subtraction, so that the comparison with the clock is not
  // made in unsigned arithmetic.
  EXPECT_GE(static_cast<long>(q->id) - r, static_cast<long>(t0));
  EXPECT_LE(static_cast<long>(q->id) - r, static_cast<long>(t1));
  // The rest of the request is clean.
  EXPECT_STREQ(q->exp, "linac");
  EXPECT_EQ(q->run_first, -1);
  EXPECT_EQ(q->scan_mode, 15);
  EXPECT_EQ(q->req_type, 1);
  EXPECT_EQ(c.get_server_reply()->stat.t_start_sec, -1);
  EXPECT_EQ(c.get_chan_list(nullptr), 0u);
}

// The variable wins whenever it is set, even to an empty text, which then is the list. Without it
// only the exact name QORA selects the second list: a longer, shorter or lower-case name, or null,
// gets the default.
TEST(BuilderTest, ServerListComesFromTheEnvironmentOrTheFacility) {
  struct Case {
    const char* env;  // null: KOR5_DAQ_SERVERS unset
    const char* linac;
    const char* list;
  } cases[] = {
      {nullptr, "KOR5", kDefaultList},
      {nullptr, "QORA", kQoraList},
      {nullptr, "QORA2", kDefaultList},
      {nullptr, "QOR", kDefaultList},
      {nullptr, "qora", kDefaultList},
      {nullptr, nullptr, kDefaultList},
      {"", "QORA", ""},
      {"A/B/C/:D/E/F", "QORA", "A/B/C/:D/E/F"},
  };
  for (const Case& k : cases) {
    // Has to come before the construction below, which is when the list is chosen.
    aftest::ScopedEnv e("KOR5_DAQ_SERVERS", k.env);
    EqCall call;
    EqDAQconnect c(&call, k.linac);
    ASSERT_NE(c.get_server_names(), nullptr);
    EXPECT_STREQ(c.get_server_names(), k.list)
        << (k.env ? k.env : "(unset)") << " " << (k.linac ? k.linac : "(null)");
  }
  // Each entry has 34 characters, and six entries with five colons give 6 * 34 + 5 = 209.
  EXPECT_EQ(strlen(kDefaultList), 209u);
  EXPECT_EQ(strlen(kQoraList), 209u);
}

TEST(BuilderTest, RepeatedInitStartsAfreshAndKeepsTheId) {
  aftest::ScopedEnv e("KOR5_DAQ_SERVERS", nullptr);
  EqCall call;
  EqDAQconnect c(&call, "KOR5");
  unsigned id = c.get_server_request()->id;
  std::string ch = "CH@1@2";
  std::string f = "file.dat";
  ASSERT_EQ(c.add_channel(cs(ch)), 0);
  ASSERT_EQ(c.add_file(cs(f)), 0);
  std::vector<chan_descr_2010*>* vc = nullptr;
  // Hands out the address of the object's own vector, so the description pushed next belongs to
  // the object and is not deleted here.
  c.get_chan_list(&vc);
  vc->push_back(new chan_descr_2010);
  c.init("QORA");  // the old list and description are released (asan checks)
  EXPECT_STREQ(c.get_server_names(), kQoraList);
  EXPECT_EQ(c.get_server_request()->chan_list.size(), 0u);
  EXPECT_EQ(c.get_server_request()->file_list.size(), 0u);
  EXPECT_EQ(c.get_server_request()->id, id);
  EXPECT_EQ(c.get_chan_list(nullptr), 0u);
}

// The limit is the size of the field less one for the terminator: a 32-byte field takes 31
// characters and refuses 32. A refusal returns -1 and leaves the field as it was; nothing is cut
// to fit.
TEST(BuilderTest, TextSettersTakeWholeTextsThatFit) {
  aftest::ScopedEnv e("KOR5_DAQ_SERVERS", nullptr);
  EqCall call;
  EqDAQconnect c(&call, nullptr);
  daq_server_request* q = c.get_server_request();
  struct Case {
    const char* what;
    // The parameter type in this pointer picks the text form of set_start_time and set_stop_time,
    // which also have an integer form.
    int (EqDAQconnect::*set)(char*);
    char* field;
    size_t size;
  } cases[] = {
      {"start", &EqDAQconnect::set_start_time, q->t_start, 32},
      {"stop", &EqDAQconnect::set_stop_time, q->t_stop, 32},
      {"exp", &EqDAQconnect::set_experiment, q->exp, 32},
      {"ddir", &EqDAQconnect::set_data_dir, q->ddir, 1024},
      {"cdir", &EqDAQconnect::set_ctl_dir, q->cdir, 1024},
      {"conf", &EqDAQconnect::set_conf_file, q->conf_file, 1024},
  };
  for (const Case& k : cases) {
    std::string longest(k.size - 1, 'a');
    std::string too_long(k.size, 'b');
    std::string empty;
    // A copy, not the pointer, since the field itself is about to change. It is not empty for
    // every row: the experiment starts as "linac".
    std::string before = k.field;
    EXPECT_EQ((c.*k.set)(nullptr), -1) << k.what;
    EXPECT_EQ((c.*k.set)(cs(empty)), -1) << k.what;
    EXPECT_EQ(k.field, before) << k.what;
    EXPECT_EQ((c.*k.set)(cs(longest)), 0) << k.what;
    EXPECT_EQ(k.field, longest) << k.what;
    EXPECT_EQ((c.*k.set)(cs(too_long)), -1) << k.what;
    EXPECT_EQ(k.field, longest) << k.what;  // unchanged by the refusal
    // A short text after the longest one shows that the terminator is written too; without it the
    // field would still read as "x" followed by the old letters.
    std::string shorter = "x";
    EXPECT_EQ((c.*k.set)(cs(shorter)), 0) << k.what;
    EXPECT_EQ(k.field, shorter) << k.what;
  }
  // The seconds fields are apart from the texts.
  EXPECT_EQ(q->t_start_sec, 0);
  EXPECT_EQ(q->t_stop_sec, 0);
}

TEST(BuilderTest, DefaultExperimentStaysWhenARefusedNameComes) {
  aftest::ScopedEnv e("KOR5_DAQ_SERVERS", nullptr);
  EqCall call;
  EqDAQconnect c(&call, nullptr);
  // One character more than the 31 that fit.
  std::string name32(32, 'e');
  EXPECT_EQ(c.set_experiment(cs(name32)), -1);
  EXPECT_STREQ(c.get_server_request()->exp, "linac");
}

// The rows run in order on one object, so a refused value has to leave what the row before it set:
// "comm 3" is refused and the mode stays 2 from "comm 2". Moving rows changes what they prove.
TEST(BuilderTest, NumberSettersAndTheirBounds) {
  aftest::ScopedEnv e("KOR5_DAQ_SERVERS", nullptr);
  EqCall call;
  EqDAQconnect c(&call, nullptr);
  daq_server_request* q = c.get_server_request();
  struct Case {
    const char* what;
    int (EqDAQconnect::*set)(int);
    int* field;
    int value;
    int result;
  } cases[] = {
      {"start 0", &EqDAQconnect::set_start_time, &q->t_start_sec, 0, -1},
      {"start -1", &EqDAQconnect::set_start_time, &q->t_start_sec, -1, -1},
      {"start 1", &EqDAQconnect::set_start_time, &q->t_start_sec, 1, 0},
      {"stop 0", &EqDAQconnect::set_stop_time, &q->t_stop_sec, 0, -1},
      {"stop 1700000000", &EqDAQconnect::set_stop_time, &q->t_stop_sec, 1700000000, 0},
      {"run_first 0", &EqDAQconnect::set_run_first, &q->run_first, 0, -1},
      {"run_first 1", &EqDAQconnect::set_run_first, &q->run_first, 1, 0},
      {"run_last -3", &EqDAQconnect::set_run_last, &q->run_last, -3, -1},
      {"run_last 9", &EqDAQconnect::set_run_last, &q->run_last, 9, 0},
      {"comm 0", &EqDAQconnect::set_comm_mode, &q->comm_mode, 0, -1},
      {"comm 2", &EqDAQconnect::set_comm_mode, &q->comm_mode, 2, 0},
      {"comm 3", &EqDAQconnect::set_comm_mode, &q->comm_mode, 3, -1},
      {"comm 1", &EqDAQconnect::set_comm_mode, &q->comm_mode, 1, 0},
      {"type 0", &EqDAQconnect::set_request_type, &q->req_type, 0, -1},
      {"type 2", &EqDAQconnect::set_request_type, &q->req_type, 2, 0},
      {"type 3", &EqDAQconnect::set_request_type, &q->req_type, 3, 0},
      {"type 4", &EqDAQconnect::set_request_type, &q->req_type, 4, -1},
      {"type 1", &EqDAQconnect::set_request_type, &q->req_type, 1, 0},
      {"scan 99", &EqDAQconnect::set_scan_mode, &q->scan_mode, 99, 0},
      {"scan -7", &EqDAQconnect::set_scan_mode, &q->scan_mode, -7, 0},
  };
  for (const Case& k : cases) {
    int before = *k.field;
    EXPECT_EQ((c.*k.set)(k.value), k.result) << k.what;
    EXPECT_EQ(*k.field, k.result == 0 ? k.value : before) << k.what;
  }
  // The last row of the table set this, so a scan row added after it changes the expected value.
  EXPECT_EQ(c.get_scan_mode(), -7);
  EXPECT_STREQ(q->t_start, "");  // the integer form leaves the text alone
}

// Expected channel parameters, in the order in which the @ fields of a channel text fill them. A
// value of -1 means that the parameter was not given.
struct Prms {
  int start, length, inc, func;
  float tstart, tlength, tinc;
};

void expect_prms(const daq_channel_entry* e, const Prms& p, const std::string& what) {
  EXPECT_EQ(e->prms.start, p.start) << what;
  EXPECT_EQ(e->prms.length, p.length) << what;
  EXPECT_EQ(e->prms.inc, p.inc) << what;
  EXPECT_EQ(e->prms.func, p.func) << what;
  EXPECT_FLOAT_EQ(e->prms.tstart, p.tstart) << what;
  EXPECT_FLOAT_EQ(e->prms.tlength, p.tlength) << what;
  EXPECT_FLOAT_EQ(e->prms.tinc, p.tinc) << what;
}

TEST(BuilderTest, ChannelFieldsAfterAtSigns) {
  aftest::ScopedEnv e("KOR5_DAQ_SERVERS", nullptr);
  struct Case {
    const char* text;
    const char* name;
    Prms p;
  } cases[] = {
      {"X", "X", {-1, -1, -1, -1, -1, -1, -1}},
      {"X@5", "X", {5, -1, -1, -1, -1, -1, -1}},
      {"X@T1.5@20", "X", {-1, 20, -1, -1, 1.5f, -1, -1}},
      {"X@1@2@3@4@5", "X", {1, 2, 3, 4, -1, -1, -1}},
      {"X@abc", "X", {-1, -1, -1, -1, -1, -1, -1}},
      {"X@@7", "X", {-1, 7, -1, -1, -1, -1, -1}},
      {"X@T@T2.5", "X", {-1, -1, -1, -1, -1, 2.5f, -1}},
      {"X@0@T0.25@T0.5@9", "X", {0, -1, -1, 9, -1, 0.25f, 0.5f}},
      {"X@1@2@3@T4", "X", {1, 2, 3, -1, -1, -1, -1}},  // func has no time form
      {"X@12junk@-3", "X", {12, -3, -1, -1, -1, -1, -1}},
      {"A/B:C@ 8", "A/B:C", {8, -1, -1, -1, -1, -1, -1}},
      {"@5", "", {5, -1, -1, -1, -1, -1, -1}},
      {"X@", "X", {-1, -1, -1, -1, -1, -1, -1}},
  };
  EqCall call;
  EqDAQconnect c(&call, nullptr);
  for (const Case& k : cases) {
    // This string is gone after each pass, yet the names are read after the loop, so an entry has
    // to hold its own copy.
    std::string s = k.text;
    ASSERT_EQ(c.add_channel(cs(s)), 0) << k.text;
  }
  const std::vector<daq_channel_entry*>& l = c.get_server_request()->chan_list;
  // Entry i is matched with row i below, so the counts have to agree before the loop indexes the
  // table.
  ASSERT_EQ(l.size(), sizeof cases / sizeof cases[0]);
  for (size_t i = 0; i < l.size(); i++) {
    EXPECT_STREQ(l[i]->name, cases[i].name) << cases[i].text;
    expect_prms(l[i], cases[i].p, cases[i].text);
  }
  std::string empty;
  EXPECT_EQ(c.add_channel(nullptr), -1);
  EXPECT_EQ(c.add_channel(cs(empty)), -1);
  EXPECT_EQ(c.add_channel(nullptr, 3), -1);
  EXPECT_EQ(c.add_channel(cs(empty), 1.0f, 2.0f), -1);
  // The reference still shows the live list: none of the four refused calls added an entry.
  EXPECT_EQ(l.size(), sizeof cases / sizeof cases[0]);
}

// The arguments come as length, start, inc, func, not in the order of Prms: (10, 3, 2, 7) gives
// start 3 and length 10. Float arguments fill tlength, tstart and tinc, while func stays an
// integer. These forms do not split the name at its @ signs.
TEST(BuilderTest, ChannelOverloadsSetTheirParametersAndTakeTheNameWhole) {
  aftest::ScopedEnv e("KOR5_DAQ_SERVERS", nullptr);
  EqCall call;
  EqDAQconnect c(&call, nullptr);
  std::string n = "CH@1@2";
  ASSERT_EQ(c.add_channel(cs(n), 10), 0);
  // The f suffix is needed: a double converts equally well to int and to float, so the call would
  // be ambiguous.
  ASSERT_EQ(c.add_channel(cs(n), 2.5f), 0);
  ASSERT_EQ(c.add_channel(cs(n), 10, 3), 0);
  ASSERT_EQ(c.add_channel(cs(n), 2.5f, 0.5f), 0);
  ASSERT_EQ(c.add_channel(cs(n), 10, 3, 2), 0);
  ASSERT_EQ(c.add_channel(cs(n), 2.5f, 0.5f, 0.125f), 0);
  ASSERT_EQ(c.add_channel(cs(n), 10, 3, 2, 7), 0);
  ASSERT_EQ(c.add_channel(cs(n), 2.5f, 0.5f, 0.125f, 7), 0);
  // One row for each call above, in the same order; the loop below pairs them by index.
  Prms want[] = {
      {-1, 10, -1, -1, -1, -1, -1}, {-1, -1, -1, -1, -1, 2.5f, -1},
      {3, 10, -1, -1, -1, -1, -1},  {-1, -1, -1, -1, 0.5f, 2.5f, -1},
      {3, 10, 2, -1, -1, -1, -1},   {-1, -1, -1, -1, 0.5f, 2.5f, 0.125f},
      {3, 10, 2, 7, -1, -1, -1},    {-1, -1, -1, 7, 0.5f, 2.5f, 0.125f},
  };
  const std::vector<daq_channel_entry*>& l = c.get_server_request()->chan_list;
  ASSERT_EQ(l.size(), 8u);
  for (size_t i = 0; i < l.size(); i++) {
    EXPECT_STREQ(l[i]->name, "CH@1@2") << i;
    EXPECT_NE(l[i]->name, n.c_str());
    expect_prms(l[i], want[i], "overload " + std::to_string(i));
  }
}

TEST(BuilderTest, FilesKeepTheirOrderAndDuplicates) {
  aftest::ScopedEnv e("KOR5_DAQ_SERVERS", nullptr);
  EqCall call;
  EqDAQconnect c(&call, nullptr);
  std::string a = "a.dat", b = "b.dat", empty;
  EXPECT_EQ(c.add_file(cs(a)), 0);
  EXPECT_EQ(c.add_file(cs(b)), 0);
  EXPECT_EQ(c.add_file(cs(a)), 0);
  EXPECT_EQ(c.add_file(nullptr), -1);
  EXPECT_EQ(c.add_file(cs(empty)), -1);
  const std::vector<char*>& l = c.get_server_request()->file_list;
  ASSERT_EQ(l.size(), 3u);
  EXPECT_STREQ(l[0], "a.dat");
  EXPECT_STREQ(l[1], "b.dat");
  EXPECT_STREQ(l[2], "a.dat");
  // The entry is a copy, so the caller may change or free its text afterwards.
  EXPECT_NE(l[0], a.c_str());
}

TEST(BuilderTest, ErrorTexts) {
  aftest::ScopedEnv e("KOR5_DAQ_SERVERS", nullptr);
  EqCall call;
  EqDAQconnect c(&call, nullptr);
  // Codes 0 to 8 have a text of their own. Those tried outside that range, negative ones included,
  // give "Unknown" and not null.
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {0, "Ok"},
      {1, "Failed to send request"},
      {2, "Failed to get reqply via request"},
      {3, "Failed to parse reply via request"},
      {4, "Cannot proceed with the request due to BAD reply"},
      {5, "Requests are different"},
      {6, "Failed to get reply"},
      {7, "Failed to parse reply"},
      {8, "Got BAD reply"},
      {9, "Unknown"},
      {12, "Unknown"},
      {13, "Unknown"},
      {14, "Unknown"},
      {-1, "Unknown"},
      {-2, "Unknown"},
  };
  for (const Case& k : cases) EXPECT_STREQ(c.get_error(k.code), k.text) << k.code;
}

// Request seconds come first, then the request text, then the reply's seconds, and 0 if none is
// usable. The text is midnight one day after the epoch, hence 86400 when read as UTC. With -5
// seconds, no text and 900 in the reply, the start skips to 900 while the stop returns -5.
TEST(BuilderTest, StartAndStopTimesFallBackInOrder) {
  aftest::ScopedEnv e("KOR5_DAQ_SERVERS", nullptr);
  struct Case {
    const char* what;
    int req_sec;
    const char* req_text;
    int reply_sec;
    time_t start;
    time_t stop;
  } cases[] = {
      {"seconds first", 500, "1970-1-2T0:0:0", 900, 500, 500},
      {"text next", 0, "1970-1-2T0:0:0", 900, 86400, 86400},
      {"reply last", 0, "", 900, 900, 900},
      {"bad text, reply", 0, "garbage", 900, 900, 900},
      {"nothing", 0, "", -1, 0, 0},
      {"negative seconds", -5, "", 900, 900, -5},  // stop takes any non-zero
  };
  for (const Case& k : cases) {
    EqCall call;
    EqDAQconnect c(&call, nullptr);
    daq_server_request* q = c.get_server_request();
    daq_server_reply* r = c.get_server_reply();
    // The fields are written directly because the setters refuse zero seconds and empty texts,
    // which these cases need.
    q->t_start_sec = q->t_stop_sec = k.req_sec;
    snprintf(q->t_start, sizeof q->t_start, "%s", k.req_text);
    snprintf(q->t_stop, sizeof q->t_stop, "%s", k.req_text);
    r->stat.t_start_sec = r->stat.t_stop_sec = k.reply_sec;
    EXPECT_EQ(c.get_start_time(), k.start) << k.what;
    EXPECT_EQ(c.get_stop_time(), k.stop) << k.what;
  }
}

TEST(BuilderTest, GettersPointIntoRequestAndReply) {
  aftest::ScopedEnv e("KOR5_DAQ_SERVERS", nullptr);
  EqCall call;
  EqDAQconnect c(&call, nullptr);
  daq_server_reply* r = c.get_server_reply();
  // Addresses are compared, not contents: the getters give a live view into the reply, so what
  // they return lasts no longer than the object.
  EXPECT_EQ(c.get_file_list(), &r->stat.file_list);
  EXPECT_EQ(c.get_not_found_file_list(), &r->stat.nf_file_list);
  EXPECT_EQ(c.get_not_found_chan_list(), &r->stat.nf_chan_list);
  EXPECT_EQ(c.get_reply_error(), r->reason);
  EXPECT_FALSE(c.if_just_get_chan_list());
  c.set_request_type(KOR5_DAQ_REQ_CHAN_LIST);
  EXPECT_TRUE(c.if_just_get_chan_list());
  std::vector<chan_descr_2010*>* vc = nullptr;
  EXPECT_EQ(c.get_chan_list(&vc), 0u);
  ASSERT_NE(vc, nullptr);
  vc->push_back(new chan_descr_2010);
  EXPECT_EQ(c.get_chan_list(nullptr), 1u);
}

TEST(BuilderTest, HostAndPortOnlyFromAValidReply) {
  aftest::ScopedEnv e("KOR5_DAQ_SERVERS", nullptr);
  EqCall call;
  EqDAQconnect c(&call, nullptr);
  daq_server_reply* r = c.get_server_reply();
  r->port = 5123;
  snprintf(r->host, sizeof r->host, "127.0.0.1");
  char* host = nullptr;
  int port = -1;
  EXPECT_EQ(c.get_server_host_port(&host, &port), 0);
  EXPECT_EQ(port, 5123);
  ASSERT_NE(host, nullptr);
  EXPECT_STREQ(host, "127.0.0.1");
  // A reply that fails its check hands nothing out, and the result is 0.
  r->request.run_first = 9;
  r->request.run_last = 3;
  // Cleared again so that values left from the first call cannot be taken for the result of the
  // second. As both calls return 0, a caller can tell them apart only by the outputs.
  host = nullptr;
  port = -1;
  EXPECT_EQ(c.get_server_host_port(&host, &port), 0);
  EXPECT_EQ(port, -1);
  EXPECT_EQ(host, nullptr);
}

TEST(BuilderTest, DestructorReleasesDescriptionsButNotMismatchedBits) {
  aftest::ScopedEnv e("KOR5_DAQ_SERVERS", nullptr);
  // Made outside the lambda so that the pointers outlive the object and can be read after its
  // destructor has run.
  bit_descr* kept1 = new bit_descr{1, "b1", "kept"};
  bit_descr* kept2 = new bit_descr{2, "b2", "kept"};
  std::string out = aftest::capture_stdout([&] {
    // The object lives inside the lambda so that its destructor, and the message it prints, fall
    // within the capture.
    EqCall call;
    EqDAQconnect c(&call, nullptr);
    std::vector<chan_descr_2010*>* vc = nullptr;
    c.get_chan_list(&vc);
    chan_descr_2010* good = new chan_descr_2010;
    // The count agrees with the two bits pushed next, so the destructor frees them along with the
    // description.
    good->nbits = 2;
    good->bits.push_back(new bit_descr{0, "a", ""});
    good->bits.push_back(new bit_descr{1, "b", ""});
    chan_descr_2010* odd = new chan_descr_2010;
    // The count says 0 while two bits are listed. The destructor reports this and does not free
    // the bits.
    odd->nbits = 0;
    odd->bits.push_back(kept1);
    odd->bits.push_back(kept2);
    vc->push_back(good);
    vc->push_back(odd);
    vc->push_back(new chan_descr_2010);  // no bits at all: no message
  });
  // The exact text also shows that only one of the three descriptions caused a message.
  EXPECT_EQ(out, "ERROR: bits = 0, but bits.size()=2 > 0\n");
  // Left alone, so still ours to read and free.
  EXPECT_STREQ(kept1->descr, "kept");
  EXPECT_EQ(kept2->bit, 2);
  // The destructor left these two to the test; had it freed them as well, this would be a double
  // delete.
  delete kept1;
  delete kept2;
}

}  // namespace
