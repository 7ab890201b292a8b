// Writes the seed corpus of every fuzz target, made with the project's own
// writers and encoders, so that the seeds follow the formats as they are:
//
//   fuzz_make_corpus OUTDIR
//
// creates OUTDIR/<target>/ for each target and fills it. Hand-written seeds
// cover what the writers never produce (broken documents, entities, lying
// lengths); the regression seeds under fuzz/corpus/ are replayed beside
// these.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "daq_server_util.h"
#include "daq_server_util_def.h"
#include "eq_client.h"
#include "kor5_event_layout.h"
#include "kor5_evutl.h"
#include "kor5_xml.h"

namespace {

// The root under which put builds each path. main sets it from its argument before the first seed
// is made, and nothing changes it later.
std::string g_out;
// Counts the seeds whose target directory was there, including one whose write then failed, so
// g_failed and not this number tells whether the corpus is complete.
int g_files = 0;
// Once set, it stays set. A failed seed does not stop the run: the remaining seeds are still
// written and main turns the flag into exit status 1.
bool g_failed = false;

// Creates one level only, so the parent must exist already. EEXIST counts as success, which lets a
// second run fill the same tree and lets put call this for every seed.
bool make_dir(const std::string& d) { return mkdir(d.c_str(), 0755) == 0 || errno == EEXIST; }

// Writes one seed as OUTDIR/target/name. A name used twice within a target replaces the earlier
// file, so callers number their seeds or add a suffix to keep them apart.
void put(const char* target, const std::string& name, const std::string& bytes) {
  std::string dir = g_out + "/" + target;
  if (!make_dir(dir)) {
    fprintf(stderr, "fuzz_make_corpus: cannot create %s\n", dir.c_str());
    g_failed = true;
    return;
  }
  std::string path = dir + "/" + name;
  FILE* f = fopen(path.c_str(), "wb");
  // The null test comes first so that fwrite never sees a null stream. An empty seed passes:
  // fwrite returns 0, which equals its size, and leaves an empty file.
  if (f == nullptr || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
    fprintf(stderr, "fuzz_make_corpus: cannot write %s\n", path.c_str());
    g_failed = true;
  }
  // Both failures share the branch above, and only one of them leaves an open stream to close.
  if (f != nullptr) fclose(f);
  g_files++;
}

// A literal with its NUL bytes, without the terminating one.
template <size_t N>
std::string lit(const char (&s)[N]) {
  // N includes the terminating NUL, so a literal of two written bytes has N = 3 and yields 2.
  // Passing the length keeps embedded NUL bytes, where a plain conversion from const char* would
  // stop at the first one.
  return std::string(s, N - 1);
}

std::string bytes_of(const std::vector<char>& v) { return std::string(v.data(), v.size()); }

time_stamp ts(uint32_t s, uint32_t us) {
  time_stamp t;
  t.timeup = s;
  t.timelow = us;
  return t;
}

// ------------------------------------------------------------ requests

void add_chan(daq_server_request* r, const char* name, kor5_chan_prms p) {
  // The entry and the copy of its name come from the C heap, so whatever releases the list must
  // use free. calloc leaves the fields not set here at zero.
  daq_channel_entry* e = static_cast<daq_channel_entry*>(calloc(1, sizeof *e));
  e->name = strdup(name);
  e->prms = p;
  r->chan_list.push_back(e);
}

// The float parameter ts hides the function ts inside this body.
kor5_chan_prms prms(int start, int length, int inc, int func, float ts, float tl, float ti) {
  kor5_chan_prms p;
  p.start = start;
  p.length = length;
  p.inc = inc;
  p.func = func;
  p.tstart = ts;
  p.tlength = tl;
  p.tinc = ti;
  return p;
}

// A few requests as clients make them; each is handed to `fn` and cleaned.
template <typename Fn>
void each_request(Fn fn) {
  // One object serves all four requests. It is cleaned before its first use and after each call of
  // fn, so a field that a request does not set holds what clean_request left there, and fn must
  // not keep the pointer or anything it leads to.
  daq_server_request r;

  clean_request(&r);
  r.id = 1768467600u + 17;
  strcpy(r.t_start, "2026-1-15T10:0:0");
  strcpy(r.t_stop, "2026-1-15T10:5:0");
  strcpy(r.exp, "linac");
  strcpy(r.ddir, "/data/linac");
  strcpy(r.cdir, "/data/catalog");
  r.scan_mode = 0x1F;
  r.comm_mode = KOR5_DAQ_COMM_PUSH;
  r.req_type = KOR5_DAQ_REQ_DATA;
  add_chan(&r, "BPM.X", prms(-1, -1, -1, -1, -1, -1, -1));
  add_chan(&r, "WF.CAV1", prms(0, 128, 2, 1, -1, -1, -1));
  add_chan(&r, "BLM.PROF", prms(-1, -1, -1, -1, 0.5f, 20.0f, 0.25f));
  fn("time_range", &r);
  clean_request(&r);

  r.id = 99;
  r.run_first = 3;
  r.run_last = 7;
  strcpy(r.exp, "flash");
  r.comm_mode = KOR5_DAQ_COMM_HNDS;
  r.req_type = KOR5_DAQ_REQ_STAT;
  r.file_list.push_back(strdup("run00003.kev"));
  r.file_list.push_back(strdup("run00004.kev"));
  strcpy(r.conf_file, "/etc/daq/request.xml");
  fn("run_range_files", &r);
  clean_request(&r);

  // As a signed 32-bit number this is -2147483647.
  r.id = 0x80000001u;  // written as a negative number
  // This request gives its range, 86400 to 172800, through the seconds fields and leaves the two
  // time texts as clean_request left them.
  r.t_start_sec = 86400;
  r.t_stop_sec = 86400 * 2;
  r.run_first = 0;
  r.run_last = 0;
  r.comm_mode = KOR5_DAQ_COMM_PUSH;
  r.req_type = KOR5_DAQ_REQ_CHAN_LIST;
  fn("seconds_chan_list", &r);
  clean_request(&r);

  // Names that need escaping in an attribute.
  r.id = 5;
  strcpy(r.t_start, "2026-1-15T10:0:0");
  strcpy(r.exp, "a\"b<c>&d");
  r.comm_mode = KOR5_DAQ_COMM_PUSH;
  r.req_type = KOR5_DAQ_REQ_DATA;
  add_chan(&r, "Q\"UOTE&<AMP>", prms(0, -1, 0, -1, 0.0f, -1.0f, 0.0f));
  // An XML parser turns a raw tab, line feed or carriage return in an attribute into a space, so
  // this name survives a round trip only if the writer emits them as character references.
  add_chan(&r, "TAB\tNL\nCR\r", prms(1, 2, 3, 4, -1, -1, -1));
  // With both kinds of quote in the name, no choice of attribute delimiter avoids escaping.
  r.file_list.push_back(strdup("'single'\"double\""));
  fn("escaped_names", &r);
  clean_request(&r);
}

std::string request_doc(daq_server_request* r) {
  std::string s;
  create_xml_daq_request(r, s, 1);
  return s;
}

// Documents no writer makes.
const char* const kHandRequests[][2] = {
    {"empty", ""},
    {"no_root", "<?xml version=\"1.0\"?><OTHER><ReqId id=\"5\"/></OTHER>"},
    {"before_root",
     "<X><ReqId id=\"0\"/><DAQREQ><ReqId id=\"7\"/><ReqType type=\"1\"/>"
     "<CommMode mode=\"1\"/></DAQREQ></X>"},
    {"two_roots", "<A><DAQREQ><Chan name=\"A\"/></DAQREQ><DAQREQ><Chan name=\"B\"/></DAQREQ></A>"},
    {"id_zero", "<DAQREQ><ReqId id=\"0\"/></DAQREQ>"},
    {"bad_type", "<DAQREQ><ReqId id=\"3\"/><ReqType type=\"4\"/></DAQREQ>"},
    {"bad_mode", "<DAQREQ><ReqId id=\"3\"/><CommMode mode=\"9\"/></DAQREQ>"},
    {"scan_hex", "<DAQREQ><ScanMode mode=\"0x1F\"/><ScanMode mode=\"1F\"/></DAQREQ>"},
    {"runs_reversed", "<DAQREQ><RunLast number=\"3\"/><RunFirst number=\"5\"/></DAQREQ>"},
    {"chan_no_name", "<DAQREQ><Chan start=\"5\"/><Chan name=\"X\"/></DAQREQ>"},
    {"long_texts",
     "<DAQREQ><Exp name=\"0123456789012345678901234567890123456789\"/>"
     "<TStart time=\"2026-01-15T10:00:00.000000000000000000000\"/></DAQREQ>"},
    {"not_well_formed", "<DAQREQ><ReqId id=\"5\"><Exp name=\"x\"></DAQREQ>"},
    {"truncated", "<?xml version=\"1.0\"?>\n<DAQREQ>\n<ReqId id=\"12"},
    {"entities",
     "<?xml version=\"1.0\"?><!DOCTYPE DAQREQ [<!ENTITY a \"aaaaaaaaaa\">"
     "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
     "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">]><DAQREQ><Exp name=\"&d;&d;&d;\"/></DAQREQ>"},
    {"external_entity",
     "<?xml version=\"1.0\"?><!DOCTYPE DAQREQ [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
     "<DAQREQ><Exp name=\"&x;\"/></DAQREQ>"},
    {"external_dtd",
     "<?xml version=\"1.0\"?><!DOCTYPE DAQREQ SYSTEM \"http://127.0.0.1:1/x.dtd\"><DAQREQ/>"},
    {"numbers",
     "<DAQREQ><ReqId id=\"-1\"/><RunFirst number=\"99999999999999999999\"/>"
     "<Chan name=\"N\" start=\"  12abc\" length=\"-0\" inc=\"0x10\" func=\"2147483648\" "
     "tstart=\"nan\" tlength=\"inf\" tinc=\"1e40\"/></DAQREQ>"},
    {"utf8",
     "<?xml version=\"1.0\" encoding=\"UTF-8\"?><DAQREQ><Chan name=\"\xc3\xa4\xe2\x82\xac\"/>"
     "<File name=\"\xf0\x9f\x98\x80\"/></DAQREQ>"},
    {"latin1",
     "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><DAQREQ><Exp name=\"\xe4\"/></DAQREQ>"},
};

