// The request/reply protocol against the parser's own cost.
//
// Our figure: the time to read a document with the protocol (and, in the
// write_read cases, to write it first), through the XML helper library.
// The limit: a bare Xerces-C++ progressive parse (parseFirst/parseNext) of
// the same text with a handler that does nothing and the same reader
// settings, with the platform already up: the best the machine does for
// reading the document. Warm cases hold the platform for ours too (as an
// application that takes the platform hold does); goal: the helper library
// and the protocol add at most 25%. Cold cases bring the platform up and
// down per document, as a library call without a hold does, and show what
// that costs (no goal). The helper library's readers take their memory
// from a cache of their thread's; the limit parses with Xerces' own memory
// manager, as a program that calls Xerces directly does. The same_memory
// cases give the limit the same cache, so that they show what the helper
// library and the protocol add to the parse alone (no goal).
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/framework/XMLPScanToken.hpp>
#include <xercesc/sax2/DefaultHandler.hpp>
#include <xercesc/sax2/SAX2XMLReader.hpp>
#include <xercesc/sax2/XMLReaderFactory.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLUni.hpp>

#include "bench_report.h"
#include "daq_server_util.h"
#include "kor5_xml.h"
#include "kor5_xml_sax.h"

namespace {

using namespace xercesc;

const double kGoal = 1.25;
const int kRounds = 7;     // alternating rounds of ours and the limit
const int kPerRound = 40;  // documents per round

void add_chan(daq_server_request* r, const char* name, int start, int length) {
  daq_channel_entry* e = static_cast<daq_channel_entry*>(calloc(1, sizeof(daq_channel_entry)));
  e->name = strdup(name);
  e->prms = {start, -1, length, -1, -1.0f, -1.0f, -1.0f};
  r->chan_list.push_back(e);
}

// A typical request: a time range, a handful of channels, two files.
void typical_request(daq_server_request* r) {
  clean_request(r);
  r->id = 4711;
  snprintf(r->t_start, sizeof r->t_start, "2024-3-15T8:30:0");
  snprintf(r->t_stop, sizeof r->t_stop, "2024-3-15T9:0:0");
  snprintf(r->ddir, sizeof r->ddir, "/daq/kor5/linac/");
  snprintf(r->cdir, sizeof r->cdir, "/daq/kor5/adm/");
  char name[64];
  for (int i = 0; i < 8; ++i) {
    snprintf(name, sizeof name, "LINAC/BPM%d/X", i + 1);
    add_chan(r, name, i == 0 ? 0 : -1, i == 0 ? 100 : -1);
  }
  r->file_list.push_back(strdup("/daq/kor5/linac/run_00012.raw"));
  r->file_list.push_back(strdup("/daq/kor5/linac/run_00013.raw"));
}

// A full reply: statistics with 20 found files, not-found lists, and the
// descriptions of the 8 channels of a channel-list request.
void full_reply(daq_server_reply* rep, std::vector<chan_descr_2010*>* descr) {
  clean_reply(rep);
  typical_request(&rep->request);
  rep->request.req_type = KOR5_DAQ_REQ_CHAN_LIST;
  rep->port = 40123;
  snprintf(rep->host, sizeof rep->host, "daqsrv1.example");
  snprintf(rep->reason, sizeof rep->reason, "OK");
  rep->stat.t_start_sec = 1710487800;
  rep->stat.t_stop_sec = 1710489600;
  rep->stat.files = 20;
  rep->stat.fids = 20;
  rep->stat.events = 18000;
  rep->stat.data_loc = 0x11;
  rep->stat.avail = 2;
  char name[128];
  for (int i = 0; i < 20; ++i) {
    snprintf(name, sizeof name, "/daq/kor5/linac/run_%05d.raw", 12 + i);
    rep->stat.file_list.push_back(strdup(name));
  }
  rep->stat.nf_chan_list.push_back(strdup("LINAC/BPM99/X"));
  rep->stat.nf_file_list.push_back(strdup("/daq/kor5/linac/run_00099.raw"));
  for (int i = 0; i < 8; ++i) {
    chan_descr_2010* d = new chan_descr_2010();
    snprintf(d->name, sizeof d->name, "LINAC/BPM%d/X", i + 1);
    snprintf(d->type_name, sizeof d->type_name, "float");
    snprintf(d->units, sizeof d->units, "mm");
    snprintf(d->descr, sizeof d->descr, "horizontal beam position %d", i + 1);
    d->dtype = 7;
    d->length = 1;
    d->rate = 10.0f;
    descr->push_back(d);
  }
}

// --- the limit: a bare progressive parse ---

class NullHandler : public DefaultHandler {};

// `memory`: where the reader takes its memory from (null: Xerces' own).
bool bare_parse(const std::string& text, MemoryManager* memory = nullptr) {
  XMLPlatformUtils::Initialize();
  bool ok = true;
  {
    NullHandler h;
    SecurityManager sm;
    sm.setEntityExpansionLimit(100);
    SAX2XMLReader* r = memory != nullptr ? XMLReaderFactory::createXMLReader(memory)
                                         : XMLReaderFactory::createXMLReader();
    r->setFeature(XMLUni::fgSAX2CoreNameSpaces, false);
    r->setFeature(XMLUni::fgSAX2CoreNameSpacePrefixes, false);
    r->setFeature(XMLUni::fgSAX2CoreValidation, false);
    r->setFeature(XMLUni::fgXercesSchema, false);
    r->setFeature(XMLUni::fgXercesLoadExternalDTD, false);
    r->setFeature(XMLUni::fgXercesLoadSchema, false);
    r->setFeature(XMLUni::fgXercesDisableDefaultEntityResolution, true);
    r->setProperty(XMLUni::fgXercesSecurityManager, &sm);
    r->setContentHandler(&h);
    r->setErrorHandler(&h);
    r->setEntityResolver(&h);
    MemBufInputSource src(reinterpret_cast<const XMLByte*>(text.data()), text.size(), "bench",
                          false);
    XMLPScanToken tok;
    try {
      if (r->parseFirst(src, tok))
        while (r->parseNext(tok)) {
        }
    } catch (...) {
      ok = false;
    }
    delete r;
  }
  XMLPlatformUtils::Terminate();
  return ok;
}

// Runs `ours` and `limit` in alternating rounds; medians per document (ns).
// With a warm platform (range 1) an outer hold keeps Xerces initialised, so
// the bring-up of every parse is only a count and both sides show the parse
// itself: the figure that tells what the helper library and the protocol
// cost. The limit's rounds always run with the platform up.
// Range 0 is 2 for the same_memory cases: warm, and no goal.
template <class Ours, class Limit>
void measure(benchmark::State& st, Ours ours, Limit limit, const char* unit) {
  const bool warm = st.range(0) != 0;
  const bool goal = st.range(0) == 1;
  if (warm) XMLPlatformUtils::Initialize();
  std::vector<double> o, l;
  bool failed = false;
  for (auto _ : st) {
    o.clear();
    l.clear();
    for (int round = 0; round < kRounds; ++round) {
      double t0 = afbench::now_s();
      for (int i = 0; i < kPerRound; ++i) failed |= !ours();
      double t1 = afbench::now_s();
      XMLPlatformUtils::Initialize();  // the limit's parses find it up
      double t1b = afbench::now_s();
      for (int i = 0; i < kPerRound; ++i) failed |= !limit();
      double t2 = afbench::now_s();
      XMLPlatformUtils::Terminate();
      o.push_back((t1 - t0) * 1e9 / kPerRound);
      l.push_back((t2 - t1b) * 1e9 / kPerRound);
    }
  }
  if (warm) XMLPlatformUtils::Terminate();
  if (failed) {
    st.SkipWithError("a document did not read back");
    return;
  }
  afbench::report_cost(st, afbench::median(o), afbench::median(l), goal ? kGoal : 0.0, unit);
}

// A typical request, its document, and a record to read it back into.
struct RequestCase {
  daq_server_request req, back;
  std::string text;
  RequestCase() {
    typical_request(&req);
    create_xml_daq_request(&req, text, 1);
    clean_request(&back);
  }
  ~RequestCase() {
    clean_request(&back);
    clean_request(&req);
  }
};

// A full reply with descriptions, its document, and records to read it back
// into.
struct ReplyCase {
  daq_server_reply rep, back;
  std::vector<chan_descr_2010*> descr, got;
  std::string text;
  ReplyCase() {
    full_reply(&rep, &descr);
    create_xml_daq_reply(&rep, text, &descr);
    clean_reply(&back);
  }
  ~ReplyCase() {
    free_chan_descr_list(&got);
    free_chan_descr_list(&descr);
    clean_reply(&back);
    clean_reply(&rep);
  }
};

// The limit's memory: this thread's reader cache in the same_memory cases.
struct LimitMemory {
  Kor5ReaderMemory* m = nullptr;
  explicit LimitMemory(const benchmark::State& st) {
    if (st.range(0) == 2) m = Kor5ReaderMemory::for_this_thread();
  }
  ~LimitMemory() {
    if (m != nullptr) m->release();
  }
};

void BM_RequestRead(benchmark::State& st) {
  RequestCase c;
  LimitMemory mem(st);
  measure(
      st,
      [&] {
        std::string copy = c.text;  // the reader takes a writable text
        return parse_daq_request(&copy[0], &c.back) == 0 && c.back.chan_list.size() == 8;
      },
      [&] { return bare_parse(c.text, mem.m); }, "ns/document");
}

void BM_RequestWriteRead(benchmark::State& st) {
  RequestCase c;
  LimitMemory mem(st);
  std::string out;
  measure(
      st,
      [&] {
        create_xml_daq_request(&c.req, out, 1);
        return parse_daq_request(&out[0], &c.back) == 0 && same_requests(&c.back, &c.req) == 1;
      },
      [&] { return bare_parse(c.text, mem.m); }, "ns/document");
}

void BM_ReplyRead(benchmark::State& st) {
  ReplyCase c;
  LimitMemory mem(st);
  measure(
      st,
      [&] {
        std::string copy = c.text;
        free_chan_descr_list(&c.got);
        return parse_daq_reply(&copy[0], &c.back, &c.got) == 0 && c.got.size() == 8 &&
               c.back.stat.file_list.size() == 20;
      },
      [&] { return bare_parse(c.text, mem.m); }, "ns/document");
}

void BM_ReplyWriteRead(benchmark::State& st) {
  ReplyCase c;
  LimitMemory mem(st);
  std::string out;
  measure(
      st,
      [&] {
        create_xml_daq_reply(&c.rep, out, &c.descr);
        free_chan_descr_list(&c.got);
        return parse_daq_reply(&out[0], &c.back, &c.got) == 0 && c.got.size() == 8 &&
               same_requests(&c.back.request, &c.rep.request) == 1;
      },
      [&] { return bare_parse(c.text, mem.m); }, "ns/document");
}

// Each case cold (the XML platform brought up per document, as the
// library does), warm, and warm with the limit's reader on the same memory
// cache as ours (warm:2, the same_memory case).
void cold_and_warm(benchmark::internal::Benchmark* b) {
  b->ArgName("warm")->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->UseRealTime();
}

BENCHMARK(BM_RequestRead)->Name("protocol/request/read")->Apply(cold_and_warm);
BENCHMARK(BM_RequestWriteRead)->Name("protocol/request/write_read")->Apply(cold_and_warm);
BENCHMARK(BM_ReplyRead)->Name("protocol/reply/read")->Apply(cold_and_warm);
BENCHMARK(BM_ReplyWriteRead)->Name("protocol/reply/write_read")->Apply(cold_and_warm);

}  // namespace

AFBENCH_MAIN();
