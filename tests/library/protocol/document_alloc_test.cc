// Running out of memory while the request and reply documents are written
// or read. For the writers every allocation through operator new of the
// call in turn fails, and each time the call either gives the fault-free
// document or null with the text it was given back as it was. Nothing
// throws, and the sanitizer build sees no leak.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "failing_new.h"
#include "kor5_xml.h"
#include "protocol_fixtures.h"

namespace {

using aftest::push;
using aftest::Rep;
using aftest::Req;

void fill_request(daq_server_request* q) {
  q->id = 31;
  AF_SET(q->t_start, "2024-3-15T8:30:0");
  q->t_stop_sec = 1710495000;
  AF_SET(q->ddir, "/daq/data/with/a/path/longer/than/a/short/string/holds");
  AF_SET(q->cdir, "/daq/cat/");
  AF_SET(q->conf_file, "conf & <more>");
  q->req_type = 2;
  q->comm_mode = 1;
  daq_channel_entry* e = static_cast<daq_channel_entry*>(calloc(1, sizeof(daq_channel_entry)));
  e->name = strdup("LINAC/TOROID/CURRENT \"quoted\"");
  e->prms.start = 2;
  e->prms.length = 100;
  e->prms.inc = 1;
  e->prms.func = -1;
  e->prms.tstart = -1.0f;
  e->prms.tlength = 2.5f;
  e->prms.tinc = -1.0f;
  q->chan_list.push_back(e);
  push(q->file_list, "run_0001.dat");
}

void fill_reply(daq_server_reply* r) {
  fill_request(&r->request);
  r->port = 5001;
  AF_SET(r->host, "daq-host.example");
  AF_SET(r->reason, "Data ready");
  r->stat.events = 42;
  push(r->stat.nf_chan_list, "NO/SUCH/CHANNEL");
  push(r->stat.file_list, "run_0001.dat");
}

struct Descr {
  std::vector<chan_descr_2010*> v;
  Descr() {
    for (const char* name : {"LINAC/TOROID/CURRENT", "LINAC/BPM/X"}) {
      chan_descr_2010* d = new chan_descr_2010();
      snprintf(d->name, sizeof d->name, "%s", name);
      snprintf(d->units, sizeof d->units, "mA");
      snprintf(d->type_name, sizeof d->type_name, "float");
      d->dtype = 7;
      d->length = 1;
      v.push_back(d);
    }
  }
  ~Descr() { free_chan_descr_list(&v); }
};

// What the writers write, made before the switch is set.
struct Records {
  Records() { fill_reply(r.get()); }
  Rep r;
  Descr d;
};

// One writer: fills `out` (which holds what the case starts it with) and
// returns the writer's result.
struct Writer {
  const char* name;  // of the case
  const char* what;
  const char* start;  // what `out` holds before the call
  bool keeps_start;   // whether a failed call gives that back (else empty)
  std::function<char*(std::string&, Records&)> write;
};

class WriterOutOfMemory : public ::testing::TestWithParam<Writer> {
 protected:
  aftest::ScopedEnv cat_{"KOR5_RUN_CATALOG_DIR", "/daq/test/adm/"};
};

TEST_P(WriterOutOfMemory, EachFailureGivesNullAndTheOldTextOrTheWholeDocument) {
  const Writer& w = GetParam();
  Records rec;
  std::string want = w.start;
  ASSERT_NE(w.write(want, rec), nullptr);
  ASSERT_GT(want.size(), strlen(w.start) + 40) << w.what;
  const std::string after_failure = w.keeps_start ? w.start : "";
  const std::string msg = std::string(w.what) + "() ran out of memory\n";
  long k = 0;
  for (;; k++) {
    std::string out = w.start;
    out.reserve(0);  // no room to spare: the first append must allocate
    char* r = nullptr;
    bool threw = false, failed = false;
    std::string printed = aftest::capture_stdout([&] {
      aftest::fail_allocation(k);
      try {
        r = w.write(out, rec);
      } catch (...) {
        threw = true;
      }
      aftest::fail_allocation(-1);
      failed = aftest::allocation_failed();
    });
    ASSERT_FALSE(threw) << w.what << " k=" << k;
    if (r == nullptr) {
      EXPECT_TRUE(failed) << w.what << " k=" << k;
      EXPECT_EQ(printed, msg) << w.what << " k=" << k;
      EXPECT_EQ(out, after_failure) << w.what << " k=" << k;
    } else {
      EXPECT_EQ(r, out.c_str()) << w.what << " k=" << k;
      EXPECT_EQ(out, want) << w.what << " k=" << k;
    }
    if (!failed) break;
    ASSERT_LT(k, 10000) << "the call never ends without a failure";
  }
  EXPECT_GT(k, 0) << w.what;
}

char* write_request(std::string& out, Records& rec, int how) {
  return create_xml_daq_request(&rec.r->request, out, how);
}

char* write_reply(std::string& out, Records& rec, bool descriptions) {
  return create_xml_daq_reply(rec.r.get(), out, descriptions ? &rec.d.v : nullptr);
}

char* write_simple(std::string& out, bool port) {
  static char info[] = "Processing the request of a long status text";
  return port ? get_simple_reply_with_port(info, out, 17, 4321) : get_simple_reply(info, out, 17);
}

const char kBegun[] = "<DAQREP>\n<Something already=\"written before the element\"/>\n";

INSTANTIATE_TEST_SUITE_P(
    Writers, WriterOutOfMemory,
    ::testing::Values(Writer{"RequestDocument", "create_xml_daq_request", kBegun, false,
                             [](std::string& o, Records& r) { return write_request(o, r, 1); }},
                      Writer{"RequestElementAppended", "create_xml_daq_request", kBegun, true,
                             [](std::string& o, Records& r) { return write_request(o, r, 0); }},
                      Writer{"Reply", "create_xml_daq_reply", kBegun, false,
                             [](std::string& o, Records& r) { return write_reply(o, r, false); }},
                      Writer{"ReplyWithDescriptions", "create_xml_daq_reply", kBegun, false,
                             [](std::string& o, Records& r) { return write_reply(o, r, true); }},
                      Writer{"SimpleReply", "get_simple_reply", kBegun, false,
                             [](std::string& o, Records&) { return write_simple(o, false); }},
                      Writer{"SimpleReplyWithPort", "get_simple_reply_with_port", kBegun, false,
                             [](std::string& o, Records&) { return write_simple(o, true); }}),
    [](const ::testing::TestParamInfo<Writer>& i) { return std::string(i.param.name); });

// The reply reader works on a copy of the document (its first allocation):
// when that copy cannot be made the read fails as a failed test does, and
// the reply is not touched. (Later allocations are the XML parser's, which
// does not survive a failing operator new.)
TEST(ReaderOutOfMemory, ReplyWhoseCopyCannotBeMadeGivesMinusOne) {
  aftest::ScopedEnv cat{"KOR5_RUN_CATALOG_DIR", "/daq/test/adm/"};
  Records rec;
  std::string doc;
  ASSERT_NE(create_xml_daq_reply(rec.r.get(), doc, nullptr), nullptr);
  {
    Rep r;
    ASSERT_EQ(parse_daq_reply(&doc[0], r.get(), nullptr), 0);
    EXPECT_EQ(r->port, 5001);
  }
  Rep r;
  AF_SET(r->reason, "untouched");
  int rc = 99;
  bool threw = false;
  std::string printed = aftest::capture_stdout([&] {
    aftest::fail_allocation(0);
    try {
      rc = parse_daq_reply(&doc[0], r.get(), nullptr);
    } catch (...) {
      threw = true;
    }
    aftest::fail_allocation(-1);
  });
  EXPECT_FALSE(threw);
  EXPECT_TRUE(aftest::allocation_failed());
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(printed, "parse_daq_reply() ran out of memory\n");
  EXPECT_STREQ(r->reason, "untouched");
  EXPECT_EQ(r->port, 0);
}

}  // namespace