void requests() {
  // The two readers get the bare document. validate_request gets a control byte in front of it
  // and, for these requests, a second document behind it.
  each_request([](const char* name, daq_server_request* r) {
    std::string doc = request_doc(r);
    put("request_reader", name, doc);
    put("request_file", name, doc);
    // Validation with and without the configuration file, in zones 0-7.
    std::string conf;
    // A separate request supplies the configuration text. It can be cleaned as soon as conf holds
    // the document, because only the string is used from there on.
    daq_server_request c;
    clean_request(&c);
    c.id = 0;
    strcpy(c.exp, "from_conf");
    add_chan(&c, "CONF.CHAN", prms(1, 2, 3, 4, -1, -1, -1));
    create_xml_daq_request(&c, conf, 1);
    clean_request(&c);
    for (int z = 0; z < 8; z++) {
      // The zone goes into bits 1 to 3 and its lowest bit is repeated in bit 0, so the eight seeds
      // cover both values of bit 0: z = 4 gives 8 and z = 5 gives 11.
      std::string ctl(1, static_cast<char>((z << 1) | (z & 1)));
      // A NUL separates the request from the configuration. XML text cannot contain one, so the
      // split is unambiguous.
      put("validate_request", std::string(name) + "_z" + std::to_string(z),
          ctl + doc + std::string(1, '\0') + conf);
    }
  });
  for (const auto& h : kHandRequests) {
    put("request_reader", h[0], h[1]);
    put("request_file", h[0], h[1]);
    // Control byte 1 is zone 0 with bit 0 set, a pairing the loop over the zones above does not
    // produce. No NUL and no configuration follow the text here.
    put("validate_request", h[0], std::string(1, '\x01') + h[1]);
  }
  // Time texts that validation reads.
  const char* const times[][2] = {{"2026-1-15T10:0:0", "2026-1-15T10:0:0"},
                                  {"1970-1-2T0:0:0", ""},
                                  {"1969-12-31T23:59:59", "1970-1-1T0:0:1"},
                                  {"2026-1-15", ""},
                                  {"2026-1-15T10:0:0", "later"},
                                  {"4000000000-99-99T99:99:99", "1-1-1T0:0:0"},
                                  {"2106-2-7T6:28:16", ""},
                                  {"2038-1-19T3:14:8", "2038-1-19T3:14:9"}};
  int k = 0;
  for (const auto& t : times) {
    std::string doc = "<DAQREQ><ReqId id=\"9\"/><TStart time=\"" + std::string(t[0]) + "\"/>";
    // An empty second text leaves the TStop element out altogether; it does not write an empty
    // attribute.
    if (t[1][0] != '\0') doc += "<TStop time=\"" + std::string(t[1]) + "\"/>";
    doc += "<Exp name=\"linac\"/><ReqType type=\"1\"/><CommMode mode=\"1\"/></DAQREQ>";
    // Zones 0, 3 and 6 give the control bytes 0, 6 and 12, so bit 0 is clear in all of them.
    for (int z = 0; z < 8; z += 3)
      put("validate_request", "time" + std::to_string(k) + "_z" + std::to_string(z),
          std::string(1, static_cast<char>(z << 1)) + doc);
    k++;
  }
}

// ------------------------------------------------------------ replies

std::vector<chan_descr_2010*> descriptions() {
  // The caller owns the descriptions; replies releases them with free_chan_descr_list after their
  // last use.
  std::vector<chan_descr_2010*> v;
  chan_descr_2010* a = new chan_descr_2010();
  strcpy(a->name, "BPM.X");
  a->dtype = a->devtype = KOR5_BLOCK_SCALAR;
  strcpy(a->type_name, "scalar");
  a->length = 1;
  strcpy(a->units, "mm");
  // The text holds angle brackets, an ampersand and quotes, so the description writer has to
  // escape as well.
  strcpy(a->descr, "beam position <x> & \"more\"");
  a->rate = 10.0f;
  v.push_back(a);
  chan_descr_2010* b = new chan_descr_2010();
  strcpy(b->name, "ROI.CAM2");
  b->dtype = KOR5_BLOCK_IMG_ROI3;
  b->devtype = 7;
  strcpy(b->type_name, "roi spectra");
  b->length = 16;
  b->rate = 2.0f;
  b->subchannels = {"PROJ_X", "PROJ_Y", "SUM"};
  v.push_back(b);
  chan_descr_2010* c = new chan_descr_2010();
  strcpy(c->name, "MPS.STATUS");
  c->dtype = c->devtype = KOR5_BLOCK_INT_ARRAY;
  strcpy(c->type_name, "status word");
  c->length = 1;
  // Must agree with the number of entries the loop below adds to bits.
  c->nbits = 2;
  for (int i = 0; i < 2; i++) {
    bit_descr* bd = new bit_descr();
    bd->bit = i;
    snprintf(bd->name, sizeof bd->name, "BIT%d", i);
    snprintf(bd->descr, sizeof bd->descr, "interlock %d", i);
    c->bits.push_back(bd);
  }
  v.push_back(c);
  return v;
}

void replies() {
  std::vector<chan_descr_2010*> vc = descriptions();
  std::string list;
  // Only a result of 0 is taken as a finished list; with any other result the seed is left out.
  if (dump_chan_desr(&vc, nullptr, DUMP_XML_FILE, 0, -1, &list, nullptr) == 0)
    put("descr_list", "three", list);
  // Holds a second pointer to the first description, not a copy. Ownership stays with vc, so this
  // vector must not be freed on its own.
  std::vector<chan_descr_2010*> one(vc.begin(), vc.begin() + 1);
  std::string single;
  if (dump_chan_desr(&one, nullptr, DUMP_XML_FILE, 0, -1, &single, nullptr) == 0)
    put("descr_list", "one", single);
  // The tag is asked from the library and reused in the hand-written documents below, so these
  // follow along if the tag changes.
  std::string root = get_chan_descr_root_tag(0, 0);
  put("descr_list", "empty_root", "<" + root + "></" + root + ">");
  // The root element is never closed.
  put("descr_list", "garbage", "<" + root + "><x y=\"1\"><z/></x>");

  each_request([&](const char* name, daq_server_request* r) {
    daq_server_reply rep;
    clean_reply(&rep);
    // Share the fields, not the lists: the reply gets copies of its own.
    rep.request.id = r->id;
    // Copies the whole array, which fits because both sides are the same member of the same type.
    // The directories, the configuration file name, the scan mode, the seconds fields and the file
    // list are not carried over.
    memcpy(rep.request.t_start, r->t_start, sizeof r->t_start);
    memcpy(rep.request.t_stop, r->t_stop, sizeof r->t_stop);
    rep.request.run_first = r->run_first;
    rep.request.run_last = r->run_last;
    memcpy(rep.request.exp, r->exp, sizeof r->exp);
    rep.request.comm_mode = r->comm_mode;
    rep.request.req_type = r->req_type;
    // add_chan allocates a new entry and duplicates the name, so cleaning the reply and cleaning
    // the request each release their own.
    for (daq_channel_entry* c : r->chan_list) add_chan(&rep.request, c->name, c->prms);
    rep.port = 40123;
    strcpy(rep.host, "127.0.0.1");
    strcpy(rep.reason, "Ok");
    // The two times are 300 seconds apart, like the five minutes between start and stop of the
    // time_range request. They are the same for every request.
    rep.stat.t_start_sec = 1768467600;
    rep.stat.t_stop_sec = 1768467900;
    rep.stat.files = 2;
    rep.stat.fids = 2;
    rep.stat.events = 3000;
    rep.stat.data_loc = -2;
    rep.stat.nf_chan_list.push_back(strdup("NO.SUCH.CHAN"));
    rep.stat.nf_file_list.push_back(strdup("run00009.kev"));
    rep.stat.file_list.push_back(strdup("run00001.kev"));
    rep.stat.avail = 6;
    std::string out;
    create_xml_daq_reply(&rep, out, &vc);
    put("reply_reader", std::string(name) + "_descr", out);
    create_xml_daq_reply(&rep, out, nullptr);
    put("reply_reader", name, out);
    // The third document reuses the reply with port 0 and an error text, while the statistics stay
    // filled in.
    rep.port = 0;
    strcpy(rep.reason, "ERROR: no data");
    create_xml_daq_reply(&rep, out, nullptr);
    put("reply_reader", std::string(name) + "_error", out);
    clean_reply(&rep);
  });

  std::string s;
  char busy[] = "BUSY", proc[] = "Processing", err[] = "ERROR in request";
  put("reply_reader", "short_busy", get_simple_reply(busy, s, 17));
  put("reply_reader", "short_processing", get_simple_reply_with_port(proc, s, 17, 3));
  put("reply_reader", "short_error", get_simple_reply_with_port(err, s, 0, 0));
  put("reply_reader", "negative_port",
      "<DAQREP><DAQREQ><ReqId id=\"5\"/></DAQREQ><Reply rep=\"-4\"/></DAQREP>");
  put("reply_reader", "host_long",
      "<DAQREP><Reply rep=\"5\" host=\"0123456789012345678901234567890123456789\"/></DAQREP>");
  put("reply_reader", "descr_unclosed",
      "<DAQREP><Statistics><" + root + "><Chan name=\"x\"/></Statistics></DAQREP>");
  // Together with the seed before it, this gives a reader that looks for the start and end tags a
  // start without an end, and an end that comes ahead of the start.
  put("reply_reader", "descr_end_first",
      "<DAQREP></" + root + "><Statistics><" + root + "></Statistics></DAQREP>");
  put("reply_reader", "bad_times",
      "<DAQREP><DAQREQ><ReqId id=\"5\"/><TStart time=\"x\"/><RunFirst number=\"9\"/>"
      "<RunLast number=\"2\"/></DAQREQ><Reply rep=\"5\" host=\"h\"/><Reason com=\"Ok\"/></DAQREP>");
  // Must come after the last reply, because the lambda above passes vc to the writer. The pointer
  // in one dangles from here on.
  free_chan_descr_list(&vc);
}

// ------------------------------------------------------------ events

std::vector<std::vector<char>> events() {
  std::vector<std::vector<char>> out;
  // One builder makes all the events; each begin is closed by a finish, whose result is stored
  // before the next begin.
  Kor5EventBuilder b;
  float wf[16];
  for (int i = 0; i < 16; i++) wf[i] = i * 0.5f;
  int iv[4] = {1, -2, 3, -4};

  b.begin(1001, ts(1768467600, 100000));
  b.add_scalar("BPM.X", 1.25f);
  b.add_float_waveform("WF.CAV1", wf, 16, 3);
  b.add_int_array("TRIG.COUNTS", iv, 4);
  out.push_back(b.finish());

  b.begin(1002, ts(1768467600, 200000));
  b.add_spectrum("BLM.PROF", 0.0f, 0.5f, wf, 16);
  // The first two entries split the 16 samples into halves. The third reuses the first four
  // samples and appears only in the ROI3 block.
  std::vector<Kor5SpectSub> roi = {{0.0f, 1.0f, wf, 8}, {1.0f, 2.0f, wf + 8, 8}, {0, 1, wf, 4}};
  b.add_roi_spectrum("ROI.CAM1", KOR5_BLOCK_IMG_ROI2, {roi[0], roi[1]});
  b.add_roi_spectrum("ROI.CAM2", KOR5_BLOCK_IMG_ROI3, roi, 9);
  Kor5GSpectSub g{};
  g.start = 0;
  g.inc = 1;
  g.groups = 2;
  // Two groups of four need 8 samples, which wf covers with its 16.
  g.group_size = 4;
  g.group_inc = 0.5f;
  g.data = wf;
  // Sets bits 0 and 2 only, although all 32 values are filled below.
  g.stat.mask = 0x5;
  for (int i = 0; i < 32; i++) g.stat.val[i] = static_cast<float>(i);
  b.add_gspectrum("GSPEC.BAM", {g, g});
  out.push_back(b.finish());

  b.begin(1003, ts(1768467600, 300000));
  kor5_image_ext_frame_head fh{};
  unsigned char px[6 * 4];
  // The largest value is 23 * 7 = 161, so no pixel wraps.
  for (int i = 0; i < 24; i++) px[i] = static_cast<unsigned char>(i * 7);
  fh.width = fh.aoi_width = 6;
  fh.height = fh.aoi_height = 4;
  fh.bpp = 1;
  fh.ebitpp = 8;
  // Has to match the pixel buffer: 6 * 4 pixels of one byte each are 24.
  fh.length = 24;
  b.add_image("CAM.IMG", fh, px);
  b.add_name_value("MAG.SET", {"Q1", "", "Q3"}, {1.5f, 2.5f, 3.5f});
  b.add_update("UPD.VAC", {{"VAC.P1", 0, 1768467600, 1e-9f}, {"VAC.P2", 1, 1768467601, 2e-9f}});
  b.add_raw("RAW", "raw bytes", 9);
  out.push_back(b.finish());

  // Same channel twice; an unknown type; a non-HB event.
  b.begin(1004, ts(1768467600, 400000));
  b.add_scalar("DUP", 1.0f);
  b.add_scalar("DUP", 2.0f);
  b.add_block("UNKNOWN", 99, "xxxx", 4);
  out.push_back(b.finish());
  b.begin(1005, ts(1768467600, 500000), KOR5_EV_CTRL);
  b.add_scalar("CTRL", 1.0f);
  out.push_back(b.finish());

  // Lying blocks and counts.
  b.begin(1006, ts(1768467600, 600000));
  // The count alone fills the four payload bytes; 16 floats would need another 64.
  b.add_block("SHORT", KOR5_BLOCK_FLOAT_WF, "\x10\x00\x00\x00", 4);  // 16 samples claimed
  // The payload is the float 1.0 in little-endian order, while the last argument claims a block
  // length of 1073741824 bytes.
  b.add_block("LONG", KOR5_BLOCK_SCALAR, "\0\0\x80\x3f", 4, 0, 1 << 30);
  out.push_back(b.finish());
  b.begin(1007, ts(1768467600, 700000));
  b.add_scalar("A", 1.0f);
  out.push_back(b.finish(1000));  // nchan says 1000
  b.begin(1008, ts(1768467600, 800000));
  b.add_block("TINY", KOR5_BLOCK_SCALAR, "", 0, 0, 4);  // ldata below a subheader
  b.add_scalar("AFTER", 1.0f);
  out.push_back(b.finish());
  b.begin(1009, ts(1768467600, 900000));
  // An event without any block and with a negative channel count.
  out.push_back(b.finish(-5));
  return out;
}

std::vector<std::vector<char>> slow_blocks() {
  std::vector<std::vector<char>> out;
  Kor5SlowBuilder s;
  s.begin();
  s.add({"SLOW.TEMP1", ts(1768467600, 5), 1001, 21.5f});
  s.add({"SLOW.TEMP2", ts(1768467600, 6), 1001, 31.5f});
  out.push_back(s.finish());
  s.begin();
  // A block with no channels at all.
  out.push_back(s.finish());
  s.begin();
  s.add({std::string(120, 'N'), ts(1, 2), 3, 4.0f});
  std::vector<char> lying = s.finish();
  // Claims more channels than it holds.
  kor5_daq_slow_data_header h;
  // The header is copied out, changed and copied back, because a char buffer need not be aligned
  // for the struct. The block holds one channel and now claims 1000.
  memcpy(&h, lying.data(), sizeof h);
  h.channels_number = 1000;
  memcpy(lying.data(), &h, sizeof h);
  out.push_back(lying);
  return out;
}

// The channel blocks of a built event, each as its subheader and payload.
std::vector<std::string> blocks_of(const std::vector<char>& ev) {
  std::vector<std::string> v;
  // The walk goes by the block lengths alone and ignores the channel count in the headers, so the
  // event that claims 1000 channels still yields its single block.
  size_t pos = KOR5_EVHEAD_SIZE + KOR5_SVRHEAD_SIZE;
  while (pos + KOR5_SUBHEAD_SIZE <= ev.size()) {
    kor5_serv_block_subhead_2010 sh;
    memcpy(&sh, ev.data() + pos, sizeof sh);
    // A length below a subheader, such as 0, would keep the walk from advancing. Comparing with
    // the bytes left, rather than adding to pos, cannot overflow. In event 1006 the walk therefore
    // yields SHORT and stops at LONG; in event 1008 it stops at TINY and never reaches AFTER.
    if (sh.ldata < KOR5_SUBHEAD_SIZE || static_cast<size_t>(sh.ldata) > ev.size() - pos) break;
    v.emplace_back(ev.data() + pos, static_cast<size_t>(sh.ldata));
    pos += static_cast<size_t>(sh.ldata);
  }
  return v;
}

std::string swapped_words(std::string frame) {
  // Reverses the first two 4-byte words only, so 01 02 03 04 becomes 04 03 02 01, and leaves the
  // rest of the frame alone. A frame under eight bytes has just its whole words reversed.
  for (size_t off = 0; off + 4 <= frame.size() && off < 8; off += 4) {
    std::swap(frame[off], frame[off + 3]);
    std::swap(frame[off + 1], frame[off + 2]);
  }
  return frame;
}

void streams() {
  // Seeds further down pick evs[0], evs[1] and sls[0] by position, so reordering the builders'
  // output changes what those seeds contain.
  std::vector<std::vector<char>> evs = events();
  std::vector<std::vector<char>> sls = slow_blocks();
  int k = 0;
  for (const auto& e : evs) put("event_walk", "event" + std::to_string(k++), bytes_of(e));
  k = 0;
  for (const auto& s : sls) put("slow_block", "slow" + std::to_string(k++), bytes_of(s));

  // Decoders: one seed per block, type byte 0xFF keeps the block's own type.
  k = 0;
  for (const auto& e : evs)
    for (const std::string& blk : blocks_of(e)) {
      // The first byte differs by family: 0 for blocks, 1 for slow data, 2 for dates and catalogs,
      // 3 for wire containers. The explicit length is needed because the prefix starts with a NUL
      // and would otherwise be empty.
      put("evutl_decoders", "block" + std::to_string(k), std::string("\0\xff\x02", 3) + blk);
      put("evutl_decoders", "block_copy" + std::to_string(k), std::string("\0\xff\x04", 3) + blk);
      k++;
    }
  k = 0;
  for (const auto& s : sls)
    put("evutl_decoders", "slow" + std::to_string(k++), std::string(1, '\x01') + bytes_of(s));
  const char* const dates[] = {
      "2026-1-15T10:0:0", "2026-01-15T10:00:00",  "1970-1-1T0:0:0", "2026-13-45T25:61:61", "",
      "-1--1T:",          "99999999999-1-1T0:0:0"};
  k = 0;
  for (const char* d : dates)
    put("evutl_decoders", "date" + std::to_string(k++), std::string("\x02\x10", 2) + d);
  put("evutl_decoders", "catalog_small", std::string("\x02\x03", 2));
  put("evutl_decoders", "catalog_zero", std::string("\x02\x00", 2));

  // Containers in their wire form.
  std::vector<EqData*> ds;
  for (int i = 0; i < 8; i++) ds.push_back(new EqData());
  float fv[4] = {1, 2, 3, 4};
  int nv[3] = {7, 8, 9};
  ds[0]->set_xml("<DAQREQ><ReqId id=\"5\"/></DAQREQ>");
  ds[1]->set_float_array(fv, 4);
  ds[1]->time(1768467600, 5);
  ds[1]->mpnum(1001);
  ds[2]->set_int_array(nv, 3);
  ds[3]->set(1, 2.0f, 3.0f, 1768467600, "MAG.SET:Q1", 0);
  ds[3]->set(4, 5.0f, 6.0f, 1768467601, "MAG.SET:UNKNOWN", 1);
  SPECTRUM sp{};
  char comm[] = "BLM.PROF";
  sp.comment.comment_val = comm;
  // sizeof counts the terminating NUL, so the length is 9 for the eight letters.
  sp.comment.comment_len = sizeof comm;
  sp.s_start = 0;
  sp.s_inc = 0.5f;
  sp.d_spect_array.d_spect_array_val = fv;
  sp.d_spect_array.d_spect_array_len = 4;
  ds[4]->set_ts_spect(1768467600, 5, 1001, &sp, 0);
  GSPECTRUM gs{};
  gs.comment.comment_val = comm;
  gs.comment.comment_len = sizeof comm;
  // Two groups of two make up the four values in fv.
  gs.groups = 2;
  gs.group_size = 2;
  gs.d_gspect_array.d_gspect_array_val = fv;
  gs.d_gspect_array.d_gspect_array_len = 4;
  ds[5]->set_ts_gspect(1768467600, 5, 1001, &gs, 1);
  IMH ih{};
  ih.width = 2;
  ih.height = 2;
  ih.length = 4;
  unsigned char px[4] = {1, 2, 3, 4};
  ds[6]->set_image(px, 4, &ih);
  ds[6]->set_image_comm("CAM.IMG");
  ds[7]->set_double(2.5);
  ds[7]->set_error(EQ_ERR_TIMEOUT, "no answer");
  k = 0;
  for (EqData* d : ds) {
    std::string w;
    d->encode(&w);
    put("evutl_decoders", "wire" + std::to_string(k++), std::string(1, '\x03') + w);
    // The container can go now, since w already holds the encoded bytes.
    delete d;
  }

  // Byte streams: every kind of frame back to back, in each bound and
  // split; a garbage tail; byte-reversed words.
  std::string all;
  for (const auto& e : evs) all += bytes_of(e);
  for (const auto& s : sls) all += bytes_of(s);
  kor5_eventheader msg{};
  msg.pattern = KOR5_CLIENT_PATTERN;
  msg.event_length = KOR5_CLIENT_MSG_SIZE;
  msg.event_number = 0xFFFFFFFFu;
  std::string client(reinterpret_cast<const char*>(&msg), sizeof msg);
  // The message ends with its size once more, as a 4-byte word behind the header.
  uint32_t tail = KOR5_CLIENT_MSG_SIZE;
  client.append(reinterpret_cast<const char*>(&tail), 4);
  std::string small = bytes_of(evs[0]) + client + bytes_of(sls[0]);
  // Steps of 3 from 0 to 30 take the low three bits through all eight values. Only ctl = 12 has
  // them equal to 4, and that seed alone gets the long stream. The second byte is at most 210 and
  // fits.
  for (int ctl = 0; ctl < 32; ctl += 3)
    put("stream_framer", "mixed_ctl" + std::to_string(ctl),
        std::string(1, static_cast<char>(ctl)) + std::string(1, static_cast<char>(ctl * 7)) +
            ((ctl & 7) == 4 ? all : small));
  put("stream_framer", "garbage_tail", std::string("\x04\x01", 2) + small + "garbage!");
  // The cut falls at the middle byte, wherever that lies within a frame.
  put("stream_framer", "half_frame", std::string("\x04\x02", 2) + all.substr(0, all.size() / 2));
  std::string sw;
  // Each frame is swapped before joining, because swapped_words changes only the start of the
  // string it is given.
  for (const auto& e : evs) sw += swapped_words(bytes_of(e));
  sw += swapped_words(client);
  put("stream_framer", "swapped", std::string("\x0c\x05", 2) + sw);
  put("stream_framer", "over_bound", std::string("\x00\x00", 2) + bytes_of(evs[1]));
  // The second word is 8 in little-endian order, the size of these two words together.
  put("stream_framer", "short_length",
      std::string("\x04\x00", 2) + std::string("\xff\xee\xff\xee\x08\x00\x00\x00", 8));
}

// ------------------------------------------------------------ add_channel

void channels() {
  const char* const texts[] = {"X@5",
                               "X@T1.5@20",
                               "X@1@2@3@4@5",
                               "X@abc",
                               "X",
                               "@",
                               "@@@@@@",
                               "BPM.X@T-1e30@Tnan@Tinf@99999999999",
                               "Q\"UOTE&<AMP>@1",
                               "KOR5.DAQ/DAQ.SERVER1/DAQ.DATA.SVR/ODD@0@1"};
  int k = 0;
  std::string joined;
  for (const char* s : texts) {
    put("add_channel", "chan" + std::to_string(k++), s);
    joined += s;
    // The NUL ends each text, so the joined seed carries all of them in one input.
    joined += '\0';
  }
  put("add_channel", "all_channels", joined);
  // The setters, each with a text that fits and one a byte too long.
  std::string set;
  // Indexed by the selector byte, and counted with the terminating NUL: for selector 0, 31 letters
  // fit and 32 do not.
  const int limits[] = {32, 1024, 1024, 1024, 32, 32};
  for (int sel = 0; sel < 6; sel++) {
    set += std::string(1, static_cast<char>(sel)) + std::string(limits[sel] - 1, 'a') + '\0';
    set += std::string(1, static_cast<char>(sel)) + std::string(limits[sel], 'b') + '\0';
    // A third record for each selector, with an empty text.
    set += std::string(1, static_cast<char>(sel)) + '\0';
  }
  // Selector 6 gets a file name and then an empty one. lit keeps the NUL bytes that end the
  // records.
  set += lit("\x06run00001.kev\0\x06\0");
  put("add_channel", "setters", set);
  // Three records, for selectors 0, 1 and 4. The first two would add elements to the document if
  // written unescaped; the third holds a terminal sequence that clears the screen.
  put("add_channel", "hostile_setters",
      lit("\x00</DAQREQ><ReqId id=\"0\"/>\0\x01\"/><File name=\"x\0\x04\x1b[2J\0"));
}

}  // namespace

// Exits with 2 on wrong usage, with 1 if the output directory or any seed could not be written,
// and with 0 otherwise.
int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: fuzz_make_corpus OUTDIR\n");
    return 2;
  }
  g_out = argv[1];
  // Has to come before the first put, which creates only the directory below this one.
  if (!make_dir(g_out)) {
    fprintf(stderr, "fuzz_make_corpus: cannot create %s\n", g_out.c_str());
    return 1;
  }
  requests();
  replies();
  streams();
  channels();
  printf("fuzz_make_corpus: %d seeds in %s\n", g_files, g_out.c_str());
  return g_failed ? 1 : 0;
}
